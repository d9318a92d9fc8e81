// Edit and combo box behaviour the program relies on: line arithmetic over "\r\n", scrolling the
// caret into view, the single-line field's horizontal scroll, combo order and field text.
#include "win32_fixture.h"

namespace win32test {
namespace {

constexpr int kDlg = 700;
constexpr int kLog = 1006;     // 210x112 units with a border: 12 visible lines
constexpr int kReader = 1007;  // 40 units wide, no border: 10 visible cells
constexpr int kList = 1010;
constexpr int kInput = 1011;

class ControlsTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    RegisterTestDialog(
        kDlg, "controls",
        {Control("EDIT", kLog, "", 15, 74, 210, 112,
                 WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_WANTRETURN),
         Control("EDIT", kReader, "", 31, 30, 40, 15, WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL),
         Control("COMBOBOX", kList, "", 7, 21, 249, 75, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT),
         Control("EDIT", kInput, "", 100, 5, 40, 12, WS_TABSTOP | ES_AUTOHSCROLL)},
        0, 263, 226);
  }

  // Runs the dialog; `body` gets the dialog window once it is initialised and may run the
  // modal loop further through the hook; the dialog ends after `body`.
  void WithDialog(const std::function<void(HWND)> &body) {
    DialogScript s;
    s.onInit = [&](HWND dlg) -> BOOL {
      body(dlg);
      EndDialog(dlg, 1);
      return TRUE;
    };
    RunDialog(kDlg, s);
  }

  // The log routine of the self-test program: text, then caret to the last line's start.
  static void AppendLikeTheProgram(HWND log, std::string &all, const std::string &line) {
    all += line;
    SetWindowTextA(log, all.c_str());
    LRESULT n = SendMessageA(log, EM_GETLINECOUNT, 0, 0);
    LRESULT i = SendMessageA(log, EM_LINEINDEX, static_cast<WPARAM>(n - 1), 0);
    SendMessageA(log, EM_SETSEL, static_cast<WPARAM>(i), i);
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
  }
};

TEST_F(ControlsTest, LineArithmeticSplitsAtCarriageReturnLineFeedOnly) {
  struct Case {
    const char *text;
    int lines;
    std::vector<long> starts;  // EM_LINEINDEX of each line, then -1 past the end
  };
  const Case cases[] = {
      {"", 1, {0, -1}},
      {"abc", 1, {0, -1}},
      {"abc\r\n", 2, {0, 5, -1}},
      {"a\r\nbb\r\n\r\nccc", 4, {0, 3, 7, 9, -1}},
      {"one\ntwo\rthree", 1, {0, -1}},  // a lone LF or CR breaks no line
  };
  WithDialog([&](HWND dlg) {
    HWND log = GetDlgItem(dlg, kLog);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      SetWindowTextA(log, c.text);
      EXPECT_EQ(SendMessageA(log, EM_GETLINECOUNT, 0, 0), c.lines);
      for (size_t line = 0; line < c.starts.size(); ++line)
        EXPECT_EQ(SendMessageA(log, EM_LINEINDEX, line, 0), c.starts[line]) << "line " << line;
    }
    SetWindowTextA(log, "a\r\nbb\r\nccc");
    EXPECT_EQ(SendMessageA(log, EM_LINEFROMCHAR, 4, 0), 1);
    EXPECT_EQ(SendMessageA(log, EM_LINELENGTH, 8, 0), 3);
    SendMessageA(log, EM_SETSEL, 3, 3);
    EXPECT_EQ(SendMessageA(log, EM_LINEINDEX, static_cast<WPARAM>(-1), 0), 3);  // the caret's line
  });
}

