// CDialog on the headless front: the first data exchange in OnInitDialog, the exchange back
// on OK, the ways a dialog ends and what DoModal returns, nested message pumping reaching a
// handler again, results through the dialog procedure, bindings of controls.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "probe_dialog.h"
#include "win32_front.h"

namespace {

using probe::CProbeDlg;
using probe::Script;
using probe::Showing;
namespace headless = win32::headless;

using Log = std::vector<std::string>;

class Dialogs : public ::testing::Test {
 protected:
  // Each test starts from a fresh window system with the headless front and the probe template
  // registered.
  void SetUp() override {
    win32::ResetWindowSystem();
    headless::Use();
    headless::SetPeekLimit(200000);  // a script that goes wrong fails instead of spinning
    probe::RegisterTemplate();
  }
  void TearDown() override {
    // The hook is cleared first because it may capture objects of a test that has already ended.
    headless::SetInputHook({});
    win32::ResetWindowSystem();
  }
  // Looks up a control in the dialog's current window; before the dialog shows or after it ends
  // there is no window, so no control is found.
  HWND Item(const CDialog &dlg, int id) { return ::GetDlgItem(dlg.m_hWnd, id); }
  // Scans every caption the headless front has shown, so a dialog can be proved never to have
  // become visible.
  bool WasShown(const char *caption) {
    for (const auto &c : headless::ShownWindows())
      if (c == caption) return true;
    return false;
  }
};

TEST_F(Dialogs, InitialExchangeFillsControlsAndOkExchangesBack) {
  CProbeDlg dlg;
  // The first trail byte here is a backslash, so the text shown in the control proves the first
  // exchange copies bytes unchanged.
  dlg.m_strText = "\x83\x5c\x83\x74\x83\x67";  // katakana, first trail byte is a backslash
  std::string shown;
  HWND boundEdit = nullptr;
  Script script;
  script
      .Then([&] {
        // Returning false lets this step wait until the dialog is on screen.
        if (!Showing(dlg)) return false;
        shown = headless::Text(Item(dlg, probe::IDC_TEXT));
        // The binding is read while the dialog shows, since all window handles are null again
        // after DoModal.
        boundEdit = dlg.m_edit.m_hWnd;
        return headless::Type(Item(dlg, probe::IDC_TEXT), "typed \x8e\xc0");
      })
      .Then([&] { return headless::Click(Item(dlg, IDOK)); });
  script.Install();

  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(shown, "\x83\x5c\x83\x74\x83\x67");
  EXPECT_NE(boundEdit, nullptr);
  EXPECT_EQ(dlg.m_strText, "typed \x8e\xc0");
  // The first exchange loads the controls right after init; the exchange back comes only after OK.
  EXPECT_EQ(dlg.m_log, (Log{"init", "exchange load", "ok", "exchange save"}));
  // The window is gone and so are the bindings.
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  EXPECT_EQ(dlg.m_edit.m_hWnd, nullptr);
  EXPECT_EQ(dlg.m_go.m_hWnd, nullptr);
}

TEST_F(Dialogs, EachWayOfEndingGivesItsResult) {
  struct Case {
    const char *name;
    std::function<bool(CProbeDlg &)> end;
    INT_PTR result;
    // Only the OK paths, button and Enter, copy the typed "after" back; every other ending keeps
    // "before".
    bool savesText;
  };
  auto item = [](CProbeDlg &d, int id) { return ::GetDlgItem(d.m_hWnd, id); };
  const Case cases[] = {
      {"OK button", [&](CProbeDlg &d) { return headless::Click(item(d, IDOK)); }, IDOK, true},
      {"Enter in the text field", [](CProbeDlg &) { return headless::Key(VK_RETURN); }, IDOK, true},
      {"Cancel button", [&](CProbeDlg &d) { return headless::Click(item(d, IDCANCEL)); }, IDCANCEL, false},
      {"Esc", [](CProbeDlg &) { return headless::Key(VK_ESCAPE); }, IDCANCEL, false},
      {"close box", [](CProbeDlg &d) { return headless::Close(d.m_hWnd); }, IDCANCEL, false},
      {"handler ending with its own code",
       [&](CProbeDlg &d) {
         // The handler is set just before the click, so only this case has IDC_GO end the dialog,
         // with 42 as the result.
         d.m_onGo = [](CProbeDlg &self) { self.EndDialog(42); };
         return headless::Click(item(d, probe::IDC_GO));
       },
       42, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CProbeDlg dlg;
    dlg.m_strText = "before";
    Script script;
    script.Then([&] { return Showing(dlg) && headless::Type(Item(dlg, probe::IDC_TEXT), "after"); }).Then([&] {
      return c.end(dlg);
    });
    script.Install();
    EXPECT_EQ(dlg.DoModal(), c.result);
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(dlg.m_strText, c.savesText ? "after" : "before");
  }
}

TEST_F(Dialogs, DialogEndedDuringInitialisationIsNeverShown) {
  CProbeDlg dlg;
  dlg.m_onInit = [](CProbeDlg &self) { self.EndDialog(7); };
  // Ending inside OnInitDialog still gives that code from DoModal, but the window never shows and
  // the binding is dropped.
  EXPECT_EQ(dlg.DoModal(), 7);
  EXPECT_EQ(dlg.m_log, (Log{"init", "exchange load"}));
  EXPECT_FALSE(WasShown(probe::kCaption));
  EXPECT_EQ(dlg.m_edit.m_hWnd, nullptr);
}

TEST_F(Dialogs, FailedInitialExchangeEndsTheDialogWithMinusOne) {
  CProbeDlg dlg;
  // m_bindMissing makes the first exchange fail, which ends the dialog with -1 before it shows.
  dlg.m_bindMissing = true;
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_EQ(dlg.m_log, (Log{"init", "exchange load"}));
  EXPECT_FALSE(WasShown(probe::kCaption));
  EXPECT_EQ(dlg.m_edit.m_hWnd, nullptr);
}

TEST_F(Dialogs, UnknownTemplateGivesMinusOneWithoutInitialisation) {
  class CNoTemplate : public CDialog {
   public:
    // No template 4242 is registered, so DoModal fails before any window exists and OnInitDialog
    // is never reached.
    CNoTemplate() : CDialog(4242u) {}
    bool m_inited = false;
    BOOL OnInitDialog() override { return m_inited = true; }
  } dlg;
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_FALSE(dlg.m_inited);
}

TEST_F(Dialogs, TheSameObjectRunsModallyAgain) {
  CProbeDlg dlg;
  std::vector<HWND> edits;
  dlg.m_onInit = [&](CProbeDlg &self) {
    edits.push_back(self.m_edit.m_hWnd);
    EXPECT_EQ(self.m_edit.m_hWnd, ::GetDlgItem(self.m_hWnd, probe::IDC_TEXT));
    // The result grows with each run, IDOK + 1 then IDOK + 2, proving each DoModal got its own
    // init.
    self.EndDialog(IDOK + static_cast<int>(edits.size()));
  };
  EXPECT_EQ(dlg.DoModal(), IDOK + 1);
  EXPECT_EQ(dlg.DoModal(), IDOK + 2);
  ASSERT_EQ(edits.size(), 2u);
  // Both runs bound m_edit to a control of the new window.
  EXPECT_NE(edits[0], nullptr);
  EXPECT_NE(edits[1], nullptr);
}

TEST_F(Dialogs, NestedClickReachesTheHandlerAgainInsideItsPump) {
  CProbeDlg dlg;
  Script script;
  // The GO handler pumps messages itself, so a second click while m_depth is 1 enters it again at
  // depth 2; cancel waits until both levels have left.
  script.Then([&] { return Showing(dlg) && headless::Click(Item(dlg, probe::IDC_GO)); })
      .Then([&] { return dlg.m_depth == 1 && headless::Click(Item(dlg, probe::IDC_GO)); })
      .Then([&] { return dlg.m_depth == 0 && headless::Click(Item(dlg, IDCANCEL)); });
  script.Install();
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(script.Finished());
  // The inner call leaves first, its pump ends with the window still there, and only then does the
  // outer one leave.
  EXPECT_EQ(dlg.m_log, (Log{"init", "exchange load", "go enter 1", "go enter 2", "go leave 2",
                            "pump ends, window still there", "go leave 1", "cancel"}));
}

TEST_F(Dialogs, CancelDispatchedInsideAHandlerEndsTheDialogAfterTheHandlerReturns) {
  CProbeDlg dlg;
  Script script;
  script.Then([&] { return Showing(dlg) && headless::Click(Item(dlg, probe::IDC_GO)); }).Then([&] {
    // The close box is used while the handler is still pumping at depth 1.
    return dlg.m_depth == 1 && headless::Close(dlg.m_hWnd);
  });
  script.Install();
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  // Cancel is handled at once, yet the window stays until the handler's pump ends and the handler
  // leaves.
  EXPECT_EQ(dlg.m_log,
            (Log{"init", "exchange load", "go enter 1", "cancel", "pump ends, window still there", "go leave 1"}));
}

TEST_F(Dialogs, ResultsComeBackThroughTheDialogProcedure) {
  CProbeDlg dlg;
  LRESULT probeResult = 0, dragIcon = 0, unhandled = -1;
  dlg.m_onInit = [&](CProbeDlg &self) {
    // The message carries 3 and 4; the handler's result, 3004, must come back through the dialog
    // procedure.
    probeResult = self.SendMessage(probe::WM_PROBE, 3, 4);
    dragIcon = self.SendMessage(WM_QUERYDRAGICON);
    // A message no map handles returns 0 instead of the -1 the variable starts with.
    unhandled = self.SendMessage(WM_APP + 50, 1, 2);
    self.EndDialog(IDOK);
  };
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(probeResult, 3004);
  EXPECT_EQ(dragIcon, 0x4321);
  EXPECT_EQ(unhandled, 0);
}

TEST_F(Dialogs, ControlsAreReachedThroughBoundObjectsOrWrappers) {
  CProbeDlg dlg;
  dlg.m_onInit = [&](CProbeDlg &self) {
    // The dialog's own handle maps back to the object itself.
    EXPECT_EQ(CWnd::FromHandle(self.m_hWnd), &self);
    EXPECT_EQ(self.GetDlgItem(probe::IDC_TEXT), &self.m_edit);
    CWnd *ok = self.GetDlgItem(IDOK);
    ASSERT_NE(ok, nullptr);
    // An unbound control such as OK comes back as the same wrapper each time, but is not
    // registered as permanent.
    EXPECT_EQ(ok, self.GetDlgItem(IDOK));
    EXPECT_EQ(CWnd::FromHandlePermanent(ok->m_hWnd), nullptr);
    EXPECT_EQ(self.GetDlgItem(probe::IDC_MISSING), nullptr);
    EXPECT_EQ(ok->GetParent(), &self);
    EXPECT_EQ(ok->GetDlgCtrlID(), IDOK);

    // A control bound once cannot be bound to a second object.
    CEdit second;
    // The edit is already bound to m_edit, so a second binding is refused and the object stays
    // without a handle.
    EXPECT_FALSE(second.SubclassDlgItem(probe::IDC_TEXT, &self));
    EXPECT_EQ(second.m_hWnd, nullptr);

    // Texts in and out, also through a too small buffer.
    self.SetDlgItemText(probe::IDC_TEXT, "\x8e\xc0\x8d\x73 run");
    CString text;
    // 8 bytes: two kanji of 2 bytes each plus " run".
    EXPECT_EQ(self.GetDlgItemText(probe::IDC_TEXT, text), 8);
    EXPECT_EQ(text, "\x8e\xc0\x8d\x73 run");
    char small[4] = {'x', 'x', 'x', 'x'};
    // A 4-byte buffer holds at most 3 bytes plus the terminator, and the length still reports all
    // 8.
    int copied = self.m_edit.GetWindowText(small, sizeof small);
    EXPECT_LE(copied, 3);
    EXPECT_EQ(small[copied], '\0');
    EXPECT_EQ(self.m_edit.GetWindowTextLength(), 8);

    // Icons go through the dialog manager's default processing, results included.
    HICON icon = ::LoadIconA(nullptr, IDI_APPLICATION);
    // The first big icon set returns the previous one, which is null.
    EXPECT_EQ(self.SetIcon(icon, TRUE), nullptr);
    EXPECT_EQ(self.GetIcon(TRUE), icon);
    EXPECT_EQ(self.GetIcon(FALSE), nullptr);
    EXPECT_FALSE(self.IsIconic());

    EXPECT_TRUE(ok->IsWindowEnabled());
    ok->EnableWindow(FALSE);
    EXPECT_FALSE(::IsWindowEnabled(ok->m_hWnd));
    self.EndDialog(IDCANCEL);
  };
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(Dialogs, UpdateDataMovesLongTextsWhole) {
  CProbeDlg dlg;
  std::string big;
  // 3000 copies of a 6-byte piece give 18000 bytes, which must move both ways without truncation.
  for (int i = 0; i < 3000; ++i) big += "\x8e\xc0\x8d\x73\r\n";  // 18000 bytes
  CString readBack;
  dlg.m_onInit = [&](CProbeDlg &self) {
    self.m_strText = big.c_str();
    EXPECT_TRUE(self.UpdateData(FALSE));
    self.m_strText.Empty();
    EXPECT_TRUE(self.UpdateData(TRUE));
    readBack = self.m_strText;
    self.EndDialog(IDOK);
  };
  dlg.DoModal();
  EXPECT_EQ(readBack.GetLength(), static_cast<int>(big.size()));
  EXPECT_EQ(std::string(readBack), big);
}

TEST_F(Dialogs, MessageBoxUsesTheApplicationNameWhenNoCaptionIsGiven) {
  CWinApp app("probe app");
  CProbeDlg dlg;
  std::vector<int> answers;
  dlg.m_onInit = [&](CProbeDlg &self) {
    // A null caption makes the box use the application's name.
    answers.push_back(self.MessageBox("line one\r\nline two", nullptr, MB_ICONERROR | MB_OK));
    // This box is answered with Esc and still gives IDOK.
    answers.push_back(self.MessageBox("second", "\xcc\xdf\xdb\xb8\xde\xd7\xd1", MB_OK));
    self.EndDialog(IDOK);
  };
  Script script;
  script.Then([&] { return headless::FindWindowByCaption("probe app") && headless::Key(VK_RETURN); }).Then([&] {
    return headless::FindWindowByCaption("\xcc\xdf\xdb\xb8\xde\xd7\xd1") && headless::Key(VK_ESCAPE);
  });
  script.Install();
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(answers, (std::vector<int>{IDOK, IDOK}));
  const auto &boxes = headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "probe app");
  EXPECT_EQ(boxes[0].text, "line one\r\nline two");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONERROR | MB_OK));
  // The box shown from the dialog has an owner, unlike the one shown from AfxMessageBox without a
  // main window.
  EXPECT_NE(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[1].caption, "\xcc\xdf\xdb\xb8\xde\xd7\xd1");
}

