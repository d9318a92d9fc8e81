// Push buttons, group boxes and static text.
#include "wnd_internal.h"

namespace win32::detail {
namespace {

// BN_CLICKED goes to the parent only while the button is enabled; mouse, space key and BM_CLICK
// all come through here.
void Click(HWND hwnd) {
  if (!IsWindowEnabled(hwnd)) return;
  Notify(hwnd, BN_CLICKED);
}

// A repaint is requested only when the pushed state actually changes.
void SetPushed(HWND hwnd, bool pushed) {
  if (Window *w = Find(hwnd); w && w->pushed != pushed) {
    w->pushed = pushed;
    w->needsPaint = true;
    Changed();
  }
}

}  // namespace

// Group boxes behave as static controls: they swallow mouse clicks and leave everything else to
// the default procedure.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(hwnd);
  if (!w) return 0;
  if (w->kind == Kind::kGroupBox) {
    if (msg == WM_GETDLGCODE) return DLGC_STATIC;
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP) return 0;
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  switch (msg) {
    case WM_GETDLGCODE:
      // The default-push style decides which push-button code the dialog manager sees.
      return DLGC_BUTTON | (((w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
    case WM_LBUTTONDOWN:
      if (!IsWindowEnabled(hwnd)) return 0;
      SetFocus(hwnd);
      SetPushed(hwnd, true);
      return 0;
    // Release clicks only while the button is still pushed, so losing focus between press and
    // release cancels the click.
    case WM_LBUTTONUP:
      if (w->pushed) {
        SetPushed(hwnd, false);
        Click(hwnd);
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE) SetPushed(hwnd, true);
      return 0;
    case WM_KEYUP:
      if (wParam == VK_SPACE && w->pushed) {
        SetPushed(hwnd, false);
        Click(hwnd);
      }
      return 0;
    case WM_KILLFOCUS: SetPushed(hwnd, false); return 0;
    case WM_CHAR: return 0;
    case BM_CLICK: Click(hwnd); return 0;
    case BM_SETSTYLE:
      // Only the low word is replaced, so the high-word window styles stay.
      w->style = (w->style & 0xFFFF0000u) | static_cast<DWORD>(LOWORD(wParam));
      w->needsPaint = true;
      Changed();
      return 0;
    case BM_GETSTATE: return (w->pushed ? BST_PUSHED : 0) | (GetFocus() == hwnd ? BST_FOCUS : 0);
    case BM_SETSTATE: SetPushed(hwnd, wParam != 0); return 0;
    // Push buttons always report unchecked.
    case BM_GETCHECK: return BST_UNCHECKED;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

// Static text reports DLGC_STATIC and swallows mouse clicks.
LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: return 0;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace win32::detail
