// Dialog data exchange: DoDataExchange lists which member goes with which control, and
// UpdateData runs that list in one direction.
#pragma once

#include "wnd.h"

class CDataExchange {
 public:
  // An exchange for pDlgWnd's controls: into the members when bSaveAndValidate is TRUE,
  // into the controls when FALSE.
  CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate);

  BOOL m_bSaveAndValidate;
  CWnd *m_pDlgWnd;

  // The control with the id; ends the exchange as failed when there is none.
  HWND PrepareCtrl(int nIDC);
  // As PrepareCtrl, for an edit control.
  HWND PrepareEditCtrl(int nIDC);
  // Ends the exchange as failed: UpdateData returns FALSE and the focus goes to the last
  // control prepared.
  [[noreturn]] void Fail();

 private:
  HWND m_hWndLastControl = nullptr;
};

// Binds rControl to control nIDC the first time (on either direction); a later exchange
// leaves an existing binding alone. Fails the exchange when the control does not exist or
// is already bound to another object.
void DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl);
// Copies the whole text of control nIDC into value (saving) or value into the control.
void DDX_Text(CDataExchange *pDX, int nIDC, CString &value);
