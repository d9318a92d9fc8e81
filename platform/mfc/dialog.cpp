#include "dialog.h"

#include "msgstate.h"
#include "winapp.h"

namespace {

// Messages whose result the dialog procedure returns itself instead of storing it in the
// DWLP_MSGRESULT slot.
bool ReturnsResultDirectly(UINT message) {
  switch (message) {
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC: return true;
    default: return false;
  }
}

}  // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd *pParentWnd)
    : m_nIDHelp(nIDTemplate), m_lpszTemplateName(MAKEINTRESOURCEA(nIDTemplate)), m_pParentWnd(pParentWnd) {}

CDialog::CDialog(LPCTSTR lpszTemplateName, CWnd *pParentWnd)
    : m_lpszTemplateName(lpszTemplateName), m_pParentWnd(pParentWnd) {
  if (IS_INTRESOURCE(lpszTemplateName)) m_nIDHelp = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName));
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::~CDialog() {
  if (m_hWnd != nullptr && ::IsWindow(m_hWnd) &&
      ::GetWindowLongPtrA(m_hWnd, DWLP_USER) == reinterpret_cast<LONG_PTR>(this)) {
    ::SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
  }
}

INT_PTR CDialog::DoModal() {
  if (m_hWnd != nullptr || m_lpszTemplateName == nullptr) return -1;
  HWND owner = nullptr;
  if (m_pParentWnd != nullptr) {
    owner = m_pParentWnd->GetSafeHwnd();
  } else if (CWnd *main = AfxGetMainWnd(); main != nullptr && main != this && ::IsWindow(main->GetSafeHwnd())) {
    owner = main->GetSafeHwnd();
  }
  INT_PTR result =
      ::DialogBoxParamA(AfxGetResourceHandle(), m_lpszTemplateName, owner, &AfxDlgProc, reinterpret_cast<LPARAM>(this));
  // The window is gone; whatever is still bound to it (also when the dialog manager failed
  // half-way) is released so that DoModal can run again.
  if (HWND left = m_hWnd; left != nullptr) {
    if (::IsWindow(left)) ::SetWindowLongPtrA(left, DWLP_USER, 0);
    AfxUnbindDialog(left);
  }
  m_bDialogHosted = false;
  return result;
}

void CDialog::EndDialog(int nResult) {
  if (m_hWnd != nullptr) ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::OnInitDialog() {
  if (!UpdateData(FALSE)) {
    EndDialog(-1);
    return FALSE;
  }
  return TRUE;
}

void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCmdMsg(UINT nID, int nCode) {
  if (CWnd::OnCmdMsg(nID, nCode)) return TRUE;
  if (nCode != CN_COMMAND || nID >= AFX_IDM_FIRST_SYSCOMMAND) return FALSE;
  CWinApp *app = AfxGetApp();
  return app != nullptr && app->OnCmdMsg(nID, nCode);
}

INT_PTR CALLBACK AfxDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto *dlg = reinterpret_cast<CDialog *>(lParam);
    if (dlg == nullptr || !dlg->Attach(hDlg)) return FALSE;
    ::SetWindowLongPtrA(hDlg, DWLP_USER, lParam);
    dlg->m_bDialogHosted = true;
    mfc::MsgScope scope(dlg, message, wParam, lParam);
    return dlg->OnInitDialog();
  }

  // The slot is only trusted while the object is still bound to the window: an object
  // that went away (a handler's exception unwound DoModal) has unbound itself.
  CWnd *wnd = CWnd::FromHandlePermanent(hDlg);
  if (wnd == nullptr || reinterpret_cast<CWnd *>(::GetWindowLongPtrA(hDlg, DWLP_USER)) != wnd) return FALSE;

  LRESULT result = 0;
  bool handled;
  {
    mfc::MsgScope scope(wnd, message, wParam, lParam);
    result = wnd->WindowProc(message, wParam, lParam);
    handled = !scope.DefaultRequested();
  }

  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hDlg, DWLP_USER, 0);
    wnd->m_bDialogHosted = false;
    if (CWinApp *app = AfxGetApp(); app != nullptr && app->m_pMainWnd == wnd) {
      // The main window's end is the end of the program's user interface.
      app->m_pMainWnd = nullptr;
      ::PostQuitMessage(0);
    }
    AfxUnbindDialog(hDlg);
    return FALSE;
  }
  if (!handled) return FALSE;
  if (ReturnsResultDirectly(message)) return result;
  ::SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, result);
  return TRUE;
}
