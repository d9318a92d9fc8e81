// Default message processing, for plain windows and for dialogs.
#include <algorithm>
#include <cstring>

#include "win32_text.h"
#include "wnd_internal.h"

namespace win32::detail {
namespace {

// Copies the text into a caller's buffer of `size` bytes without splitting a character.
LRESULT CopyText(const std::string &text, WPARAM size, LPARAM buffer) {
  // The result is the number of bytes copied, without the terminator. With no buffer or a size of
  // 0, nothing is written and the result is 0.
  char *out = reinterpret_cast<char *>(buffer);
  if (!out || size == 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  // Backs the cut point up to a character start. "hello" into 4 bytes gives "hel" and 3; a
  // multi-byte character that does not fit whole is left out.
  n = CharStartAtOrBefore(text, n);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

// The first push button in child order whose type is BS_DEFPUSHBUTTON, or null when there is none.
HWND DefaultButton(const Window &dlg) {
  for (HWND c : dlg.children) {
    Window *k = Find(c);
    if (k && k->kind == Kind::kPushButton && (k->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) return c;
  }
  return nullptr;
}

// Sets `handled` to false for any other message, so DefWindowProcA goes on to its generic
// handling.
LRESULT DialogDefaults(HWND hwnd, Window &w, UINT msg, WPARAM wParam, LPARAM lParam, bool &handled) {
  handled = true;
  switch (msg) {
    case WM_CLOSE: {
      // The close box acts as the cancel button, unless that button is there and disabled.
      HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      if (cancel && !IsWindowEnabled(cancel)) return 0;
      // When no cancel button exists, the WM_COMMAND for IDCANCEL still goes out, with a null
      // control handle.
      SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      HWND def = DefaultButton(w);
      Window *d = Find(def);
      // Packs the id in the low word with DC_HASDEFID in the high word. It returns 0 when no
      // button is the default.
      return d ? MAKELRESULT(static_cast<WORD>(d->id), DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
      for (HWND c : w.children) {
        Window *k = Find(c);
        if (!k || k->kind != Kind::kPushButton) continue;
        // Each push button is made default or plain by whether its id matches. An id with no
        // button leaves no default at all.
        DWORD type = (k->id == static_cast<int>(wParam)) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        k->style = (k->style & ~static_cast<DWORD>(BS_TYPEMASK)) | type;
        k->needsPaint = true;
      }
      Changed();
      return TRUE;
    }
    case WM_NEXTDLGCTL: {
      // A nonzero low word of lParam means wParam is the control itself. Otherwise a nonzero
      // wParam means the previous tab stop.
      HWND target =
          LOWORD(lParam) ? reinterpret_cast<HWND>(wParam) : GetNextDlgTabItem(hwnd, GetFocus(), wParam ? TRUE : FALSE);
      if (target) {
        SetFocus(target);
        // Controls that report DLGC_HASSETSEL get their whole text selected, the same as on Tab.
        if (SendMessageA(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(target, EM_SETSEL, 0, -1);
      }
      return 0;
    }
    default: handled = false; return 0;
  }
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(hWnd);
  if (!w) return 0;
  // Dialogs try the dialog defaults first. Whatever those leave unhandled falls through to the
  // cases below, so WM_CLOSE on a dialog never reaches DestroyWindow.
  if (w->dialog) {
    bool handled = false;
    LRESULT r = DialogDefaults(hWnd, *w, Msg, wParam, lParam, handled);
    if (handled) return r;
  }
  switch (Msg) {
    case WM_SETTEXT: {
      const char *text = reinterpret_cast<const char *>(lParam);
      w->text = text ? text : "";
      w->needsPaint = true;
      Changed();
      return TRUE;
    }
    case WM_GETTEXT: return CopyText(w->text, wParam, lParam);
    // This counts the bytes of the whole text, which can exceed what WM_GETTEXT copies into a
    // short buffer.
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Pairing BeginPaint with EndPaint is all the painting done by default.
      BeginPaint(hWnd, &ps);
      EndPaint(hWnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
    // Returning 1 reports the background as erased.
    case WM_ICONERASEBKGND: return 1;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are masked off before comparing.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageA(hWnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); break;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); break;
        default: break;
      }
      return 0;
    case WM_SETICON: {
      HICON icon = reinterpret_cast<HICON>(lParam);
      // Any wParam other than ICON_BIG sets the small icon. The result is the icon that was
      // replaced.
      HICON &slot = (wParam == ICON_BIG) ? w->bigIcon : w->smallIcon;
      HICON old = slot;
      slot = icon;
      Changed();
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->bigIcon : w->smallIcon);
    case WM_SETFONT: w->font = reinterpret_cast<HFONT>(wParam); return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(w->font);
    // Dragging uses the big icon.
    case WM_QUERYDRAGICON: return reinterpret_cast<LRESULT>(w->bigIcon);
    default: return 0;
  }
}

}  // extern "C"
