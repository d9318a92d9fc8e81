// The dialog manager as users know it: Enter, Esc, the close box, Space and Tab; modal loops
// with their owner disabled; dialogs ended before they are shown; minimising and the icon.
#include "win32_fixture.h"

namespace win32test {
namespace {

constexpr int kDlg = 600;
constexpr int kChild = 601;
constexpr int kButtonA = 1000;
constexpr int kEdit = 1001;
constexpr int kButtonB = 1002;
constexpr int kCombo = 1003;
constexpr int kMemo = 1004;
constexpr int kDefault = 1005;

class DialogTest : public Win32Test {
 protected:
  // Controls in tab order; `withDefault` adds a default push button, `withCancel` a Cancel
  // button that is no tab stop.
  void Register(bool withDefault, bool withCancel = false) {
    std::vector<win32::DialogControl> c = {
        Control("STATIC", -1, "label", 5, 5, 40, 8, SS_LEFT),
        Control("BUTTON", kButtonA, "A", 5, 15, 40, 14, WS_TABSTOP),
        Control("EDIT", kEdit, "", 50, 15, 60, 12, WS_TABSTOP | ES_AUTOHSCROLL),
        Control("BUTTON", kButtonB, "B", 5, 35, 40, 14, 0),  // no tab stop
        Control("COMBOBOX", kCombo, "", 50, 35, 60, 60, WS_TABSTOP | CBS_DROPDOWN),
        Control("EDIT", kMemo, "", 5, 55, 100, 30, WS_TABSTOP | WS_BORDER | ES_MULTILINE | ES_WANTRETURN | ES_READONLY),
    };
    if (withDefault) c.push_back(Control("BUTTON", kDefault, "def", 120, 80, 40, 14, WS_TABSTOP | BS_DEFPUSHBUTTON));
    if (withCancel) c.push_back(Control("BUTTON", IDCANCEL, "cancel", 120, 100, 40, 14, 0));
    RegisterTestDialog(kDlg, "keys", std::move(c), WS_MINIMIZEBOX);
  }

  // Runs the dialog with the focus on `focusId` and `disabledId` disabled, presses `vk` once,
  // then Esc if nothing ended it, then ends it itself if that did not either; returns the ids
  // of the WM_COMMANDs the dialog got. The first command ends the dialog. `writableMemo` lifts
  // the memo's read-only style; the focused control's text after the key lands in `typed_`.
  std::vector<int> Press(int focusId, int vk, bool shift = false, int disabledId = 0, bool writableMemo = false) {
    DialogScript s;
    s.onInit = [&](HWND dlg) -> BOOL {
      if (disabledId) EnableWindow(GetDlgItem(dlg, disabledId), FALSE);
      if (writableMemo) SendMessageA(GetDlgItem(dlg, kMemo), EM_SETREADONLY, FALSE, 0);
      SetFocus(GetDlgItem(dlg, focusId));
      return FALSE;
    };
    s.onCommand = [](HWND dlg, int id, int code) {
      if (code == BN_CLICKED) EndDialog(dlg, id);
    };
    // The hook runs at every look for a message, so a few looks after a key it has been
    // handled, with the characters it made; an empty message keeps the loop looking.
    constexpr int kLooks = 10;
    int step = 0;
    typed_.clear();
    auto idle = [&] {
      ++step;
      PostMessageA(win32::headless::FindWindowByCaption("keys"), WM_NULL, 0, 0);
    };
    win32::headless::SetInputHook([&] {
      if (step == 0) {
        if (win32::headless::Key(vk, shift)) ++step;
      } else if (step < kLooks) {
        idle();
      } else if (step == kLooks) {
        typed_ = win32::headless::Text(GetFocus());
        if (win32::headless::Key(VK_ESCAPE)) ++step;
      } else if (step < 2 * kLooks) {
        idle();
      } else if (step == 2 * kLooks) {
        ++step;
        EndDialog(win32::headless::FindWindowByCaption("keys"), 0);
      }
    });
    RunDialog(kDlg, s);
    std::vector<int> clicked;
    for (size_t i = 0; i < s.commands.size(); ++i) clicked.push_back(s.commands[i]);
    return clicked;
  }

