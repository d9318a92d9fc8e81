// The dialog manager: dialogs from templates, the modal loop, dialog keyboard handling.
#include <algorithm>
#include <cctype>

#include "win32_front.h"
#include "wnd_internal.h"

namespace win32::detail {
namespace {

// Upper-cases byte by byte through unsigned char, so class names in templates match in any case.
std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Button styles other than group box and the two push types all become kCheckBox. Class names not
// listed become kOther and get DefWindowProcA.
Kind KindOf(const std::string &cls, DWORD style) {
  if (cls == "BUTTON") {
    DWORD t = style & BS_TYPEMASK;
    if (t == BS_GROUPBOX) return Kind::kGroupBox;
    if (t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON) return Kind::kPushButton;
    return Kind::kCheckBox;
  }
  if (cls == "EDIT") return Kind::kEdit;
  if (cls == "STATIC") return Kind::kStatic;
  if (cls == "COMBOBOX") return Kind::kCombo;
  return Kind::kOther;
}

WNDPROC ProcOf(Kind k) {
  switch (k) {
    case Kind::kPushButton:
    case Kind::kGroupBox:
    case Kind::kCheckBox: return ButtonProc;
    case Kind::kEdit: return EditProc;
    case Kind::kStatic: return StaticProc;
    case Kind::kCombo: return ComboProc;
    case Kind::kDialog: return DialogProc;
    default: return DefWindowProcA;
  }
}

// Messages whose dialog-procedure result is the message result itself.
bool ReturnsDirectly(UINT msg) {
  // For every other message, a nonzero result from the dialog procedure means only "handled", and
  // the real result is taken from dialog->msgResult.
  return msg == WM_INITDIALOG || msg == WM_QUERYDRAGICON || msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORDLG ||
         msg == WM_CTLCOLORSTATIC;
}

bool IsPushButton(HWND hwnd) {
  Window *w = Find(hwnd);
  return w && w->kind == Kind::kPushButton;
}

}  // namespace

// Builds the dialog and all its controls from the template. The dialog is neither shown nor sent
// WM_INITDIALOG here; RunModalDialog does both. WS_CHILD and WS_VISIBLE are cleared so the dialog
// starts as a hidden top-level window owned by the owner's top-level window.
HWND CreateDialogWindow(const win32::DialogTemplate &t, HWND owner, DLGPROC proc) {
  auto dlg = std::make_unique<Window>();
  dlg->className = "#32770";
  dlg->kind = Kind::kDialog;
  dlg->style = t.style & ~static_cast<DWORD>(WS_VISIBLE | WS_CHILD);
  dlg->exStyle = t.exStyle;
  dlg->text = t.caption;
  dlg->owner = TopLevelOf(owner);
  dlg->proc = DialogProc;
  dlg->dialog.emplace();
  dlg->dialog->proc = proc;
  dlg->fontName = t.fontName;
  dlg->fontPoints = t.pointSize;
  // Client size from dialog units; the window is centred on the screen, on the cell grid.
  int cw = t.cx * kPxPerDluX;
  int ch = t.cy * kPxPerDluY;
  int ww = cw + 2 * kFrameX;
  int wh = ch + 2 * kFrameY;
  // Centres the dialog and rounds the corner down to a whole cell. A spare width of 250 with
  // kCellW 8 gives 125, then 120. A dialog larger than the screen is placed at 0.
  int x = std::max(0, (kScreenW - ww) / 2 / kCellW * kCellW);
  int y = std::max(0, (kScreenH - wh) / 2 / kCellH * kCellH);
  dlg->rect = RECT{x, y, x + ww, y + wh};
  HWND hdlg = NewWindow(std::move(dlg));
  for (const auto &c : t.controls) {
    auto w = std::make_unique<Window>();
    w->className = Upper(c.className);
    // Every control is a visible child, whatever the template says.
    w->style = (c.style | WS_CHILD | WS_VISIBLE);
    w->exStyle = c.exStyle;
    w->kind = KindOf(w->className, w->style);
    w->id = c.id;
    w->text = c.text;
    w->parent = hdlg;
    w->proc = ProcOf(w->kind);
    // Control rectangles use the same per-DLU factors as the dialog's size, so the template's
    // layout scales as a whole.
    w->rect = RECT{c.x * kPxPerDluX, c.y * kPxPerDluY, (c.x + c.cx) * kPxPerDluX, (c.y + c.cy) * kPxPerDluY};
    // Single-line edits get a limit of 30000. Multi-line edits keep EditState's own default.
    if (w->kind == Kind::kEdit && !(w->style & ES_MULTILINE)) w->edit.limit = 30000;
    // Combo fields start empty whatever text the template gives them.
    if (w->kind == Kind::kCombo) w->text.clear();
    NewWindow(std::move(w));
  }
  return hdlg;
}

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(hwnd);
  if (!w || !w->dialog) return DefWindowProcA(hwnd, msg, wParam, lParam);
  DLGPROC proc = w->dialog->proc;
  if (proc) {
    // The dialog procedure may destroy the dialog, so the window is looked up again before reading
    // its state.
    INT_PTR r = proc(hwnd, msg, wParam, lParam);
    w = Find(hwnd);
    if (!w) return 0;
    if (r) return ReturnsDirectly(msg) ? r : w->dialog->msgResult;
    // A zero result from WM_INITDIALOG is returned as FALSE with no default processing. Any other
    // zero result falls through to DefWindowProcA, and so to DialogDefaults.
    if (msg == WM_INITDIALOG) return FALSE;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

INT_PTR WINAPI DialogBoxParamA(HINSTANCE /*hInstance*/, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
  // Only integer template ids are looked up. Named templates and unknown ids fail with -1 and
  // ERROR_RESOURCE_NAME_NOT_FOUND.
  if (!IS_INTRESOURCE(lpTemplateName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  const win32::DialogTemplate *t =
      win32::FindDialogTemplate(static_cast<int>(reinterpret_cast<ULONG_PTR>(lpTemplateName)));
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  return RunModalDialog(*t, hWndParent, lpDialogFunc, dwInitParam);
}

}  // extern "C"

namespace win32::detail {

// Runs a dialog in this order: create, disable the owner, WM_SETFONT, WM_INITDIALOG, focus, show,
// then loop until EndDialog. Afterwards it re-enables the owner, hides and destroys the dialog,
// and reactivates the owner. The result is EndDialog's value, or -1 when the dialog was never
// ended or the loop stopped on a quit or error.
INT_PTR RunModalDialog(const win32::DialogTemplate &t, HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  HWND owner = TopLevelOf(hWndParent);
  HWND dlg = CreateDialogWindow(t, owner, lpDialogFunc);
  Window *dw = Find(dlg);
  dw->dialog->modal = true;
  // The owner stays disabled for as long as the dialog runs.
  bool disabledOwner = false;
  if (owner && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    disabledOwner = true;
  }
  SendMessageA(dlg, WM_SETFONT, 0, FALSE);
  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  // wParam names the first tab stop, which the procedure may use to set focus itself.
  LRESULT init = SendMessageA(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), dwInitParam);
  dw = Find(dlg);
  INT_PTR result = -1;
  // EndDialog called during WM_INITDIALOG skips the loop, but its result is still returned below.
  if (dw && !dw->dialog->ended) {
    // A nonzero WM_INITDIALOG result hands focus to the first tab stop and selects its text. Zero
    // leaves focus to the procedure.
    if (init && first && Find(first)) {
      SetFocus(first);
      if (SendMessageA(first, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(first, EM_SETSEL, 0, -1);
    }
    if (Find(dlg)) ShowWindow(dlg, SW_SHOW);
    // If focus is still outside the dialog once it is shown, the first tab stop gets it anyway,
    // even after a zero WM_INITDIALOG result.
    if (!GetFocus() || TopLevelOf(GetFocus()) != dlg) {
      if (first && Find(first) && !(Find(dlg)->dialog->ended)) SetFocus(first);
    }
    for (;;) {
      dw = Find(dlg);
      if (!dw || dw->dialog->ended) break;
      MSG m;
      BOOL got = GetMessageA(&m, nullptr, 0, 0);
      if (got == 0) {
        PostQuitMessage(static_cast<int>(m.wParam));  // the outer loop sees it too
        break;
      }
      if (got == -1) break;
      // IsDialogMessageA returns FALSE only for messages aimed outside the dialog, so only those
      // are dispatched here.
      if (!IsDialogMessageA(dlg, &m)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
      }
    }
  }
  dw = Find(dlg);
  if (dw && dw->dialog->ended) result = dw->dialog->result;
  // The owner is re-enabled before the dialog is destroyed, and only if this call disabled it.
  if (disabledOwner && Find(owner)) EnableWindow(owner, TRUE);
  if (dw) {
    ShowWindow(dlg, SW_HIDE);
    DestroyWindow(dlg);
  }
  if (owner && Find(owner) && IsWindowVisible(owner)) SetActiveWindow(owner);
  return result;
}

}  // namespace win32::detail

extern "C" {

INT_PTR WINAPI DialogBoxA(HINSTANCE hInstance, LPCSTR lpTemplate, HWND hWndParent, DLGPROC lpDialogFunc) {
  return DialogBoxParamA(hInstance, lpTemplate, hWndParent, lpDialogFunc, 0);
}

// EndDialog only marks the dialog. The modal loop sees the flag on its next pass and then destroys
// the window, so it may be called from inside any handler, WM_INITDIALOG included.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
  Window *w = Find(hDlg);
  if (!w || !w->dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  w->dialog->ended = true;
  w->dialog->result = nResult;
  return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  Window *w = Find(hDlg);
  if (!w) return nullptr;
  // Searches direct children only and returns the first with a matching id.
  for (HWND c : w->children) {
    Window *k = Find(c);
    if (k && k->id == nIDDlgItem) return c;
  }
  return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
  Window *w = Find(hWnd);
  return w ? w->id : 0;
}

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  // A missing control gives 0, the same as a message that returned 0.
  return c ? SendMessageA(c, Msg, wParam, lParam) : 0;
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  return c ? SetWindowTextA(c, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int nMaxCount) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  if (!c) {
    // Leaves an empty string in the buffer when no control has that id.
    if (lpString && nMaxCount > 0) lpString[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(c, lpString, nMaxCount));
}

HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
  Window *d = Find(hDlg);
  if (!d) return nullptr;
  std::vector<HWND> stops;
  // Tab stops are the visible, enabled WS_TABSTOP children in child order. Moving past either end
  // wraps: with stops A, B, C, forward from C gives A and back from A gives C.
  for (HWND c : d->children) {
    Window *k = Find(c);
    if (k && (k->style & WS_TABSTOP) && (k->style & WS_VISIBLE) && !(k->style & WS_DISABLED)) stops.push_back(c);
  }
  if (stops.empty()) return nullptr;
  auto it = std::find(stops.begin(), stops.end(), hCtl);
  if (it == stops.end()) {
    // From a control that is no tab stop: the next stop after it in child order.
    auto &kids = d->children;
    auto pos = std::find(kids.begin(), kids.end(), hCtl);
    // A null handle, or one that isn't a child, starts at the first stop, or at the last when
    // going back.
    if (pos == kids.end()) return bPrevious ? stops.back() : stops.front();
    if (!bPrevious) {
      // The scan starts at the control itself, which is no stop, so the first match lies after it.
      for (auto k = pos; k != kids.end(); ++k)
        if (std::find(stops.begin(), stops.end(), *k) != stops.end()) return *k;
      return stops.front();
    }
    for (auto k = pos; k != kids.begin();) {
      --k;
      if (std::find(stops.begin(), stops.end(), *k) != stops.end()) return *k;
    }
    return stops.back();
  }
  size_t i = static_cast<size_t>(it - stops.begin());
  size_t n = stops.size();
  return stops[bPrevious ? (i + n - 1) % n : (i + 1) % n];
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
  if (!Find(hDlg) || !lpRect) return FALSE;
  // Uses the same per-DLU factors as dialog templates, so mapped rectangles match template layout.
  lpRect->left *= kPxPerDluX;
  lpRect->right *= kPxPerDluX;
  lpRect->top *= kPxPerDluY;
  lpRect->bottom *= kPxPerDluY;
  return TRUE;
}

// Base units are four horizontal and eight vertical DLUs in pixels, which keeps them in step with
// MapDialogRect.
LONG WINAPI GetDialogBaseUnits(void) { return MAKELONG(4 * kPxPerDluX, 8 * kPxPerDluY); }

BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG lpMsg) {
  if (!lpMsg || !Find(hDlg) || !IsSelfOrDescendant(lpMsg->hwnd, hDlg)) return FALSE;
  if (lpMsg->message == WM_KEYDOWN) {
    HWND target = lpMsg->hwnd;
    // The MSG goes along, so a control can claim one key in one state, as an open combo does with
    // Enter and Escape.
    LRESULT code = SendMessageA(target, WM_GETDLGCODE, lpMsg->wParam, reinterpret_cast<LPARAM>(lpMsg));
    switch (lpMsg->wParam) {
      case VK_TAB:
        if (code & DLGC_WANTTAB) break;
        {
          // Tab closes an open combo list before moving on, so CBN_CLOSEUP comes before the combo
          // loses focus.
          if (Window *t = Find(target); t && t->kind == Kind::kCombo && t->combo.dropped)
            SendMessageA(target, CB_SHOWDROPDOWN, FALSE, 0);
          HWND next = GetNextDlgTabItem(hDlg, GetFocus(), (GetKeyState(VK_SHIFT) & 0x8000) ? TRUE : FALSE);
          if (next) {
            SetFocus(next);
            if (SendMessageA(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(next, EM_SETSEL, 0, -1);
          }
        }
        return TRUE;
      case VK_RETURN: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND focus = GetFocus();
        int id = IDOK;
        HWND ctl = nullptr;
        // Enter on a focused push button clicks that button. Otherwise the default id is used, or
        // IDOK when there is none. When no control has that id, WM_COMMAND still goes out with a
        // null handle.
        if (focus && IsPushButton(focus) && IsSelfOrDescendant(focus, hDlg)) {
          id = GetDlgCtrlID(focus);
          ctl = focus;
        } else {
          LRESULT def = SendMessageA(hDlg, DM_GETDEFID, 0, 0);
          if (HIWORD(def) == DC_HASDEFID) id = LOWORD(def);
          ctl = GetDlgItem(hDlg, id);
        }
        // A disabled target beeps, and no command is sent.
        if (ctl && !IsWindowEnabled(ctl)) {
          MessageBeep(0);
          return TRUE;
        }
        SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(ctl));
        return TRUE;
      }
      case VK_ESCAPE: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND cancel = GetDlgItem(hDlg, IDCANCEL);
        if (cancel && !IsWindowEnabled(cancel)) return TRUE;
        SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return TRUE;
      }
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN:
        // Controls without DLGC_WANTARROWS pass arrows to the dialog, which moves focus among the
        // tab stops like Tab but selects no text.
        if (code & DLGC_WANTARROWS) break;
        {
          bool back = lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP;
          HWND next = GetNextDlgTabItem(hDlg, GetFocus(), back ? TRUE : FALSE);
          if (next) SetFocus(next);
        }
        return TRUE;
      default: break;
    }
  } else if (lpMsg->message == WM_CHAR) {
    WPARAM c = lpMsg->wParam;
    // Tab, Escape and Return characters are dropped unless the control claims them, because their
    // WM_KEYDOWN was already handled above.
    if (c == '\t' || c == 0x1B || c == '\r') {
      LRESULT code = SendMessageA(lpMsg->hwnd, WM_GETDLGCODE, c, reinterpret_cast<LPARAM>(lpMsg));
      bool wanted = (code & DLGC_WANTALLKEYS) || (c == '\t' ? (code & DLGC_WANTTAB) : (code & DLGC_WANTCHARS));
      if (!wanted) return TRUE;
    }
  }
  TranslateMessage(lpMsg);
  DispatchMessageA(lpMsg);
  return TRUE;
}

}  // extern "C"
