/*
 * Runs registered dialog templates under one procedure that hands each message to the handlers of
 * a DialogScript. RunDialog passes the script's address as the dialog parameter, and ScriptProc
 * stores it at WM_INITDIALOG and reads it back for every later message.
 */
#include "win32_fixture.h"

namespace win32test {

// Messages before WM_INITDIALOG find no script and return FALSE.
INT_PTR CALLBACK ScriptProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
  auto *script = reinterpret_cast<DialogScript *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (!script) return FALSE;
  switch (msg) {
    case WM_INITDIALOG: return script->onInit ? script->onInit(hwnd) : TRUE;
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) script->commands.push_back(LOWORD(wParam));
      if (script->onCommand) script->onCommand(hwnd, LOWORD(wParam), HIWORD(wParam));
      // WM_COMMAND always counts as handled, whether or not onCommand is set.
      return TRUE;
    default: return script->onOther && script->onOther(hwnd, msg, wParam, lParam) ? TRUE : FALSE;
  }
}

// The script is used through its address, so it must outlive the modal run.
INT_PTR RunDialog(int id, DialogScript &script, HWND owner) {
  return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), owner, ScriptProc,
                         reinterpret_cast<LPARAM>(&script));
}

win32::DialogControl Control(const char *cls, int id, const std::string &text, int x, int y, int cx, int cy,
                             DWORD style) {
  return win32::DialogControl{cls, id, text, x, y, cx, cy, style, 0};
}

void RegisterTestDialog(int id, const std::string &caption, std::vector<win32::DialogControl> controls,
                        DWORD extraStyle, int cx, int cy) {
  win32::DialogTemplate t;
  t.id = id;
  t.cx = cx;
  t.cy = cy;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | extraStyle;
  t.caption = caption;
  // Every test dialog gets this font, given in CP932 bytes.
  t.fontName = A("ＭＳ ゴシック");
  t.controls = std::move(controls);
  win32::RegisterDialog(std::move(t));
}

}  // namespace win32test
