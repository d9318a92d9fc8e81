// Message queue semantics the program relies on: one message per PeekMessageA, painting only
// when nothing else waits, and a click dispatched inside a handler re-entering that handler.
#include <thread>

#include "win32_fixture.h"

namespace win32test {
namespace {

constexpr int kDlg = 500;
constexpr int kRun = 1000;
constexpr int kLog = 1006;

class MessagesTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    // The exit button carries IDCANCEL, so Esc and a click on it both reach onCommand as IDCANCEL,
    // and the tests end the dialog there.
    RegisterTestDialog(kDlg, "pump",
                       {Control("BUTTON", kRun, "run", 10, 10, 50, 14, WS_TABSTOP),
                        Control("EDIT", kLog, "", 10, 30, 150, 60, WS_BORDER | ES_MULTILINE | ES_READONLY),
                        Control("BUTTON", IDCANCEL, "exit", 70, 10, 50, 14, WS_TABSTOP)});
  }
};

// Pumps one message the way the self-test run does between two polls.
bool PumpOne() {
  MSG m;
  // PM_REMOVE takes at most one message off the queue, and an empty queue gives false, so `while
  // (PumpOne())` drains everything that is waiting.
  if (!PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) return false;
  TranslateMessage(&m);
  DispatchMessageA(&m);
  return true;
}

TEST_F(MessagesTest, ClickDispatchedInsideHandlerReentersIt) {
  int depth = 0, maxDepth = 0, entries = 0;
  bool abort = false, running = false, outerSawAbort = false;
  DialogScript s;
  s.onCommand = [&](HWND dlg, int id, int code) {
    if (id == IDCANCEL) {
      EndDialog(dlg, IDCANCEL);
      return;
    }
    if (id != kRun || code != BN_CLICKED) return;
    ++entries;
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    // The second click arrives through PumpOne inside the first call. It only raises `abort` and
    // leaves `running` set, so the outer call's loop exits and then clears `running` itself.
    if (running) {  // the nested click: ask the outer run to stop
      abort = true;
      --depth;
      return;
    }
    running = true;
    SetWindowTextA(GetDlgItem(dlg, kLog), "waiting\r\n");
    while (!abort) PumpOne();
    outerSawAbort = true;
    running = false;
    --depth;
  };
  int step = 0;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("pump");
    if (!dlg) return;
    // The hook is also consulted by the outer handler's PumpOne loop, which is how steps 1 and 2
    // can act while that handler is still on the stack.
    if (step == 0 && win32::headless::Click(GetDlgItem(dlg, kRun))) ++step;
    // Inside the outer handler's pump: the log shows the run is waiting.
    if (step == 1 && win32::headless::Text(GetDlgItem(dlg, kLog)) == "waiting\r\n" && running) {
      EXPECT_TRUE(win32::headless::Click(GetDlgItem(dlg, kRun)));
      ++step;
    }
    // Esc is sent only once the outer call has returned, so IDCANCEL ends a dialog whose handler
    // is no longer nested.
    if (step == 2 && !running && win32::headless::Key(VK_ESCAPE)) ++step;
  });
  EXPECT_EQ(RunDialog(kDlg, s), IDCANCEL);
  // Two entries with a depth of 2 show that the second click ran inside the first, not after it.
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(maxDepth, 2);
  EXPECT_TRUE(outerSawAbort);
}

