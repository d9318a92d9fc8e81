// The window table and the functions that read or change one window.
#include <algorithm>
#include <cstring>

#include "win32_front.h"
#include "win32_text.h"
#include "wnd_internal.h"

namespace win32::detail {

// Every function here reaches the window table, the focus, active and capture handles and the
// per-thread queues through this one instance, made on the first call.
State &S() {
  static State *s = new State;  // never destroyed: windows may be touched from exit handlers
  return *s;
}

// Journal of what the program showed; ShowWindow appends a top-level window's text the first time
// that window becomes visible. It is heap-allocated and never destroyed, like the state.
Journal &J() {
  static Journal *j = new Journal;
  return *j;
}

// Looks the handle up under the table lock; a null, unknown or already erased handle gives
// nullptr. The pointer stays usable only until EraseTree or DropAllWindows removes the entry.
Window *Find(HWND hwnd) {
  if (!hwnd) return nullptr;
  State &s = S();
  std::lock_guard guard(s.lock);
  auto it = s.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == s.windows.end() ? nullptr : it->second.get();
}

// Handles are successive values of nextHandle, 4 apart; the counter only grows here, so a handle
// is not handed out twice. The window is appended to its parent's children, so siblings stay in
// creation order, which GetWindow and ClientRect users rely on.
HWND NewWindow(std::unique_ptr<Window> w) {
  State &s = S();
  std::lock_guard guard(s.lock);
  uintptr_t h = s.nextHandle;
  s.nextHandle += 4;
  HWND hwnd = reinterpret_cast<HWND>(h);
  w->handle = hwnd;
  w->thread = std::this_thread::get_id();
  if (w->parent) {
    if (Window *p = Find(w->parent)) p->children.push_back(hwnd);
  }
  s.windows.emplace(h, std::move(w));
  return hwnd;
}

// Climbs parent links only, not owner links, to the top-level window; if a parent link names no
// window, the climb stops at the last window found.
HWND TopLevelOf(HWND hwnd) {
  Window *w = Find(hwnd);
  while (w && w->parent) {
    Window *p = Find(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->handle : nullptr;
}

// True when `ancestor` is `hwnd` itself or any window on its parent chain; a null `hwnd` gives
// false.
bool IsSelfOrDescendant(HWND hwnd, HWND ancestor) {
  for (Window *w = Find(hwnd); w; w = Find(w->parent)) {
    if (w->handle == ancestor) return true;
  }
  return false;
}

void Changed() { CurrentFront().Invalidate(); }

// The window's size with origin 0,0; a top-level window loses its frame on both sides (a
// 200-pixel-wide one gives 200 - 2 * kFrameX). Sizes below zero clamp to 0.
RECT ClientRect(const Window &w) {
  RECT r{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
  if (!w.parent) {
    r.right -= 2 * kFrameX;
    r.bottom -= 2 * kFrameY;
  }
  if (r.right < 0) r.right = 0;
  if (r.bottom < 0) r.bottom = 0;
  return r;
}

// A bordered edit loses one cell row at top and bottom: a client height of 4 * kCellH gives 2
// lines. At least 1 is always returned.
int EditVisibleLines(const Window &w) {
  RECT r = ClientRect(w);
  int h = r.bottom;
  if (w.style & WS_BORDER || w.exStyle & WS_EX_CLIENTEDGE) h -= 2 * kCellH;
  return std::max(1, h / kCellH);
}

// A bordered combo box 10 cells wide gives 10 - 3 - 2 = 5 cells of text; at least 1 is always
// returned.
int EditVisibleCells(const Window &w) {
  RECT r = ClientRect(w);
  int width = r.right;
  if (w.kind == Kind::kCombo) width -= 3 * kCellW;  // the "[v]" button
  if (w.style & WS_BORDER || w.exStyle & WS_EX_CLIENTEDGE) width -= 2 * kCellW;
  return std::max(1, width / kCellW);
}

// WM_COMMAND to the parent with the control id in the low word, the code in the high word and the
// control's handle in lParam. A window without a parent notifies nobody.
void Notify(HWND control, WORD code) {
  Window *w = Find(control);
  if (!w || !w->parent) return;
  HWND parent = w->parent;
  SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(w->id), code), reinterpret_cast<LPARAM>(control));
}

namespace {

// Post-order removal: children first, then the window's references in focus, active and capture,
// its place in the parent's list and its queued messages, so no later GetMessageA returns a
// message for a dead handle. Erasing the table entry frees the Window.
void EraseTree(HWND hwnd) {
  Window *w = Find(hwnd);
  if (!w) return;
  // A copy, because each child's EraseTree removes that child from this very list.
  std::vector<HWND> kids = w->children;
  for (HWND k : kids) EraseTree(k);
  State &s = S();
  std::lock_guard guard(s.lock);
  if (s.focus == hwnd) s.focus = nullptr;
  if (s.active == hwnd) s.active = nullptr;
  if (s.capture == hwnd) s.capture = nullptr;
  if (w->parent) {
    if (Window *p = Find(w->parent)) std::erase(p->children, hwnd);
  }
  for (auto &[tid, q] : s.queues) {
    std::erase_if(q, [hwnd](const QueuedMessage &m) { return m.msg.hwnd == hwnd; });
  }
  s.windows.erase(reinterpret_cast<uintptr_t>(hwnd));
}

// WM_DESTROY reaches a window before its children, WM_NCDESTROY after them. The window is looked
// up again because its WM_DESTROY handler may already have removed it.
void SendDestroy(HWND hwnd) {
  SendMessageA(hwnd, WM_DESTROY, 0, 0);
  Window *w = Find(hwnd);
  if (!w) return;
  std::vector<HWND> kids = w->children;
  for (HWND k : kids) SendDestroy(k);
  SendMessageA(hwnd, WM_NCDESTROY, 0, 0);
}

// The topmost visible, enabled top-level window other than `except`.
HWND TopmostOther(HWND except) {
  // Highest shownOrder wins; with >= a window whose shownOrder is still 0 can be chosen too.
  State &s = S();
  std::lock_guard guard(s.lock);
  HWND best = nullptr;
  uint64_t bestZ = 0;
  for (auto &[h, w] : s.windows) {
    if (w->parent || w->handle == except || !(w->style & WS_VISIBLE)) continue;
    if (w->shownOrder >= bestZ) {
      bestZ = w->shownOrder;
      best = w->handle;
    }
  }
  return best;
}

}  // namespace

// Clears everything without sending any message; nextHandle and zCounter keep counting, so handles
// made afterwards differ from earlier ones.
void DropAllWindows() {
  State &s = S();
  std::lock_guard guard(s.lock);
  s.windows.clear();
  s.queues.clear();
  s.focus = s.active = s.capture = nullptr;
  s.shift = s.control = false;
}

}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

BOOL WINAPI IsWindow(HWND hWnd) { return Find(hWnd) != nullptr; }

BOOL WINAPI DestroyWindow(HWND hWnd) {
  Window *w = Find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Read before destruction, since the Window is freed by EraseTree.
  bool topLevel = !w->parent;
  HWND owner = w->owner;
  // Also counts as active when the focus was anywhere inside the destroyed tree.
  bool wasActive = S().active == hWnd || IsSelfOrDescendant(S().focus, hWnd);
  SendDestroy(hWnd);
  EraseTree(hWnd);
  if (topLevel && wasActive) {
    // The owner gets activation back only if it still exists and is visible after the destroy
    // messages; otherwise the topmost other visible top-level window does.
    HWND next = (owner && Find(owner) && (Find(owner)->style & WS_VISIBLE)) ? owner : TopmostOther(nullptr);
    if (next) SetActiveWindow(next);
  }
  Changed();
  return TRUE;
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  if (!Find(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Goes through WM_SETTEXT so the window procedure stores the text; a nonzero result means TRUE.
  return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != 0;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  if (!lpString || nMaxCount <= 0) return 0;
  if (!Find(hWnd)) {
    // An unknown window still leaves an empty text in the caller's buffer.
    lpString[0] = '\0';
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(
      SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthA(HWND hWnd) {
  if (!Find(hWnd)) return 0;
  return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
  Window *w = Find(hWnd);
  if (!w) return FALSE;
  // Any nonzero bEnable counts as enabling: with bEnable = 5 and the window disabled, wasDisabled
  // 1 differs from !5 = 0, so WM_ENABLE is sent.
  BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
  if (bEnable) {
    w->style &= ~static_cast<DWORD>(WS_DISABLED);
  } else {
    w->style |= WS_DISABLED;
    // Only a child loses the focus here; disabling a top-level window keeps it.
    if (IsSelfOrDescendant(S().focus, hWnd) && w->parent) SetFocus(nullptr);
  }
  if (wasDisabled != !bEnable) {
    SendMessageA(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    // Looked up again because the WM_ENABLE handler may destroy the window.
    if (Window *again = Find(hWnd)) again->needsPaint = true;
    Changed();
  }
  return wasDisabled;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
  Window *w = Find(hWnd);
  return w && !(w->style & WS_DISABLED);
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  Window *w = Find(hWnd);
  if (!w) return FALSE;
  // One hidden window on the parent chain makes the window invisible.
  for (; w; w = Find(w->parent)) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
  }
  return TRUE;
}

BOOL WINAPI IsIconic(HWND hWnd) {
  Window *w = Find(hWnd);
  return w && w->iconic;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  Window *w = Find(hWnd);
  if (!w) return FALSE;
  BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
  bool wasIconic = w->iconic;
  switch (nCmdShow) {
    case SW_HIDE:
      w->style &= ~static_cast<DWORD>(WS_VISIBLE);
      // Hiding the active top-level window hands activation to the topmost other visible one.
      if (!w->parent && S().active == hWnd) {
        S().active = nullptr;
        if (HWND next = TopmostOther(hWnd)) SetActiveWindow(next);
      }
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
      w->style |= WS_VISIBLE;
      // Only a top-level window becomes iconic; a child is just shown.
      w->iconic = !w->parent;
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      w->style |= WS_VISIBLE;
      w->iconic = false;
      break;
    default: w->style |= WS_VISIBLE; break;
  }
  // A top-level window that becomes visible rises to the top of the z-order and, except for the
  // no-activate commands, becomes active.
  if (!w->parent && (w->style & WS_VISIBLE) && !wasVisible) {
    w->shownOrder = ++S().zCounter;
    if (!w->everShown) {
      w->everShown = true;
      // Only the first showing is journaled; showing again after a hide adds nothing.
      J().shown.push_back(w->text);
    }
    if (nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE && nCmdShow != SW_SHOWMINNOACTIVE) SetActiveWindow(hWnd);
  }
  if (w->iconic != wasIconic) {
    // WM_SIZE is sent only when the minimised state changes.
    SendMessageA(hWnd, WM_SIZE, w->iconic ? SIZE_MINIMIZED : SIZE_RESTORED, 0);
  }
  // Looked up again because SetActiveWindow or the WM_SIZE handler may have destroyed the window.
  if (Window *again = Find(hWnd)) {
    again->needsPaint = (again->style & WS_VISIBLE) != 0;
    for (HWND c : again->children)
      if (Window *k = Find(c)) k->needsPaint = true;
  }
  Changed();
  return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
  Window *w = Find(hWnd);
  if (!w) return FALSE;
  // Only the window's own WS_VISIBLE is checked, not its parents'.
  if (w->needsPaint && (w->style & WS_VISIBLE)) SendMessageA(hWnd, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT * /*lpRect*/, BOOL /*bErase*/) {
  Window *w = Find(hWnd);
  if (!w) return FALSE;
  w->needsPaint = true;
  Changed();
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  Window *w = Find(hWnd);
  if (!w || !lpRect) return FALSE;
  *lpRect = ClientRect(*w);
  return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  Window *w = Find(hWnd);
  if (!w || !lpRect) return FALSE;
  RECT r = w->rect;
  // Each ancestor adds its position, and a top-level ancestor adds its frame: a child at 10,20 in
  // a top-level window at 100,50 starts at 100 + kFrameX + 10, 50 + kFrameY + 20.
  for (Window *p = Find(w->parent); p; p = Find(p->parent)) {
    int dx = p->rect.left + (p->parent ? 0 : kFrameX);
    int dy = p->rect.top + (p->parent ? 0 : kFrameY);
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
  }
  *lpRect = r;
  return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL /*bRepaint*/) {
  Window *w = Find(hWnd);
  if (!w || nWidth < 0 || nHeight < 0) return FALSE;
  // Stored as given, relative to the parent; no WM_SIZE or WM_MOVE is sent.
  w->rect = RECT{X, Y, X + nWidth, Y + nHeight};
  w->needsPaint = true;
  Changed();
  return TRUE;
}

HWND WINAPI GetParent(HWND hWnd) {
  Window *w = Find(hWnd);
  if (!w) return nullptr;
  return w->parent ? w->parent : w->owner;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
  Window *w = Find(hWnd);
  if (!w) return nullptr;
  if (uCmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
  if (uCmd == GW_OWNER) return w->owner;
  // Sibling queries need a parent, so a top-level window gets NULL for them.
  Window *p = Find(w->parent);
  if (!p) return nullptr;
  auto &sib = p->children;
  auto it = std::find(sib.begin(), sib.end(), hWnd);
  switch (uCmd) {
    case GW_HWNDFIRST: return sib.front();
    case GW_HWNDLAST: return sib.back();
    case GW_HWNDNEXT: return (it != sib.end() && it + 1 != sib.end()) ? *(it + 1) : nullptr;
    case GW_HWNDPREV: return (it != sib.end() && it != sib.begin()) ? *(it - 1) : nullptr;
    default: return nullptr;
  }
}

HWND WINAPI SetFocus(HWND hWnd) {
  State &s = S();
  HWND old = s.focus;
  // An unknown window changes nothing and returns NULL; a NULL window removes the focus.
  if (hWnd && !Find(hWnd)) return nullptr;
  if (hWnd == old) return old;
  if (hWnd) {
    // Activating the target's top-level window first lets SetActiveWindow drop a focus that lies
    // in another top-level window.
    HWND top = TopLevelOf(hWnd);
    if (top && s.active != top) SetActiveWindow(top);
  }
  // Set before the messages, so a WM_KILLFOCUS handler already sees the new focus through
  // GetFocus.
  s.focus = hWnd;
  if (old && Find(old)) {
    SendMessageA(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (Window *w = Find(old)) w->needsPaint = true;
  }
  // The WM_KILLFOCUS handler may have moved the focus elsewhere; then WM_SETFOCUS is not sent.
  if (hWnd && Find(hWnd) && s.focus == hWnd) {
    SendMessageA(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    if (Window *w = Find(hWnd)) w->needsPaint = true;
  }
  Changed();
  return old;
}

HWND WINAPI GetFocus(void) { return S().focus; }

SHORT WINAPI GetKeyState(int nVirtKey) {
  State &s = S();
  // Only Shift and Control are tracked; the toggle bit is never set.
  bool down = (nVirtKey == VK_SHIFT && s.shift) || (nVirtKey == VK_CONTROL && s.control);
  return down ? static_cast<SHORT>(0x8000) : 0;
}

HWND WINAPI GetActiveWindow(void) { return S().active; }

HWND WINAPI SetActiveWindow(HWND hWnd) {
  State &s = S();
  HWND old = s.active;
  // Any window may be passed; its top-level window is what becomes active. An unknown one changes
  // nothing.
  HWND top = TopLevelOf(hWnd);
  if (!top) return old;
  // The window left keeps its focus in mind; the window activated gets its own back.
  if (Window *o = Find(old); o && o->handle != top && s.focus && TopLevelOf(s.focus) == old) o->lastFocus = s.focus;
  s.active = top;
  Window *w = Find(top);
  if (w && (w->style & WS_VISIBLE)) w->shownOrder = ++s.zCounter;
  if (s.focus && TopLevelOf(s.focus) != top) {
    s.focus = nullptr;
    // The remembered focus comes back only if it still exists, lies inside the new active window
    // and is enabled; it is set directly, without WM_KILLFOCUS or WM_SETFOCUS.
    if (w && w->lastFocus && Find(w->lastFocus) && IsSelfOrDescendant(w->lastFocus, top) &&
        IsWindowEnabled(w->lastFocus)) {
      s.focus = w->lastFocus;
      if (Window *f = Find(s.focus)) f->needsPaint = true;
    }
  }
  Changed();
  return old;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  Window *w = Find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The DWLP_* slots are read only for dialogs; for other windows those indices go through the
  // switch below.
  if (w->dialog) {
    if (nIndex == DWLP_MSGRESULT) return w->dialog->msgResult;
    if (nIndex == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dialog->proc);
    if (nIndex == DWLP_USER) return w->dialog->user;
  }
  switch (nIndex) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(GetModuleHandleA(nullptr));
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    // Cast through LONG so a style with bit 31 set, such as WS_POPUP, reads as a negative value,
    // as GetWindowLongA returns it.
    case GWL_STYLE: return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_USERDATA: return w->userData;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  Window *w = Find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The old value is read before any change; for an unknown index this read already sets
  // ERROR_INVALID_PARAMETER.
  LONG_PTR old = GetWindowLongPtrA(hWnd, nIndex);
  if (w->dialog && (nIndex == DWLP_MSGRESULT || nIndex == DWLP_DLGPROC || nIndex == DWLP_USER)) {
    if (nIndex == DWLP_MSGRESULT) w->dialog->msgResult = dwNewLong;
    if (nIndex == DWLP_DLGPROC) w->dialog->proc = reinterpret_cast<DLGPROC>(dwNewLong);
    if (nIndex == DWLP_USER) w->dialog->user = dwNewLong;
    return old;
  }
  switch (nIndex) {
    case GWLP_WNDPROC:
      // A zero procedure is ignored, but the old one is still returned.
      if (dwNewLong) w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
      break;
    case GWLP_ID: w->id = static_cast<int>(dwNewLong); break;
    case GWL_STYLE:
      // Only a style change marks the window for repainting.
      w->style = static_cast<DWORD>(dwNewLong);
      w->needsPaint = true;
      Changed();
      break;
    case GWL_EXSTYLE: w->exStyle = static_cast<DWORD>(dwNewLong); break;
    case GWLP_USERDATA: w->userData = dwNewLong; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  return old;
}

// Keeps the low 32 bits of the slot.
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrA(hWnd, nIndex)); }

LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  return static_cast<LONG>(SetWindowLongPtrA(hWnd, nIndex, dwNewLong));
}

int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  Window *w = Find(hWnd);
  if (!w || !lpClassName || nMaxCount <= 0) return 0;
  // The name is cut to nMaxCount - 1 bytes; with nMaxCount 1 the buffer gets an empty text and 0
  // is returned.
  int n = std::min(static_cast<int>(w->className.size()), nMaxCount - 1);
  std::memcpy(lpClassName, w->className.data(), static_cast<size_t>(n));
  lpClassName[n] = '\0';
  return n;
}

int WINAPI GetSystemMetrics(int nIndex) {
  switch (nIndex) {
    case SM_CXSCREEN: return kScreenW;
    case SM_CYSCREEN: return kScreenH;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYCAPTION: return kFrameY;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME: return kFrameX;
    case SM_CYDLGFRAME: return kFrameY;
    case SM_CXVSCROLL: return kCellW;
    case SM_CYHSCROLL: return kCellH;
    // An index not listed here gives 0.
    default: return 0;
  }
}

}  // extern "C"