  std::string typed_;
};

struct KeyCase {
  const char *what;
  bool withDefault;
  int focus;
  int vk;
  std::vector<int> commands;
  int disabled = 0;             // a control disabled before the key
  const char *typed = nullptr;  // the focused control's text after the key, where it matters
  bool writableMemo = false;
};

TEST_F(DialogTest, EnterEscAndSpaceSendTheCommandsUsersExpect) {
  const KeyCase cases[] = {
      {"Enter on a focused push button sends its command", true, kButtonA, VK_RETURN, {kButtonA}},
      {"Enter in an edit field sends the default button's command", true, kEdit, VK_RETURN, {kDefault}},
      {"Enter without a default button sends IDOK", false, kEdit, VK_RETURN, {IDOK}},
      {"Enter in the combo box's field sends IDOK", false, kCombo, VK_RETURN, {IDOK}},
      {"Enter in a multi-line want-return edit stays there", false, kMemo, VK_RETURN, {IDCANCEL}},
      {"Esc sends IDCANCEL", false, kButtonA, VK_ESCAPE, {IDCANCEL}},
      {"Space presses the focused button", false, kButtonA, VK_SPACE, {kButtonA}},
      {"Space in an edit field is typed, not a command", false, kEdit, VK_SPACE, {IDCANCEL}, 0, " "},
      {"Enter with the default button disabled does nothing", true, kEdit, VK_RETURN, {IDCANCEL}, kDefault},
      {"Enter on a focused push button still works with the default disabled",
       true,
       kButtonA,
       VK_RETURN,
       {kButtonA},
       kDefault},
      // The Esc that follows is lost as well: the dialog is ended by the test.
      {"Esc with the Cancel button disabled does nothing", false, kButtonA, VK_ESCAPE, {}, IDCANCEL},
      {"Enter reaches a writable want-return edit as a line break",
       false,
       kMemo,
       VK_RETURN,
       {IDCANCEL},
       0,
       "\r\n",
       true},
  };
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.what);
    win32::ResetWindowSystem();
    Register(c.withDefault, c.disabled == IDCANCEL);
    EXPECT_EQ(Press(c.focus, c.vk, false, c.disabled, c.writableMemo), c.commands);
    if (c.typed) {
      EXPECT_EQ(typed_, c.typed);
    }
  }
}

TEST_F(DialogTest, CloseBoxSendsIdCancelUnlessTheCancelButtonIsDisabled) {
  RegisterTestDialog(kDlg, "close", {Control("BUTTON", IDCANCEL, "cancel", 5, 5, 40, 14, WS_TABSTOP)});
  for (bool cancelEnabled : {true, false}) {
    SCOPED_TRACE(cancelEnabled ? "cancel enabled" : "cancel disabled");
    win32::ResetWindowSystem();
    DialogScript s;
    s.onInit = [&](HWND dlg) -> BOOL {
      EnableWindow(GetDlgItem(dlg, IDCANCEL), cancelEnabled);
      return TRUE;
    };
    s.onCommand = [](HWND dlg, int id, int) { EndDialog(dlg, id); };
    int step = 0;
    win32::headless::SetInputHook([&] {
      HWND dlg = win32::headless::FindWindowByCaption("close");
      if (step == 0 && dlg && win32::headless::Close(dlg))
        ++step;
      else if (step == 1) {
        ++step;
        if (!cancelEnabled) EndDialog(dlg, 99);  // the close box did nothing; end it here
      }
    });
    EXPECT_EQ(RunDialog(kDlg, s), cancelEnabled ? IDCANCEL : 99);
    EXPECT_EQ(s.commands, cancelEnabled ? std::vector<int>{IDCANCEL} : std::vector<int>{});
  }
}

TEST_F(DialogTest, TabAndShiftTabVisitTheTabStopsInOrder) {
  Register(false);
  DialogScript s;
  std::vector<int> focusSeen;
  // Arrows move the focus only from controls that do not take them (the buttons); the memo's
  // edit and the combo box keep theirs.
  const struct {
    int vk;
    bool shift;
    int disableFirst;  // a control disabled before the key (0: none)
  } presses[] = {
      {VK_TAB, false, 0},
      {VK_TAB, false, 0},
      {VK_TAB, false, 0},
      {VK_TAB, false, 0},
      {VK_TAB, true, 0},
      {VK_TAB, true, 0},
      {VK_TAB, true, 0},
      {VK_TAB, true, 0},
      {VK_LEFT, false, 0},
      {VK_TAB, false, 0},
      {VK_UP, false, 0},
      {VK_TAB, false, 0},
      {VK_RIGHT, false, 0},
      {VK_TAB, true, 0},
      {VK_DOWN, false, 0},
      {VK_TAB, true, 0},
      // With the memo disabled three stops are left; Shift+Tab from the first wraps to the last.
      {VK_TAB, true, kMemo},
  };
  size_t step = 0;
  HWND before = nullptr;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("keys");
    if (!dlg || !IsWindowVisible(dlg)) return;
    if (step > 0 && GetFocus() == before) return;  // the key is still on its way
    if (step > 0 && focusSeen.size() < step) focusSeen.push_back(GetDlgCtrlID(GetFocus()));
    if (step < std::size(presses)) {
      before = GetFocus();
      if (presses[step].disableFirst) EnableWindow(GetDlgItem(dlg, presses[step].disableFirst), FALSE);
      win32::headless::Key(presses[step].vk, presses[step].shift);
      ++step;
    } else {
      EndDialog(dlg, 1);
    }
  });
  EXPECT_EQ(RunDialog(kDlg, s), 1);
  // The first tab stop has the focus at the start; B is no tab stop; the memo is one.
  EXPECT_EQ(focusSeen, (std::vector<int>{kEdit, kCombo, kMemo, kButtonA, kMemo, kCombo, kEdit, kButtonA, kMemo,
                                         kButtonA, kMemo, kButtonA, kEdit, kButtonA, kEdit, kButtonA, kCombo}));
}

