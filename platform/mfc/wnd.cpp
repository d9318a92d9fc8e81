/*
 * Keeps, per thread, a map from window handles to permanently bound CWnd objects, set by Attach
 * and cleared by Detach, and a map of library-owned wrappers that FromHandle creates on demand.
 * Each entry records the window whose destruction drops it, and AfxUnbindDialog sweeps both maps
 * when such a window goes away. Bound objects take messages through WindowProc, which tries the
 * message-map lookup in OnWndMsg before DefWindowProc. For dialog-hosted windows DefWindowProc
 * does not call the system but flags the current message state so the dialog manager does the
 * default work.
 */
#include "wnd.h"

#include <memory>
#include <unordered_map>

#include "msgstate.h"
#include "winapp.h"

namespace {

// Bindings of window handles to objects, per thread as windows are. `dialog` is the window
// whose destruction ends the binding: the parent at binding time for a control, the window
// itself otherwise.
struct Permanent {
  // Not owned: the object lives elsewhere, and its destructor removes the entry through Detach.
  CWnd *wnd;
  HWND dialog;
};
struct Temporary {
  // Owned by the map: erasing the entry deletes the wrapper, and pointers FromHandle returned for
  // it become invalid.
  std::unique_ptr<CWnd> wnd;
  HWND dialog;
};

// Set by the map's destructor at thread exit, so later Map() calls return null instead of touching
// a destroyed thread_local.
thread_local bool t_mapGone = false;

struct HandleMap {
  std::unordered_map<HWND, Permanent> permanent;
  std::unordered_map<HWND, Temporary> temporary;
  ~HandleMap() {
    // Objects that outlive the thread's map (globals) must not reach back into it.
    for (auto &[h, p] : permanent) p.wnd->m_hWnd = nullptr;
    for (auto &[h, t] : temporary) t.wnd->m_hWnd = nullptr;
    t_mapGone = true;
  }
};

HandleMap *Map() {
  if (t_mapGone) return nullptr;
  // Built on the first call in each thread and destroyed at that thread's exit.
  thread_local HandleMap map;
  return &map;
}

HWND BindingOwner(HWND hWnd) {
  HWND parent = ::GetParent(hWnd);
  // A top-level window's "parent" is its owner; its binding ends with the window itself.
  if (parent == nullptr || (::GetWindowLongA(hWnd, GWL_STYLE) & WS_CHILD) == 0) return hWnd;
  return parent;
}

}  // namespace

CWnd::~CWnd() {
  if (m_hWnd != nullptr) Detach();
  AfxForgetMainWnd(this);
}

CWnd *CWnd::FromHandle(HWND hWnd) {
  if (hWnd == nullptr) return nullptr;
  // A permanent binding is preferred over a wrapper, so FromHandle and message routing agree on
  // one object.
  if (CWnd *p = FromHandlePermanent(hWnd)) return p;
  HandleMap *map = Map();
  // When the map is gone or the handle is no live window, no wrapper is made, so dead handles are
  // never entered.
  if (map == nullptr || !::IsWindow(hWnd)) return nullptr;
  auto it = map->temporary.find(hWnd);
  // Repeated calls for one handle return the same wrapper pointer.
  if (it != map->temporary.end()) return it->second.wnd.get();
  auto wrapper = std::make_unique<CWnd>();
  wrapper->m_hWnd = hWnd;
  CWnd *result = wrapper.get();
  map->temporary.emplace(hWnd, Temporary{std::move(wrapper), BindingOwner(hWnd)});
  return result;
}

CWnd *CWnd::FromHandlePermanent(HWND hWnd) {
  HandleMap *map = Map();
  if (hWnd == nullptr || map == nullptr) return nullptr;
  auto it = map->permanent.find(hWnd);
  return it == map->permanent.end() ? nullptr : it->second.wnd;
}

BOOL CWnd::Attach(HWND hWndNew) {
  HandleMap *map = Map();
  // An object already bound is refused; it must be detached first.
  if (map == nullptr || hWndNew == nullptr || m_hWnd != nullptr || !::IsWindow(hWndNew)) return FALSE;
  // One permanent object per handle; an existing temporary wrapper stays but is no longer returned
  // by FromHandle.
  if (map->permanent.count(hWndNew) != 0) return FALSE;
  map->permanent.emplace(hWndNew, Permanent{this, BindingOwner(hWndNew)});
  m_hWnd = hWndNew;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (HandleMap *map = Map(); map != nullptr && h != nullptr) {
    auto it = map->permanent.find(h);
    // A deleted wrapper reaches Detach through its destructor and must not remove another object's
    // permanent binding of the same handle, hence the owner check.
    if (it != map->permanent.end() && it->second.wnd == this) map->permanent.erase(it);
  }
  // Cleared even when no entry was found, so the object is always unbound afterwards.
  m_hWnd = nullptr;
  return h;
}

BOOL CWnd::SubclassWindow(HWND hWnd) { return Attach(hWnd); }

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd *pParent) {
  if (pParent == nullptr) return FALSE;
  // A missing control id gives a null handle, which Attach refuses.
  return SubclassWindow(::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID)));
}

HWND CWnd::UnsubclassWindow() { return Detach(); }