TEST_F(Dialogs, DialogWithoutParentIsOwnedByTheMainWindowAndItsEndPostsQuit) {
  CWinApp app("owner probe");
  CProbeDlg mainDlg;
  HWND innerOwner = nullptr;
  HWND mainWindow = nullptr;
  INT_PTR innerResult = 0;
  // Making the dialog the main window lets a dialog made without a parent take it as owner.
  app.m_pMainWnd = &mainDlg;
  mainDlg.m_onInit = [&](CProbeDlg &self) {
    mainWindow = self.m_hWnd;
    CProbeDlg inner;
    inner.m_onInit = [&](CProbeDlg &in) {
      innerOwner = ::GetParent(in.m_hWnd);
      in.EndDialog(IDOK);
    };
    innerResult = inner.DoModal();
    self.EndDialog(IDCANCEL);
  };
  EXPECT_EQ(mainDlg.DoModal(), IDCANCEL);
  EXPECT_EQ(innerResult, IDOK);
  EXPECT_EQ(innerOwner, mainWindow);
  // The main window's end ends the user interface: the main window is forgotten and the
  // thread's message loop is told to quit.
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  MSG msg;
  bool sawQuit = false;
  // The whole queue is drained because WM_QUIT may not be the first message in it.
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message == WM_QUIT) sawQuit = true;
  EXPECT_TRUE(sawQuit);
}