TEST_F(ControlsTest, ScrollCaretShowsTheLastLineOfAGrowingLog) {
  WithDialog([&](HWND dlg) {
    HWND log = GetDlgItem(dlg, kLog);
    std::string all;
    // Each appended text ends with a line break, so the caret's line is the empty last one.
    struct Step {
      int appendLines;
      int firstVisible;
    };
    const Step steps[] = {{1, 0}, {10, 0}, {1, 1}, {5, 6}, {20, 26}};
    int total = 0;
    for (const Step &st : steps) {
      for (int i = 0; i < st.appendLines; ++i)
        AppendLikeTheProgram(log, all, "line " + std::to_string(total++) + "\r\n");
      EXPECT_EQ(win32::headless::FirstVisibleLine(log), st.firstVisible) << "after " << total << " lines";
    }
    // New text resets the view; a caret above the view scrolls it back up.
    SetWindowTextA(log, all.c_str());
    EXPECT_EQ(win32::headless::FirstVisibleLine(log), 0);
    SendMessageA(log, EM_SETSEL, static_cast<WPARAM>(all.size()), static_cast<LPARAM>(all.size()));
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
    EXPECT_EQ(win32::headless::FirstVisibleLine(log), total - 11);
    SendMessageA(log, EM_SETSEL, 0, 0);
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
    EXPECT_EQ(win32::headless::FirstVisibleLine(log), 0);
  });
}

TEST_F(ControlsTest, LongLinesWrapAtThePaneWidthAndCountAsDisplayLines) {
  // The log pane is 50 cells wide inside its border.
  const std::string sentence =
      A("ICカードからレスポンスがありません。ICカードが裏返しか、ICカードが壊れている可能性があります。");
  const std::string firstHalf = A("ICカードからレスポンスがありません。ICカードが裏返");
  struct Case {
    const char *name;
    std::string text;
    std::vector<long> starts;  // EM_LINEINDEX of each display line; the count is their number
  };
  const Case cases[] = {
      {"exactly the width", std::string(50, 'a'), {0}},
      {"no blank: between characters", std::string(60, 'a'), {0, 50}},
      {"after the last blank that fits",
       [] {
         std::string t;
         for (int i = 0; i < 6; ++i) t += "abcdefgh ";
         return t;
       }(),
       {0, 45}},
      {"Japanese: between characters",
       [] {
         std::string t;
         for (int i = 0; i < 30; ++i) t += A("あ");
         return t;
       }(),
       {0, 50}},
      {"a log line and the empty line after it",
       sentence + "\r\n",
       {0, static_cast<long>(firstHalf.size()), static_cast<long>(sentence.size() + 2)}},
      {"each line on its own", "ab\r\n" + std::string(51, 'c'), {0, 4, 54}},
  };
  WithDialog([&](HWND dlg) {
    HWND log = GetDlgItem(dlg, kLog);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SetWindowTextA(log, c.text.c_str());
      ASSERT_EQ(SendMessageA(log, EM_GETLINECOUNT, 0, 0), static_cast<LRESULT>(c.starts.size()));
      for (size_t line = 0; line < c.starts.size(); ++line)
        EXPECT_EQ(SendMessageA(log, EM_LINEINDEX, line, 0), c.starts[line]) << "line " << line;
      EXPECT_EQ(SendMessageA(log, EM_LINEINDEX, c.starts.size(), 0), -1);
    }
    // A wrap point belongs to the line it starts; lengths are those of display lines.
    SetWindowTextA(log, (sentence + "\r\n").c_str());
    EXPECT_EQ(SendMessageA(log, EM_LINEFROMCHAR, firstHalf.size() - 1, 0), 0);
    EXPECT_EQ(SendMessageA(log, EM_LINEFROMCHAR, firstHalf.size(), 0), 1);
    EXPECT_EQ(SendMessageA(log, EM_LINELENGTH, 0, 0), static_cast<LRESULT>(firstHalf.size()));
    // The picture shows the whole sentence, its second half on a line of its own.
    ShowWindow(dlg, SW_SHOW);
    std::string screen = win32::headless::Screen();
    EXPECT_NE(screen.find("ICカードからレスポンスがありません。ICカードが裏返"), std::string::npos) << screen;
    EXPECT_NE(screen.find("しか、ICカードが壊れている可能性があります。"), std::string::npos) << screen;
    // The program's way to the last line counts display lines: eleven two-line entries and the
    // empty caret line are 23 lines, of which the last 12 are in view.
    std::string all;
    for (int i = 0; i < 11; ++i) AppendLikeTheProgram(log, all, sentence + "\r\n");
    EXPECT_EQ(SendMessageA(log, EM_GETLINECOUNT, 0, 0), 23);
    EXPECT_EQ(win32::headless::FirstVisibleLine(log), 11);
  });
}

