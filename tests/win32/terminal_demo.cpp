// A small program showing one dialog on the terminal front, for the tmux-driven test. It writes
// what the dialog ended with into the file named by its argument.
#include <fstream>
#include <string>

#include "win32_front.h"
#include "win32_resources.h"
#include "win32_text.h"
#include "windows.h"

namespace {

// Ids of the demo's template and of the name edit and drop-down list, as DemoProc and main both
// use them.
constexpr int kDialog = 300;
constexpr int kName = 1011;
constexpr int kList = 1012;

// main sets this before the dialog runs; DemoProc writes the result file there.
const char *g_resultPath = nullptr;

// Reads at most 255 bytes of CP932 control text and converts them to UTF-8, so the result file can
// be compared with UTF-8 strings.
std::string TextOf(HWND dlg, int id) {
  char buffer[256] = {};
  GetDlgItemTextA(dlg, id, buffer, sizeof buffer);
  return win32::AnsiToUtf8(buffer);
}

INT_PTR CALLBACK DemoProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    HWND list = GetDlgItem(dlg, kList);
    for (const char *item : {"リーダ 0", "リーダ 1", "リーダ 2"}) {
      std::string ansi = win32::Utf8ToAnsi(item);
      // An index of -1 appends, so the three readers keep their order and the first one gets
      // selection 0.
      SendMessageA(list, CB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(ansi.c_str()));
    }
    SendMessageA(list, CB_SETCURSEL, 0, 0);
    return TRUE;
  }
  // Only button clicks on OK or Cancel end the dialog. The front reports Enter and Esc as such
  // clicks.
  if (msg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return FALSE;
  int id = LOWORD(wParam);
  if (id != IDOK && id != IDCANCEL) return FALSE;
  // The file is created or truncated and written before EndDialog, so it exists as soon as the
  // dialog ends.
  std::ofstream out(g_resultPath);
  if (id == IDOK) {
    out << "ok name=" << TextOf(dlg, kName) << " list=" << TextOf(dlg, kList) << "\n";
  } else {
    out << "cancel\n";
  }
  EndDialog(dlg, id);
  return TRUE;
}

}  // namespace

int main(int argc, char **argv) {
  // With no result path the demo exits with 2. It exits with 0 after OK and 1 otherwise.
  if (argc < 2) return 2;
  g_resultPath = argv[1];
  auto A = [](const char *utf8) { return win32::Utf8ToAnsi(utf8); };
  win32::DialogTemplate t;
  t.id = kDialog;
  t.cx = 240;
  t.cy = 96;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.caption = A("端末テスト");
  t.controls = {
      {"STATIC", -1, A("名前："), 8, 8, 40, 8, SS_LEFT, 0},
      {"EDIT", kName, "", 52, 8, 120, 12, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0},
      {"COMBOBOX", kList, "", 8, 32, 160, 48, WS_TABSTOP | CBS_DROPDOWN, 0},
      {"BUTTON", IDOK, A("ＯＫ"), 176, 8, 56, 14, WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
      {"BUTTON", IDCANCEL, A("キャンセル"), 176, 28, 56, 14, WS_TABSTOP, 0},
  };
  win32::RegisterDialog(t);
  INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kDialog), nullptr, DemoProc, 0);
  // The front is shut down after the modal loop returns and before the process exits.
  win32::CurrentFront().Shutdown();
  return r == IDOK ? 0 : 1;
}