TEST_F(Dialogs, DialogObjectLeftByAnExceptionIsNotReachedByItsWindow) {
  HWND leftover = nullptr;
  {
    CProbeDlg dlg;
    // The handler throws out of DoModal, so the object is destroyed at the end of the block while
    // its window remains.
    dlg.m_onGo = [&](CProbeDlg &self) {
      leftover = self.m_hWnd;
      throw std::runtime_error("handler failed");
    };
    Script script;
    script.Then([&] { return Showing(dlg) && headless::Click(Item(dlg, probe::IDC_GO)); });
    script.Install();
    EXPECT_THROW(dlg.DoModal(), std::runtime_error);
    // The script's steps capture dlg, which is about to be destroyed, so the hook is cleared
    // inside the block.
    headless::SetInputHook({});
  }
  // The window outlived its object: messages to it, and its destruction, must not reach
  // the object (the sanitizer build sees any access).
  ASSERT_TRUE(::IsWindow(leftover));
  EXPECT_EQ(::SendMessageA(leftover, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0), 0);
  EXPECT_TRUE(::DestroyWindow(leftover));
  // After the stray window is gone a fresh window system must still run a dialog to its end.
  win32::ResetWindowSystem();
  headless::Use();
  CProbeDlg again;
  again.m_onInit = [](CProbeDlg &self) { self.EndDialog(IDOK); };
  EXPECT_EQ(again.DoModal(), IDOK);
}