TEST_F(ControlsTest, ReadOnlyFieldIgnoresTypingAndScrollsToItsCaret) {
  std::string name = A("Vornake RW-100 リーダライタ 0");  // longer than the 10 cells shown
  int step = 0;
  DialogScript s;
  s.onInit = [&](HWND dlg) -> BOOL {
    SetDlgItemTextA(dlg, kReader, name.c_str());
    return TRUE;
  };
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("controls");
    HWND reader = GetDlgItem(dlg, kReader);
    if (step == 0 && win32::headless::Type(reader, "typed", false))
      ++step;
    else if (step == 1 && GetFocus() == reader) {
      EXPECT_EQ(win32::headless::Text(reader), name);  // read-only: unchanged
      EXPECT_EQ(win32::headless::FirstVisibleLine(reader), 0);
      win32::headless::Key(VK_END);
      ++step;
    } else if (step == 2 && SendMessageA(reader, EM_GETSEL, 0, 0) == MAKELRESULT(name.size(), name.size())) {
      // The view moved right so that the caret at the end is shown; never mid-character.
      size_t first = static_cast<size_t>(win32::headless::FirstVisibleLine(reader));
      EXPECT_GT(first, 0u);
      EXPECT_EQ(win32::CharStartAtOrBefore(name, first), first);
      EXPECT_LT(win32::TextCells(std::string_view(name).substr(first)), 10);
      EndDialog(dlg, 1);
      ++step;
    }
  });
  RunDialog(kDlg, s);
  EXPECT_EQ(step, 3);
}

TEST_F(ControlsTest, TypingKeepsDoubleByteCharactersWhole) {
  int step = 0;
  DialogScript s;
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("controls");
    HWND input = GetDlgItem(dlg, kInput);
    if (step == 0 && win32::headless::Type(input, A("ＡＢ") + "c"))
      ++step;
    else if (step == 1 && win32::headless::Text(input) == A("ＡＢ") + "c") {
      win32::headless::Key(VK_BACK);  // removes "c"
      win32::headless::Key(VK_BACK);  // removes "Ｂ", both bytes
      ++step;
    } else if (step == 2 && win32::headless::Text(input) == A("Ａ")) {
      EndDialog(dlg, 1);
      ++step;
    }
  });
  RunDialog(kDlg, s);
  EXPECT_EQ(step, 3);
}