TEST_F(MessagesTest, PeekRemovesOneMessageAtATimeInOrderAndPaintsLast) {
  DialogScript s;
  std::vector<UINT> seen;
  bool recording = false;
  // kStart sits above the recorded range WM_APP+1..WM_APP+8, so the starting message never shows
  // up in `seen`.
  constexpr UINT kStart = WM_APP + 9;
  s.onInit = [&](HWND dlg) -> BOOL {
    PostMessageA(dlg, kStart, 0, 0);  // runs once the dialog is shown
    return TRUE;
  };
  s.onOther = [&](HWND dlg, UINT msg, WPARAM, LPARAM) {
    if (recording && (msg == WM_PAINT || (msg > WM_APP && msg < kStart))) seen.push_back(msg);
    if (msg == WM_PAINT) {
      PAINTSTRUCT ps;
      BeginPaint(dlg, &ps);
      EndPaint(dlg, &ps);
      return true;
    }
    // Claiming every application message as handled keeps WM_APP+1..+3 from reaching default
    // processing.
    if (msg != kStart) return msg > WM_APP;
    // Paint everything the showing asked for, then start from a known state.
    while (PumpOne()) {
    }
    recording = true;
    // The invalidation comes before the three posts, yet WM_PAINT is expected last: painting is
    // produced only when nothing else waits.
    InvalidateRect(dlg, nullptr, TRUE);
    PostMessageA(dlg, WM_APP + 1, 0, 0);
    PostMessageA(dlg, WM_APP + 2, 0, 0);
    PostMessageA(dlg, WM_APP + 3, 0, 0);
    EXPECT_TRUE(PumpOne());
    EXPECT_EQ(seen, (std::vector<UINT>{WM_APP + 1}));
    MSG peeked;
    // PM_NOREMOVE leaves WM_APP+2 at the head, so the drain that follows still dispatches it in
    // order.
    EXPECT_TRUE(PeekMessageA(&peeked, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(peeked.message, static_cast<UINT>(WM_APP + 2));
    while (PumpOne()) {
    }
    EXPECT_EQ(seen, (std::vector<UINT>{WM_APP + 1, WM_APP + 2, WM_APP + 3, WM_PAINT}));
    EndDialog(dlg, 7);
    return true;
  };
  EXPECT_EQ(RunDialog(kDlg, s), 7);
}

TEST_F(MessagesTest, MessagesPostedFromAnotherThreadReachTheOwnersQueue) {
  DialogScript s;
  int got = 0;
  s.onOther = [&](HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
    if (msg != WM_APP) return false;
    got = static_cast<int>(wParam);
    EndDialog(dlg, 1);
    return true;
  };
  s.onInit = [&](HWND dlg) -> BOOL {
    // The join makes sure the message is queued before onInit returns; the modal loop then
    // delivers it, which ends the dialog with 1.
    std::thread([dlg] { PostMessageA(dlg, WM_APP, 42, 0); }).join();
    return TRUE;
  };
  EXPECT_EQ(RunDialog(kDlg, s), 1);
  EXPECT_EQ(got, 42);
}

TEST_F(MessagesTest, GetMessageEndsOnQuitAndRejectsUnknownWindows) {
  MSG m;
  // 0x1234 is no window here, so GetMessageA gives -1 rather than blocking.
  EXPECT_EQ(GetMessageA(&m, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  PostQuitMessage(3);
  // WM_QUIT makes GetMessageA return FALSE, with the code from PostQuitMessage (3) in wParam.
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_APP, 0, 0));
}

TEST_F(MessagesTest, WaitingForInputThatNeverComesFailsInsteadOfHanging) {
  DialogScript s;
  try {
    // No input hook is set, so the modal loop has nothing to wait for and the headless layer
    // throws Stalled, whose text includes the "pump" caption.
    RunDialog(kDlg, s);
    FAIL() << "the modal loop returned without input";
  } catch (const win32::headless::Stalled &e) {
    // The picture of the screen shows what the program was waiting on.
    EXPECT_NE(std::string(e.what()).find("pump"), std::string::npos);
  }
}

TEST_F(MessagesTest, PeekLimitStopsABusyLoopThatNeverGetsInput) {
  win32::headless::SetPeekLimit(1000);
  MSG m;
  int polls = 0;
  EXPECT_THROW(
      {
        for (;;) {
          PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
          ++polls;
        }
      },
      win32::headless::Stalled);
  // A count of 1000 means the limit let 1000 peeks return and threw on the next one.
  EXPECT_EQ(polls, 1000);
}

TEST_F(MessagesTest, InputHookSeesEveryRequestAndIsNotReentered) {
  int calls = 0;
  int nested = 0;
  win32::headless::SetInputHook([&] {
    ++calls;
    MSG m;
    // The hook's own peek does not call the hook again, so `calls` stays at one per outer peek.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // a hook that pumps must not recurse
    ++nested;
  });
  MSG m;
  for (int i = 0; i < 5; ++i) PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(nested, 5);
  // The inner peeks count as requests too: five outer plus five inner give at least 10.
  EXPECT_GE(win32::headless::InputRequests(), 10u);
}

}  // namespace
}  // namespace win32test