TEST_F(DialogTest, TabIntoAnEditSelectsItsText) {
  Register(false);
  DialogScript s;
  s.onInit = [](HWND dlg) -> BOOL {
    SetDlgItemTextA(dlg, kEdit, "hello");
    return TRUE;
  };
  int step = 0;
  DWORD start = 99, end = 99;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("keys");
    if (step == 0 && win32::headless::Key(VK_TAB))
      ++step;
    else if (step == 1 && GetFocus() == GetDlgItem(dlg, kEdit)) {
      SendMessageA(GetFocus(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
      EndDialog(dlg, 1);
      ++step;
    }
  });
  RunDialog(kDlg, s);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 5u);
}

TEST_F(DialogTest, ModalChildDisablesItsOwnerUntilItEnds) {
  Register(false);
  RegisterTestDialog(kChild, "child", {Control("BUTTON", IDOK, "OK", 5, 5, 40, 14, WS_TABSTOP | BS_DEFPUSHBUTTON)});
  DialogScript outer, inner;
  bool ownerEnabledInside = true, clickOnOwnerTaken = true;
  bool ownerEnabledAfter = false;
  inner.onCommand = [](HWND dlg, int id, int) { EndDialog(dlg, id); };
  outer.onCommand = [&](HWND dlg, int id, int) {
    if (id == kButtonA) {
      EXPECT_EQ(RunDialog(kChild, inner, GetDlgItem(dlg, kButtonA)), IDOK);
      ownerEnabledAfter = IsWindowEnabled(dlg);
    }
    if (id == IDCANCEL) EndDialog(dlg, IDCANCEL);
  };
  int step = 0;
  win32::headless::SetInputHook([&] {
    HWND owner = win32::headless::FindWindowByCaption("keys");
    HWND child = win32::headless::FindWindowByCaption("child");
    if (step == 0 && owner && win32::headless::Click(GetDlgItem(owner, kButtonA)))
      ++step;
    else if (step == 1 && child && IsWindowVisible(child)) {
      ownerEnabledInside = IsWindowEnabled(owner);
      clickOnOwnerTaken = win32::headless::Click(GetDlgItem(owner, kEdit));
      EXPECT_EQ(GetActiveWindow(), child);
      win32::headless::Key(VK_RETURN);
      ++step;
    } else if (step == 2 && !child) {
      EXPECT_EQ(GetActiveWindow(), owner);
      EXPECT_EQ(GetFocus(), GetDlgItem(owner, kButtonA));  // the focus came back to where it was
      win32::headless::Key(VK_ESCAPE);
      ++step;
    }
  });
  EXPECT_EQ(RunDialog(kDlg, outer), IDCANCEL);
  EXPECT_FALSE(ownerEnabledInside);
  EXPECT_FALSE(clickOnOwnerTaken);
  EXPECT_TRUE(ownerEnabledAfter);
  EXPECT_EQ(outer.commands, (std::vector<int>{kButtonA, IDCANCEL}));
}

TEST_F(DialogTest, DialogEndedDuringInitIsNeverShownButItsMessageBoxIs) {
  Register(false);
  DialogScript s;
  s.onInit = [](HWND dlg) -> BOOL {
    MessageBoxA(dlg, "failed", "caption", MB_OK | MB_ICONERROR);
    EndDialog(dlg, IDCANCEL);
    return TRUE;
  };
  win32::headless::SetInputHook([] {
    if (HWND box = win32::headless::FindWindowByCaption("caption"); box && IsWindowVisible(box))
      win32::headless::Key(VK_RETURN);
  });
  EXPECT_EQ(RunDialog(kDlg, s), IDCANCEL);
  EXPECT_EQ(win32::headless::ShownWindows(), (std::vector<std::string>{"caption"}));
  ASSERT_EQ(win32::headless::MessageBoxes().size(), 1u);
  EXPECT_EQ(win32::headless::MessageBoxes()[0].text, "failed");
}