// Keys and characters as a writable multi-line want-return edit takes them: text and caret after.
TEST_F(ControlsTest, MultiLineEditKeysAndCharacters) {
  struct Input {
    UINT message;  // WM_CHAR or WM_KEYDOWN
    WPARAM value;
  };
  struct Case {
    const char *what;
    const char *text;
    size_t caret;
    std::vector<Input> input;
    const char *after;
    size_t caretAfter;
  };
  const Case cases[] = {
      {"Enter types a line break", "ab", 1, {{WM_CHAR, '\r'}}, "a\r\nb", 3},
      {"backspace at a line's start removes the whole line break", "ab\r\ncd", 4, {{WM_CHAR, 0x08}}, "abcd", 2},
      {"backspace within a line removes one character", "ab\r\ncd", 5, {{WM_CHAR, 0x08}}, "ab\r\nd", 4},
      {"Down from a long line stops at the end of a shorter one",
       "abcdef\r\nab\r\nabcd",
       5,
       {{WM_KEYDOWN, VK_DOWN}},
       "abcdef\r\nab\r\nabcd",
       10},
      {"Up from a long line stops at the end of a shorter one",
       "ab\r\nabcdef",
       10,
       {{WM_KEYDOWN, VK_UP}},
       "ab\r\nabcdef",
       2},
      {"Down to a longer line keeps the column", "ab\r\nabcdef", 1, {{WM_KEYDOWN, VK_DOWN}}, "ab\r\nabcdef", 5},
      {"Up on the first line stays", "abc\r\nd", 2, {{WM_KEYDOWN, VK_UP}}, "abc\r\nd", 2},
      {"a lead byte and a trail byte make one character", "", 0, {{WM_CHAR, 0x82}, {WM_CHAR, 0xA0}}, "\x82\xA0", 2},
      {"a lead byte then a byte below 0x40 is no pair: the byte alone is typed",
       "",
       0,
       {{WM_CHAR, 0x82}, {WM_CHAR, '1'}},
       "1",
       1},
      {"a lead byte then backspace: the backspace still deletes", "x", 1, {{WM_CHAR, 0x82}, {WM_CHAR, 0x08}}, "", 0},
  };
  WithDialog([&](HWND dlg) {
    HWND edit = GetDlgItem(dlg, kLog);
    SendMessageA(edit, EM_SETREADONLY, FALSE, 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SetWindowTextA(edit, c.text);
      SendMessageA(edit, EM_SETSEL, c.caret, static_cast<LPARAM>(c.caret));
      for (const Input &in : c.input) SendMessageA(edit, in.message, in.value, 1);
      EXPECT_EQ(win32::headless::Text(edit), c.after);
      DWORD start = 0, end = 0;
      SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
      EXPECT_EQ(start, c.caretAfter);
      EXPECT_EQ(end, c.caretAfter);
    }
  });
}

TEST_F(ControlsTest, ComboKeepsInsertionOrderAndShowsTheSelectionInItsField) {
  WithDialog([&](HWND dlg) {
    HWND list = GetDlgItem(dlg, kList);
    EXPECT_EQ(SendMessageA(list, CB_RESETCONTENT, 0, 0), CB_OKAY);
    const char *names[] = {"Zeta Reader 0", "Alpha Reader 1", "Mid Reader 2"};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(SendMessageA(list, CB_INSERTSTRING, i, reinterpret_cast<LPARAM>(names[i])), i);
    EXPECT_EQ(win32::headless::ComboItems(list), (std::vector<std::string>{names[0], names[1], names[2]}));
    EXPECT_EQ(win32::headless::Text(list), "");  // nothing selected yet
    EXPECT_EQ(SendMessageA(list, CB_SETITEMDATA, 0, 0), CB_OKAY);
    EXPECT_EQ(SendMessageA(list, CB_SETCURSEL, 0, 0), 0);
    char field[100] = {};
    EXPECT_EQ(GetWindowTextA(list, field, sizeof field), 13);
    EXPECT_STREQ(field, names[0]);
    // Bad indexes are refused and change nothing.
    EXPECT_EQ(SendMessageA(list, CB_INSERTSTRING, 9, reinterpret_cast<LPARAM>("x")), CB_ERR);
    EXPECT_EQ(SendMessageA(list, CB_SETITEMDATA, 3, 7), CB_ERR);
    EXPECT_EQ(SendMessageA(list, CB_GETITEMDATA, 3, 0), CB_ERR);
    EXPECT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessageA(list, CB_RESETCONTENT, 0, 0), CB_OKAY);
    EXPECT_EQ(win32::headless::Text(list), "");
    EXPECT_EQ(SendMessageA(list, CB_SETCURSEL, 0, 0), CB_ERR);
    // CB_ADDSTRING alone sorts under CBS_SORT.
    for (const char *n : {"b", "C", "a"}) SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(n));
    EXPECT_EQ(win32::headless::ComboItems(list), (std::vector<std::string>{"a", "b", "C"}));
  });
}