void AfxUnbindDialog(HWND hDlg) {
  HandleMap *map = Map();
  if (map == nullptr) return;
  for (auto it = map->permanent.begin(); it != map->permanent.end();) {
    // Also drops entries whose window was destroyed some other way, so a handle the system reuses
    // does not map to an old object.
    if (it->first == hDlg || it->second.dialog == hDlg || !::IsWindow(it->first)) {
      // Permanent objects are not deleted; clearing their handle makes their destructors skip
      // Detach.
      it->second.wnd->m_hWnd = nullptr;
      it = map->permanent.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = map->temporary.begin(); it != map->temporary.end();) {
    if (it->first == hDlg || it->second.dialog == hDlg || !::IsWindow(it->first)) {
      // Erasing deletes the wrapper; its destructor's Detach touches only the permanent map, so
      // this iteration stays valid.
      it = map->temporary.erase(it);
    } else {
      ++it;
    }
  }
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

void CWnd::SetWindowText(LPCTSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString ? lpszString : ""); }

int CWnd::GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const {
  // A null buffer or no room returns 0 without calling the system.
  if (lpszStringBuf == nullptr || nMaxCount <= 0) return 0;
  return ::GetWindowTextA(m_hWnd, lpszStringBuf, nMaxCount);
}

void CWnd::GetWindowText(CString &rString) const {
  int n = ::GetWindowTextLengthA(m_hWnd);
  if (n <= 0) {
    rString.Empty();
    return;
  }
  // The buffer holds n bytes and n + 1 is passed to count the terminator GetWindowTextA writes;
  // ReleaseBuffer then keeps only the bytes copied, 0 on failure.
  char *buf = rString.GetBufferSetLength(n);
  int got = ::GetWindowTextA(m_hWnd, buf, n + 1);
  rString.ReleaseBuffer(got < 0 ? 0 : got);
}

int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }

CWnd *CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }

void CWnd::GetDlgItem(int nID, HWND *phWnd) const {
  if (phWnd != nullptr) *phWnd = ::GetDlgItem(m_hWnd, nID);
}

void CWnd::SetDlgItemText(int nID, LPCTSTR lpszString) { ::SetDlgItemTextA(m_hWnd, nID, lpszString ? lpszString : ""); }

int CWnd::GetDlgItemText(int nID, CString &rString) const {
  HWND h = ::GetDlgItem(m_hWnd, nID);
  if (h == nullptr) {
    rString.Empty();
    return 0;
  }
  CWnd item;
  item.m_hWnd = h;  // a plain wrapper for the call; never bound
  item.GetWindowText(rString);
  // Cleared before the destructor runs, so the object counts as unbound and Detach is skipped.
  item.m_hWnd = nullptr;
  return rString.GetLength();
}

int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }

CWnd *CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

BOOL CWnd::EnableWindow(BOOL bEnable) { return ::EnableWindow(m_hWnd, bEnable); }

BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }

CWnd *CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

void CWnd::GetClientRect(LPRECT lpRect) const {
  // On failure the rectangle is zeroed rather than left as the caller had it.
  if (lpRect != nullptr && !::GetClientRect(m_hWnd, lpRect)) *lpRect = RECT{0, 0, 0, 0};
}

void CWnd::Invalidate(BOOL bErase) { ::InvalidateRect(m_hWnd, nullptr, bErase); }

void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }

BOOL CWnd::DestroyWindow() {
  HWND h = m_hWnd;
  if (h == nullptr) return FALSE;
  BOOL ok = ::DestroyWindow(h);
  // Unbinds only when the handle is really gone; as h may be a dialog, this also drops the
  // bindings of its controls.
  if (!::IsWindow(h)) AfxUnbindDialog(h);
  return ok;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
  return reinterpret_cast<HICON>(::SendMessageA(m_hWnd, WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0));
}

int CWnd::MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption, UINT nType) {
  if (lpszCaption == nullptr) lpszCaption = AfxGetAppName();
  return ::MessageBoxA(m_hWnd, lpszText ? lpszText : "", lpszCaption, nType);
}

// ---- Message handling ----

const AFX_MSGMAP *CWnd::GetThisMessageMap() {
  // Only the terminating entry, with CCmdTarget's map given as the base.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
  return &map;
}

const AFX_MSGMAP *CWnd::GetMessageMap() const { return GetThisMessageMap(); }

void CWnd::DoDataExchange(CDataExchange *) {}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) {
  LRESULT result = 0;
  if (message == WM_COMMAND) {
    // WM_COMMAND goes through OnCommand instead of the lookup by message number; FALSE lets
    // WindowProc fall back to DefWindowProc.
    if (!OnCommand(wParam, lParam)) return FALSE;
    if (pResult != nullptr) *pResult = 0;
    return TRUE;
  }
  const AFX_MSGMAP_ENTRY *e = AfxFindMessageEntry(GetMessageMap(), message, 0, 0);
  // Only entries of signature AfxSig_msg are called here; any other found entry counts as
  // unhandled.
  if (e == nullptr || e->nSig != AfxSig_msg || e->pfn == nullptr) return FALSE;
  result = e->pfn(this, wParam, lParam);
  if (pResult != nullptr) *pResult = result;
  return TRUE;
}

// E.g. wParam 0x000103E8 gives id 1000 and notification code 1; the control handle in lParam is
// not used.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) { return OnCmdMsg(LOWORD(wParam), HIWORD(wParam)); }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_bDialogHosted) {
    // The dialog manager does the default work once the dialog procedure reports the
    // message unhandled; doing it here as well would do it twice.
    mfc::MsgState *cur = mfc::CurrentMsg();
    // Only for the message this object is handling now; a default call for another message, e.g.
    // one sent from a handler, still reaches the system.
    if (cur != nullptr && cur->wnd == this && cur->message == message) {
      cur->defaultRequested = true;
      return 0;
    }
  }
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
  mfc::MsgState *cur = mfc::CurrentMsg();
  // Outside a message of this window there is nothing to default, so the result is 0.
  if (cur == nullptr || cur->wnd != this) return 0;
  return DefWindowProc(cur->message, cur->wParam, cur->lParam);
}

void CWnd::OnPaint() { Default(); }

// The default result is read as the cursor handle; 0 gives none.
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }

void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }

void CWnd::OnClose() { Default(); }

void CWnd::OnDestroy() { Default(); }
