// CDialog: a modal dialog built from a template of the program's resources. DoModal runs
// it through the window system's dialog manager with this object as the init parameter, so
// the dialog's messages reach this object's message map.
#pragma once

#include "wnd.h"

class CDialog : public CWnd {
 public:
  // A dialog of template nIDTemplate / lpszTemplateName, owned by pParentWnd (null: the
  // application's main window, if that is another window that exists).
  explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = nullptr);
  explicit CDialog(LPCTSTR lpszTemplateName, CWnd *pParentWnd = nullptr);
  // Leaves a window that still exists (DoModal left by an exception) without a way back
  // to this object.
  ~CDialog() override;

  // Runs the dialog modally and returns the value given to EndDialog; -1 when the
  // template is unknown or the dialog cannot be made.
  virtual INT_PTR DoModal();
  // Marks the dialog to end with nResult once the current message has been handled.
  void EndDialog(int nResult);

  // Called when the dialog has been made, before it is shown. The default exchanges data
  // into the controls (UpdateData(FALSE)) and returns TRUE (focus to the first tab stop);
  // if the exchange fails it ends the dialog with -1.
  virtual BOOL OnInitDialog();

  // Commands the dialog does not handle go on to the application object (ID_HELP).
  BOOL OnCmdMsg(UINT nID, int nCode) override;

  // The template id (0 when the template is named by a string).
  UINT m_nIDHelp = 0;

 protected:
  // The OK command: exchanges data back into the members and ends with IDOK; the dialog
  // stays open when the exchange fails.
  virtual void OnOK();
  // The cancel command (button, Esc, close box): ends with IDCANCEL.
  virtual void OnCancel();

  LPCTSTR m_lpszTemplateName = nullptr;
  CWnd *m_pParentWnd = nullptr;

  DECLARE_MESSAGE_MAP()

  friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

// The dialog procedure through which every CDialog receives its messages.
INT_PTR CALLBACK AfxDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