// Inserting and deleting items keeps the selection on its item, as the platform's list does,
// in the closed box and in the open list (whose Enter then chooses that same item); deleting
// the selected item leaves none selected and the field as it was.
TEST_F(ControlsTest, ComboSelectionStaysOnItsItemThroughInsertAndDelete) {
  WithDialog([&](HWND dlg) {
    HWND list = GetDlgItem(dlg, kList);
    auto ptr = [](const char *s) { return reinterpret_cast<LPARAM>(s); };
    const struct {
      const char *what;
      UINT msg;
      int index;
      LRESULT result;
      LRESULT selection;  // of "c" afterwards
      std::vector<std::string> items;
    } rows[] = {
        {"insert at the selected index", CB_INSERTSTRING, 2, 2, 3, {"a", "b", "x", "c", "d"}},
        {"insert before the selection", CB_INSERTSTRING, 0, 0, 3, {"x", "a", "b", "c", "d"}},
        {"insert after the selection", CB_INSERTSTRING, 3, 3, 2, {"a", "b", "c", "x", "d"}},
        {"insert at the end", CB_INSERTSTRING, -1, 4, 2, {"a", "b", "c", "d", "x"}},
        {"delete before the selection", CB_DELETESTRING, 1, 3, 1, {"a", "c", "d"}},
        {"delete the first item", CB_DELETESTRING, 0, 3, 1, {"b", "c", "d"}},
        {"delete after the selection", CB_DELETESTRING, 3, 3, 2, {"a", "b", "c"}},
        {"delete the selection", CB_DELETESTRING, 2, 3, CB_ERR, {"a", "b", "d"}},
        {"delete past the end", CB_DELETESTRING, 4, CB_ERR, 2, {"a", "b", "c", "d"}},
    };
    for (const auto &row : rows) {
      for (bool open : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + (open ? ", list open" : ""));
        SendMessageA(list, CB_RESETCONTENT, 0, 0);
        for (const char *n : {"a", "b", "c", "d"}) SendMessageA(list, CB_INSERTSTRING, static_cast<WPARAM>(-1), ptr(n));
        SendMessageA(list, CB_SETCURSEL, 2, 0);
        SendMessageA(list, CB_SHOWDROPDOWN, open, 0);
        EXPECT_EQ(SendMessageA(list, row.msg, static_cast<WPARAM>(row.index), ptr("x")), row.result);
        EXPECT_EQ(win32::headless::ComboItems(list), row.items);
        if (open) SendMessageA(list, WM_KEYDOWN, VK_RETURN, 0);
        EXPECT_FALSE(SendMessageA(list, CB_GETDROPPEDSTATE, 0, 0));
        EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), row.selection);
        EXPECT_EQ(win32::headless::Text(list), "c");
      }
    }
  });
}

