// Message boxes (text, caption, icon, buttons, what Esc and the close box give) and the
// plain-text picture of the screen with its full-width characters.
#include <set>
#include <sstream>

#include "win32_fixture.h"

namespace win32test {
namespace {

constexpr int kDlg = 800;

class MessageBoxTest : public Win32Test {};

// Shows a box; the hook presses `key` (or closes it) once it is up; returns the box's result.
int ShowAndAnswer(UINT type, int key, bool closeBox = false, int then = 0) {
  int step = 0;
  win32::headless::SetInputHook([&] {
    HWND box = win32::headless::FindWindowByCaption(A("PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ"));
    if (!box || !IsWindowVisible(box)) return;
    if (step == 0) {
      closeBox ? win32::headless::Close(box) : win32::headless::Key(key);
      ++step;
    } else if (step == 1 && then) {
      win32::headless::Key(then);
      ++step;
    }
  });
  return MessageBoxA(nullptr, "text", A("PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ").c_str(), type);
}

TEST_F(MessageBoxTest, TextCaptionAndLinesAreShownAsGiven) {
  std::string text = A("プログラム実行エラー\r\n\r\nエラーコード：") + "0xFFFFFFFF";
  std::string caption = A("PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ");
  std::string picture;
  HWND textStatic = nullptr;
  win32::headless::SetInputHook([&] {
    HWND box = win32::headless::FindWindowByCaption(caption);
    if (!box || !IsWindowVisible(box) || !picture.empty()) return;
    textStatic = GetDlgItem(box, 0xFFFF);
    EXPECT_EQ(win32::headless::Text(textStatic), text);
    EXPECT_EQ(win32::headless::TextUtf8(box), "PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ");
    picture = win32::headless::Screen();
    win32::headless::Key(VK_RETURN);
  });
  EXPECT_EQ(MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR), IDOK);
  ASSERT_EQ(win32::headless::MessageBoxes().size(), 1u);
  EXPECT_EQ(win32::headless::MessageBoxes()[0].caption, caption);
  EXPECT_EQ(win32::headless::MessageBoxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  // Three lines, the middle one empty, with the error icon beside them and an OK button.
  size_t heading = picture.find("プログラム実行エラー");
  ASSERT_NE(heading, std::string::npos) << picture;
  size_t rowStart = picture.rfind('\n', heading);
  EXPECT_NE(picture.substr(rowStart, heading - rowStart).find("(X)"), std::string::npos) << picture;
  size_t code = picture.find("エラーコード：0xFFFFFFFF", heading);
  ASSERT_NE(code, std::string::npos) << picture;
  EXPECT_EQ(std::count(picture.begin() + static_cast<long>(heading), picture.begin() + static_cast<long>(code), '\n'),
            2);
  EXPECT_NE(picture.find("[ OK ]"), std::string::npos) << picture;
  EXPECT_NE(picture.find(" PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ "), std::string::npos) << picture;
}

TEST_F(MessageBoxTest, EscAndTheCloseBoxGiveCancelOrOkForAnOkOnlyBox) {
  struct Case {
    const char *what;
    UINT type;
    int key;
    bool closeBox;
    int then;
    int result;
  };
  const Case cases[] = {
      {"OK-only box, Esc", MB_OK, VK_ESCAPE, false, 0, IDOK},
      {"OK-only box, close box", MB_OK, 0, true, 0, IDOK},
      {"OK/Cancel box, Esc", MB_OKCANCEL, VK_ESCAPE, false, 0, IDCANCEL},
      {"OK/Cancel box, Enter on the default", MB_OKCANCEL | MB_DEFBUTTON2, VK_RETURN, false, 0, IDCANCEL},
      {"Yes/No box ignores Esc, then Tab and Enter", MB_YESNO, VK_ESCAPE, false, VK_TAB, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    win32::ResetWindowSystem();
    if (c.result == -1) {
      // Esc does nothing on a box without cancel; Tab moves to "No", Enter presses it.
      int step = 0;
      win32::headless::SetInputHook([&] {
        HWND box = win32::headless::FindWindowByCaption("yn");
        if (!box || !IsWindowVisible(box)) return;
        const int keys[] = {VK_ESCAPE, VK_TAB, VK_RETURN};
        if (step < 3) win32::headless::Key(keys[step++]);
      });
      EXPECT_EQ(MessageBoxA(nullptr, "q", "yn", c.type), IDNO);
      continue;
    }
    EXPECT_EQ(ShowAndAnswer(c.type, c.key, c.closeBox, c.then), c.result);
  }
}

TEST_F(MessageBoxTest, BoxIsModalOverItsOwner) {
  RegisterTestDialog(kDlg, "owner", {Control("BUTTON", 1000, "go", 5, 5, 40, 14, WS_TABSTOP)});
  DialogScript s;
  bool ownerEnabled = true;
  HWND passedOwner = nullptr;
  s.onCommand = [&](HWND dlg, int id, int) {
    if (id == 1000) {
      passedOwner = GetDlgItem(dlg, 1000);
      MessageBoxA(passedOwner, "inside", "box", MB_OK);
      EndDialog(dlg, 3);
    }
  };
  int step = 0;
  win32::headless::SetInputHook([&] {
    HWND owner = win32::headless::FindWindowByCaption("owner");
    HWND box = win32::headless::FindWindowByCaption("box");
    if (step == 0 && owner && win32::headless::Click(GetDlgItem(owner, 1000)))
      ++step;
    else if (step == 1 && box) {
      ownerEnabled = IsWindowEnabled(owner);
      EXPECT_FALSE(win32::headless::Close(owner));  // input to the owner is refused
      win32::headless::Key(VK_RETURN);
      ++step;
    }
  });
  EXPECT_EQ(RunDialog(kDlg, s), 3);
  EXPECT_FALSE(ownerEnabled);
  ASSERT_EQ(win32::headless::MessageBoxes().size(), 1u);
  EXPECT_EQ(win32::headless::MessageBoxes()[0].owner, passedOwner);
}

class ScreenTest : public Win32Test {};

TEST_F(ScreenTest, PictureDrawsFramesControlsAndFullWidthTextInCells) {
  RegisterTestDialog(kDlg, A("リーダライタ選択"),
                     {Control("BUTTON", -1, A("自己診断"), 4, 4, 180, 80, BS_GROUPBOX),
                      Control("STATIC", -1, A("リーダライタ"), 12, 16, 60, 8, SS_LEFT),
                      Control("EDIT", 1007, "", 12, 28, 100, 8, ES_READONLY | ES_AUTOHSCROLL),
                      Control("BUTTON", IDOK, A("ＯＫ"), 12, 48, 40, 14, WS_TABSTOP | BS_DEFPUSHBUTTON),
                      Control("BUTTON", IDCANCEL, A("キャンセル"), 60, 48, 56, 14, WS_TABSTOP)},
                     0, 200, 96);
  DialogScript s;
  std::string picture;
  s.onInit = [](HWND dlg) -> BOOL {
    SetDlgItemTextA(dlg, 1007, A("ＲＷ－１００ 0").c_str());
    return TRUE;
  };
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption(A("リーダライタ選択"));
    if (!dlg || !IsWindowVisible(dlg)) return;
    picture = win32::headless::Screen();
    EndDialog(dlg, 1);
  });
  RunDialog(kDlg, s);
  for (const char *expected :
       {"リーダライタ選択", "自己診断", "リーダライタ", "ＲＷ－１００ 0", "[ ＯＫ ]", "[ キャンセル ]"})
    EXPECT_NE(picture.find(expected), std::string::npos) << expected << "\n" << picture;
  // Every row is 80 cells: two per full-width character, one for everything else.
  std::istringstream rows(picture);
  std::string row;
  int count = 0;
  std::set<int> rightFrames;
  while (std::getline(rows, row)) {
    ++count;
    std::string ansi = win32::Utf8ToAnsi(row);
    EXPECT_LE(win32::TextCells(ansi), 80) << row;
    // The dialog's right frame lines up on every row that has one.
    if (row.find('|') != std::string::npos) {
      rightFrames.insert(win32::TextCells(std::string_view(ansi).substr(0, ansi.rfind('|'))));
    }
  }
  EXPECT_EQ(count, 25);
  // 200 units are 50 cells of client area plus the frame, centred on the 80-cell screen.
  EXPECT_EQ(rightFrames, (std::set<int>{14 + 52 - 1}));
}

// The main dialog's size: taller than 25 rows once its frame is added, with a long log.
void RegisterTallDialog() {
  RegisterTestDialog(kDlg, "tall",
                     {Control("BUTTON", 1000, "run", 75, 49, 72, 17, WS_TABSTOP),
                      Control("EDIT", 1006, "", 15, 74, 210, 112, WS_BORDER | ES_MULTILINE | ES_READONLY),
                      Control("BUTTON", 1009, "bottom", 81, 207, 60, 12, WS_TABSTOP)},
                     WS_MINIMIZEBOX, 243, 226);
}

BOOL FillLogToTheCaretLine(HWND dlg) {
  std::string log;
  for (int i = 0; i < 20; ++i) log += "line " + std::to_string(i) + "\r\n";
  HWND edit = GetDlgItem(dlg, 1006);
  SetWindowTextA(edit, log.c_str());
  LRESULT n = SendMessageA(edit, EM_GETLINECOUNT, 0, 0);
  LRESULT i = SendMessageA(edit, EM_LINEINDEX, static_cast<WPARAM>(n - 1), 0);
  SendMessageA(edit, EM_SETSEL, static_cast<WPARAM>(i), i);
  SendMessageA(edit, EM_SCROLLCARET, 0, 0);
  return TRUE;
}

TEST_F(ScreenTest, TallDialogIsFittedIntoAnEightyByTwentyFiveScreen) {
  RegisterTallDialog();
  DialogScript s;
  s.onInit = FillLogToTheCaretLine;
  std::string screen;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("tall");
    if (!dlg || !IsWindowVisible(dlg)) return;
    screen = win32::headless::Screen(80, 25);
    EndDialog(dlg, 1);
  });
  RunDialog(kDlg, s);
  // All of it on screen: caption, both buttons, the frame's bottom edge in the last row.
  EXPECT_NE(screen.find(" tall "), std::string::npos) << screen;
  EXPECT_NE(screen.find("[ run ]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[ bottom ]"), std::string::npos) << screen;
  std::vector<std::string> rows;
  for (size_t from = 0, nl; (nl = screen.find('\n', from)) != std::string::npos; from = nl + 1)
    rows.push_back(screen.substr(from, nl - from));
  ASSERT_EQ(rows.size(), 25u) << screen;
  EXPECT_NE(rows[24].find("+--"), std::string::npos) << screen;
  // The shorter log pane still ends with the caret line, the empty one after "line 19".
  EXPECT_NE(screen.find("line 19"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("line 9 "), std::string::npos) << screen;
  // Each control keeps rows of its own: the run button's row holds nothing of the log.
  for (const std::string &row : rows) {
    if (row.find("[ run ]") == std::string::npos) continue;
    EXPECT_EQ(row.find("line"), std::string::npos) << screen;
  }
}

TEST_F(ScreenTest, TallDialogOnAScreenTooSmallToFitItKeepsTheFocusInView) {
  RegisterTallDialog();
  DialogScript s;
  s.onInit = FillLogToTheCaretLine;
  std::string top, bottom;
  int step = 0;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("tall");
    if (!dlg || !IsWindowVisible(dlg)) return;
    if (step == 0) {
      top = win32::headless::Screen(80, 7);
      win32::headless::Key(VK_TAB);
      ++step;
    } else if (step == 1 && GetFocus() == GetDlgItem(dlg, 1009)) {
      bottom = win32::headless::Screen(80, 7);
      EndDialog(dlg, 1);
      ++step;
    }
  });
  RunDialog(kDlg, s);
  // Focus on "run": it is on screen, the bottom button is not.
  EXPECT_NE(top.find("[ run ]"), std::string::npos) << top;
  EXPECT_EQ(top.find("[ bottom ]"), std::string::npos) << top;
  // Focus on the bottom button: the view moved up to show it.
  EXPECT_NE(bottom.find("[ bottom ]"), std::string::npos) << bottom;
  EXPECT_EQ(bottom.find("[ run ]"), std::string::npos) << bottom;
}

}  // namespace
}  // namespace win32test
