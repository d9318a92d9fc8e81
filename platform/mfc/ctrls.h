// Control classes: thin objects over a dialog's controls, bound by DDX_Control or
// SubclassDlgItem. They add the control's own messages as member functions.
#pragma once

#include "wnd.h"

class CButton : public CWnd {
 public:
  // Check state of a check box or radio button (BST_*).
  int GetCheck() const { return static_cast<int>(::SendMessageA(m_hWnd, BM_GETCHECK, 0, 0)); }
  void SetCheck(int nCheck) { ::SendMessageA(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(nCheck), 0); }
  // Presses the button as a click would.
  void Click() { ::SendMessageA(m_hWnd, BM_CLICK, 0, 0); }
};

class CEdit : public CWnd {
 public:
  // Number of lines (at least 1).
  int GetLineCount() const { return static_cast<int>(::SendMessageA(m_hWnd, EM_GETLINECOUNT, 0, 0)); }
  // Byte index of the first character of line nLine (-1: the caret's line); -1 past the end.
  int LineIndex(int nLine = -1) const {
    return static_cast<int>(::SendMessageA(m_hWnd, EM_LINEINDEX, static_cast<WPARAM>(nLine), 0));
  }
  // Line that holds byte index nIndex (-1: the caret's line).
  int LineFromChar(int nIndex = -1) const {
    return static_cast<int>(::SendMessageA(m_hWnd, EM_LINEFROMCHAR, static_cast<WPARAM>(nIndex), 0));
  }
  // Selects bytes nStartChar to nEndChar (the caret goes to nEndChar) and, unless
  // bNoScroll, scrolls the caret into view.
  void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE) {
    ::SendMessageA(m_hWnd, EM_SETSEL, static_cast<WPARAM>(nStartChar), nEndChar);
    if (!bNoScroll) ::SendMessageA(m_hWnd, EM_SCROLLCARET, 0, 0);
  }
  // The selection as start and end byte indexes.
  void GetSel(int &nStartChar, int &nEndChar) const {
    DWORD start = 0, end = 0;
    ::SendMessageA(m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    nStartChar = static_cast<int>(start);
    nEndChar = static_cast<int>(end);
  }
  // Index of the first visible line.
  int GetFirstVisibleLine() const { return static_cast<int>(::SendMessageA(m_hWnd, EM_GETFIRSTVISIBLELINE, 0, 0)); }
  // Replaces the selection with lpszNewText.
  void ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo = FALSE) {
    ::SendMessageA(m_hWnd, EM_REPLACESEL, static_cast<WPARAM>(bCanUndo), reinterpret_cast<LPARAM>(lpszNewText));
  }
  // Makes the control read-only or editable.
  BOOL SetReadOnly(BOOL bReadOnly = TRUE) {
    return static_cast<BOOL>(::SendMessageA(m_hWnd, EM_SETREADONLY, static_cast<WPARAM>(bReadOnly), 0));
  }
};

class CStatic : public CWnd {};

class CComboBox : public CWnd {
 public:
  // Number of items in the list.
  int GetCount() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCOUNT, 0, 0)); }
  // Index of the selected item, or CB_ERR.
  int GetCurSel() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0)); }
  // Selects item nSelect (-1: none) and shows it in the field; CB_ERR for a bad index.
  int SetCurSel(int nSelect) {
    return static_cast<int>(::SendMessageA(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0));
  }
  // Inserts a text at nIndex (-1: at the end) without sorting; its index or CB_ERR.
  int InsertString(int nIndex, LPCTSTR lpszString) {
    return static_cast<int>(
        ::SendMessageA(m_hWnd, CB_INSERTSTRING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszString)));
  }
  // Adds a text (sorted when the box has CBS_SORT); its index or CB_ERR.
  int AddString(LPCTSTR lpszString) {
    return static_cast<int>(::SendMessageA(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)));
  }
  // Empties the list and the field.
  void ResetContent() { ::SendMessageA(m_hWnd, CB_RESETCONTENT, 0, 0); }
  // The value kept with item nIndex.
  int SetItemData(int nIndex, DWORD_PTR dwItemData) {
    return static_cast<int>(
        ::SendMessageA(m_hWnd, CB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData)));
  }
  DWORD_PTR GetItemData(int nIndex) const {
    return static_cast<DWORD_PTR>(::SendMessageA(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(nIndex), 0));
  }
  // The text of item nIndex; empty for a bad index.
  void GetLBText(int nIndex, CString &rString) const;
};