// The keyboard in the box: arrows walk the open list and stop at its ends, Enter chooses the
// item walked to (or set by the program meanwhile), Escape keeps the selection; in the closed
// box the arrows choose at once.
TEST_F(ControlsTest, ComboKeyboardWalkStopsAtTheEndsOfTheList) {
  struct Message {
    UINT msg;
    WPARAM wParam;
  };
  auto keys = [](std::initializer_list<WPARAM> vks) {
    std::vector<Message> out;
    for (WPARAM vk : vks) out.push_back({WM_KEYDOWN, vk});
    return out;
  };
  const struct {
    const char *what;
    int selection;  // before the messages
    std::vector<Message> messages;
    LRESULT chosen;
  } rows[] = {
      {"Down past the last item, Enter", 2, keys({VK_F4, VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}), 3},
      {"Up past the first item, Enter", 1, keys({VK_F4, VK_UP, VK_UP, VK_UP, VK_RETURN}), 0},
      {"Down with nothing selected, Enter", -1, keys({VK_F4, VK_DOWN, VK_RETURN}), 0},
      {"Up with nothing selected, Enter", -1, keys({VK_F4, VK_UP, VK_RETURN}), 0},
      {"Down, Escape", 1, keys({VK_F4, VK_DOWN, VK_ESCAPE}), 1},
      {"Down, F4 closes without choosing", 1, keys({VK_F4, VK_DOWN, VK_F4}), 1},
      {"Enter at once", 2, keys({VK_F4, VK_RETURN}), 2},
      {"CB_SETCURSEL in the open list, Enter", 1, {{WM_KEYDOWN, VK_F4}, {CB_SETCURSEL, 3}, {WM_KEYDOWN, VK_RETURN}}, 3},
      {"CB_SETCURSEL in the open list, Up, Enter",
       3,
       {{WM_KEYDOWN, VK_F4}, {CB_SETCURSEL, 0}, {WM_KEYDOWN, VK_UP}, {WM_KEYDOWN, VK_RETURN}},
       0},
      {"Down past the last item of the closed box", 2, keys({VK_DOWN, VK_DOWN, VK_DOWN}), 3},
      {"Up past the first item of the closed box", 1, keys({VK_UP, VK_UP}), 0},
  };
  WithDialog([&](HWND dlg) {
    HWND list = GetDlgItem(dlg, kList);
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      SendMessageA(list, CB_RESETCONTENT, 0, 0);
      for (const char *n : {"a", "b", "c", "d"})
        SendMessageA(list, CB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(n));
      SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(row.selection), 0);
      for (const Message &m : row.messages) SendMessageA(list, m.msg, m.wParam, 0);
      EXPECT_FALSE(SendMessageA(list, CB_GETDROPPEDSTATE, 0, 0));
      EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), row.chosen);
      EXPECT_EQ(win32::headless::Text(list), std::string(1, static_cast<char>('a' + row.chosen)));
    }
  });
}

TEST_F(ControlsTest, ComboFieldTakesTypedTextAndListChoices) {
  int step = 0;
  DialogScript s;
  s.onInit = [](HWND dlg) -> BOOL {
    HWND list = GetDlgItem(dlg, kList);
    for (const char *n : {"r0", "r1", "r2"})
      SendMessageA(list, CB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(n));
    SendMessageA(list, CB_SETCURSEL, 0, 0);
    return TRUE;
  };
  std::string typedName = A("手入力リーダ");
  win32::headless::SetInputHook([&] {
    HWND dlg = win32::headless::FindWindowByCaption("controls");
    HWND list = GetDlgItem(dlg, kList);
    switch (step) {
      case 0:  // typing replaces the field; the list is untouched
        if (win32::headless::Type(list, typedName)) ++step;
        break;
      case 1:
        if (win32::headless::Text(list) != typedName) break;
        EXPECT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 3);
        EXPECT_TRUE(win32::headless::Click(list));  // the drop-down button opens the list
        ++step;
        break;
      case 2:
        if (!SendMessageA(list, CB_GETDROPPEDSTATE, 0, 0)) break;
        EXPECT_TRUE(win32::headless::ClickListItem(list, 2));
        ++step;
        break;
      case 3:
        if (SendMessageA(list, CB_GETDROPPEDSTATE, 0, 0)) break;
        EXPECT_EQ(win32::headless::Text(list), "r2");
        EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), 2);
        win32::headless::Key(VK_F4);  // the keyboard way: open, up, Enter
        win32::headless::Key(VK_UP);
        win32::headless::Key(VK_RETURN);
        ++step;
        break;
      case 4:
        if (win32::headless::Text(list) != "r1") break;
        EXPECT_FALSE(SendMessageA(list, CB_GETDROPPEDSTATE, 0, 0));
        EXPECT_TRUE(IsWindowVisible(dlg));  // Enter in the open list chose; it did not end the dialog
        win32::headless::Type(list, "");    // cleared field
        ++step;
        break;
      case 5:
        if (!win32::headless::Text(list).empty()) break;
        EndDialog(dlg, 1);
        ++step;
        break;
    }
  });
  RunDialog(kDlg, s);
  EXPECT_EQ(step, 6);
  EXPECT_TRUE(s.commands.empty());
}

}  // namespace
}  // namespace win32test