TEST_F(Dialogs, DefaultPaintingValidatesSoPaintIsNotRepeated) {
  CProbeDlg dlg;
  // Counts the polls of the second step, which keep the handler's own pump running.
  int polls = 0;
  Script script;
  // Forty idle polls inside a handler's own pump: a dialog left invalid would be sent
  // WM_PAINT at each of them.
  script.Then([&] { return Showing(dlg) && headless::Click(Item(dlg, probe::IDC_GO)); })
      .Then([&] { return dlg.m_depth == 1 && ++polls >= 40 && headless::Click(Item(dlg, probe::IDC_GO)); })
      .Then([&] { return dlg.m_depth == 0 && headless::Click(Item(dlg, IDCANCEL)); });
  script.Install();
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  // Over forty polls at most three paints may happen, and none while minimised since the dialog is
  // never minimised here.
  EXPECT_GE(dlg.m_paints, 1);
  EXPECT_LE(dlg.m_paints, 3);
  EXPECT_EQ(dlg.m_iconicPaints, 0);
}

TEST_F(Dialogs, MinimisedPaintingDrawsThroughThePaintContext) {
  CProbeDlg dlg;
  HWND window = nullptr;
  Script script;
  // The handle is kept while the dialog shows, since m_hWnd is null again after DoModal.
  script.Then([&] { return Showing(dlg) && (window = dlg.m_hWnd) && headless::Minimise(dlg.m_hWnd); })
      .Then([&] { return dlg.m_iconicPaints > 0 && headless::Restore(dlg.m_hWnd); })
      .Then([&] { return !::IsIconic(dlg.m_hWnd) && headless::Click(Item(dlg, IDCANCEL)); });
  script.Install();
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(script.Finished());
  EXPECT_TRUE(dlg.m_paintDcOnWindow);
  HICON stock = ::LoadIconA(nullptr, IDI_APPLICATION);
  bool drawn = false;
  for (const auto &d : headless::IconDraws())
    if (d.window == window && d.icon == stock && d.x == 1 && d.y == 2) drawn = true;
  EXPECT_TRUE(drawn);
}

}  // namespace
