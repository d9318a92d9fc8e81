/*
 * Runs dialog data exchange: UpdateData calls DoDataExchange with a CDataExchange, and its DDX_
 * calls look up controls and copy data. Any failure throws past the DDX_ calls, and UpdateData
 * returns FALSE; when saving, the focus has first moved to the last control found.
 */
#include "ddx.h"

namespace {

// Thrown by CDataExchange::Fail and caught by UpdateData only.
struct DataExchangeFailed {};

}  // namespace

CDataExchange::CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

HWND CDataExchange::PrepareCtrl(int nIDC) {
  HWND h = m_pDlgWnd ? ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC) : nullptr;
  if (h == nullptr) Fail();
  m_hWndLastControl = h;
  return h;
}

HWND CDataExchange::PrepareEditCtrl(int nIDC) { return PrepareCtrl(nIDC); }

void CDataExchange::Fail() {
  if (m_bSaveAndValidate && m_hWndLastControl != nullptr) ::SetFocus(m_hWndLastControl);
  throw DataExchangeFailed{};
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(this, bSaveAndValidate);
  try {
    DoDataExchange(&dx);
  } catch (const DataExchangeFailed &) {
    return FALSE;
  }
  return TRUE;
}

void DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl) {
  // An already bound control is left alone, so repeated UpdateData calls never subclass it twice.
  if (rControl.m_hWnd != nullptr) return;
  HWND h = pDX->PrepareCtrl(nIDC);
  if (!rControl.SubclassWindow(h)) pDX->Fail();
}

void DDX_Text(CDataExchange *pDX, int nIDC, CString &value) {
  HWND h = pDX->PrepareEditCtrl(nIDC);
  if (pDX->m_bSaveAndValidate) {
    int n = ::GetWindowTextLengthA(h);
    if (n <= 0) {
      value.Empty();
      return;
    }
    char *buf = value.GetBufferSetLength(n);
    // The buffer holds n bytes plus a terminator, so n + 1 lets the whole text and its zero fit.
    int got = ::GetWindowTextA(h, buf, n + 1);
    value.ReleaseBuffer(got < 0 ? 0 : got);
  } else {
    ::SetWindowTextA(h, value);
  }
}
