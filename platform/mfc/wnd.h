// CWnd: a C++ object bound to a window handle. Objects that are bound for good ("permanent")
// receive the window's messages through their message map; others are short-lived wrappers
// handed out by FromHandle and GetDlgItem.
#pragma once

#include "afxstr.h"
#include "cmdtarget.h"

class CDataExchange;

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  // Unbinds the object from its window; the window itself is left alone.
  ~CWnd() override;

  HWND m_hWnd = nullptr;

  // The bound window handle (null when unbound).
  operator HWND() const { return m_hWnd; }  // NOLINT(google-explicit-constructor)
  // The bound window handle (null when unbound).
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The object bound to hWnd, or a short-lived wrapper owned by the library that stays
  // valid until the window is destroyed; null for a null handle.
  static CWnd *FromHandle(HWND hWnd);
  // The object permanently bound to hWnd, or null.
  static CWnd *FromHandlePermanent(HWND hWnd);
  // Binds this object to an existing window; FALSE if either is already bound or hWnd is
  // not a window.
  BOOL Attach(HWND hWndNew);
  // Unbinds this object and returns the handle it had.
  HWND Detach();
  // Binds this object to a window made elsewhere (a dialog's control), as Attach.
  BOOL SubclassWindow(HWND hWnd);
  // Binds this object to control nID of pParent.
  BOOL SubclassDlgItem(UINT nID, CWnd *pParent);
  // Unbinds a window bound by SubclassWindow.
  HWND UnsubclassWindow();

  // Sends / posts a message to the window.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  // Window text in code page 932 bytes.
  void SetWindowText(LPCTSTR lpszString);
  // Copies at most nMaxCount - 1 bytes and a terminator into lpszStringBuf; returns the
  // number of bytes copied.
  int GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const;
  // The whole window text, however long.
  void GetWindowText(CString &rString) const;
  // Length of the window text in bytes.
  int GetWindowTextLength() const;

  // The control with id nID (a short-lived wrapper unless one is bound), or null.
  CWnd *GetDlgItem(int nID) const;
  // The handle of control nID through phWnd.
  void GetDlgItem(int nID, HWND *phWnd) const;
  // Sets / reads the text of control nID.
  void SetDlgItemText(int nID, LPCTSTR lpszString);
  int GetDlgItemText(int nID, CString &rString) const;
  // This window's control id.
  int GetDlgCtrlID() const;
  // The parent window, or null.
  CWnd *GetParent() const;

  // Enables or disables input; returns TRUE if the window was disabled before.
  BOOL EnableWindow(BOOL bEnable = TRUE);
  BOOL IsWindowEnabled() const;
  // TRUE while the window is minimised.
  BOOL IsIconic() const;
  BOOL IsWindowVisible() const;
  BOOL ShowWindow(int nCmdShow);
  // Gives this window the input focus; returns the window that had it.
  CWnd *SetFocus();
  // The client area, with left and top 0.
  void GetClientRect(LPRECT lpRect) const;
  // Asks for the window to be repainted.
  void Invalidate(BOOL bErase = TRUE);
  void UpdateWindow();
  // Destroys the window (bound objects are unbound on the way).
  virtual BOOL DestroyWindow();

  // Sets the big or the small icon of the window; returns the previous one.
  HICON SetIcon(HICON hIcon, BOOL bBigIcon);
  HICON GetIcon(BOOL bBigIcon) const;

  // A message box owned by this window; a null caption gives the application's name.
  int MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption = nullptr, UINT nType = MB_OK);

  // Moves data between the controls and the members listed in DoDataExchange: from the
  // controls into the members when bSaveAndValidate is TRUE, the other way when FALSE.
  // FALSE when an exchange failed.
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

  // The window procedure of a bound window: the message map first, then DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // The list of exchanges between members and controls; empty here.
  virtual void DoDataExchange(CDataExchange *pDX);
  // Looks the message up in the message map and calls its handler; TRUE if one was found.
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
  // Routes WM_COMMAND to the message map by id and notification code.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // The window system's default processing of a message.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Default processing of the message being handled now.
  LRESULT Default();

  // Default handlers, for derived classes to call from their own.
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg void OnClose();
  afx_msg void OnDestroy();

  static const AFX_MSGMAP *GetThisMessageMap();
  const AFX_MSGMAP *GetMessageMap() const override;

  // TRUE for windows served through a dialog procedure: default processing is then the
  // dialog manager's, reached by telling it the message was not handled.
  bool m_bDialogHosted = false;

  friend class CDataExchange;
  friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

// Drops every binding that belongs to the dialog hDlg (its own and those of its controls),
// and every short-lived wrapper of a window that no longer exists.
void AfxUnbindDialog(HWND hDlg);
