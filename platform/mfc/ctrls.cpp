#include "ctrls.h"

void CComboBox::GetLBText(int nIndex, CString &rString) const {
  LRESULT n = ::SendMessageA(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0);
  if (n <= 0) {
    rString.Empty();
    return;
  }
  // CB_GETLBTEXT writes the text and its terminator; the buffer has room for both.
  char *buf = rString.GetBufferSetLength(static_cast<int>(n));
  LRESULT got = ::SendMessageA(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(buf));
  rString.ReleaseBuffer(got < 0 ? 0 : static_cast<int>(got));
}