TEST_F(DialogTest, UnknownTemplateFailsWithMinusOne) {
  DialogScript s;
  EXPECT_EQ(RunDialog(4242, s), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(DialogTest, MinimisedDialogIsIconicAndPaintsItsIcon) {
  Register(false);
  win32::IconResource icon{128,
                           {{32, 32, std::vector<uint8_t>(32 * 32, 9)}, {16, 16, std::vector<uint8_t>(16 * 16, 9)}}};
  ASSERT_TRUE(win32::RegisterIcon(icon));
  HICON hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(128));
  ASSERT_NE(hIcon, nullptr);
  EXPECT_EQ(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(128)), hIcon);  // one handle per icon
  EXPECT_EQ(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(129)), nullptr);
  DialogScript s;
  s.onInit = [&](HWND dlg) -> BOOL {
    SendMessageA(dlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));
    return TRUE;
  };
  s.onOther = [&](HWND dlg, UINT msg, WPARAM, LPARAM) {
    if (msg != WM_PAINT || !IsIconic(dlg)) return false;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(dlg, &ps);
    RECT r;
    GetClientRect(dlg, &r);
    DrawIcon(dc, (r.right - GetSystemMetrics(SM_CXICON) + 1) / 2, (r.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2,
             hIcon);
    EndPaint(dlg, &ps);
    return true;
  };
  int step = 0;
  bool wasIconic = false, restored = false;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("keys");
    if (!dlg) return;
    if (step == 0 && win32::headless::Minimise(dlg))
      ++step;
    else if (step == 1 && !win32::headless::IconDraws().empty()) {
      wasIconic = IsIconic(dlg);
      EXPECT_FALSE(win32::headless::Minimise(dlg));  // already minimised
      EXPECT_TRUE(win32::headless::Restore(dlg));
      ++step;
    } else if (step == 2 && !IsIconic(dlg)) {
      restored = true;
      win32::headless::Key(VK_ESCAPE);
      ++step;
    }
  });
  s.onCommand = [](HWND dlg, int id, int) {
    if (id == IDCANCEL) EndDialog(dlg, id);
  };
  RunDialog(kDlg, s);
  EXPECT_TRUE(wasIconic);
  EXPECT_TRUE(restored);
  ASSERT_EQ(win32::headless::IconDraws().size(), 1u);
  const auto &d = win32::headless::IconDraws()[0];
  EXPECT_EQ(d.icon, hIcon);
  EXPECT_EQ(d.x, (200 * 2 - 32 + 1) / 2);  // the client area is the template's 200x100 units
  EXPECT_EQ(d.y, (100 * 2 - 32 + 1) / 2);
}

TEST_F(DialogTest, MinimiseNeedsTheMinimiseBox) {
  RegisterTestDialog(kDlg, "plain", {Control("BUTTON", IDOK, "OK", 5, 5, 40, 14, WS_TABSTOP)});
  DialogScript s;
  bool minimised = true;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("plain");
    minimised = win32::headless::Minimise(dlg);
    EndDialog(dlg, 1);
  });
  RunDialog(kDlg, s);
  EXPECT_FALSE(minimised);
}

TEST_F(DialogTest, DialogProcedureResultsFollowTheDialogRules) {
  Register(false);
  DialogScript s;
  HICON stock = LoadIconA(nullptr, IDI_HAND);
  s.onOther = [&](HWND dlg, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_QUERYDRAGICON) return true;  // the procedure's own return value counts
    if (msg == WM_APP) {
      SetWindowLongPtrA(dlg, DWLP_MSGRESULT, 1234);
      return true;
    }
    return false;
  };
  s.onInit = [&](HWND dlg) -> BOOL {
    // WM_QUERYDRAGICON returns the procedure's TRUE itself; WM_APP returns DWLP_MSGRESULT.
    EXPECT_EQ(SendMessageA(dlg, WM_QUERYDRAGICON, 0, 0), TRUE);
    EXPECT_EQ(SendMessageA(dlg, WM_APP, 0, 0), 1234);
    EXPECT_EQ(SendMessageA(dlg, DM_GETDEFID, 0, 0), 0);  // no default push button here
    EXPECT_NE(stock, nullptr);
    EndDialog(dlg, 5);
    return TRUE;
  };
  EXPECT_EQ(RunDialog(kDlg, s), 5);
}

}  // namespace
}  // namespace win32test
