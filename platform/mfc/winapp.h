// CWinThread and CWinApp: the program's one application object. Its constructor makes it
// the object AfxGetApp returns; the process entry (mfc_main) runs its InitInstance, then
// either its message loop or, when InitInstance returns FALSE, straight on to ExitInstance.
#pragma once

#include "afxres.h"
#include "wnd.h"

// A thread of the user interface, with its main window.
class CWinThread : public CCmdTarget {
 public:
  // The window whose end ends the thread (for a dialog-based program, its main dialog).
  CWnd *m_pMainWnd = nullptr;

  // Start-up work of the thread; FALSE ends it without running the message loop.
  virtual BOOL InitInstance();
  // Clean-up; its result is the exit code (the WM_QUIT code when the loop ran, else 0).
  virtual int ExitInstance();
  // The message loop: dispatches messages until WM_QUIT, then returns ExitInstance().
  virtual int Run();

  // The main window.
  virtual CWnd *GetMainWnd() { return m_pMainWnd; }

 protected:
  MSG m_msgCur{};
};

class CWinApp : public CWinThread {
 public:
  // Makes this object the application (the first one constructed stays the application
  // while it lives). A null name gives the program's file name without directory.
  explicit CWinApp(LPCTSTR lpszAppName = nullptr);
  ~CWinApp() override;
  CWinApp(const CWinApp &) = delete;
  CWinApp &operator=(const CWinApp &) = delete;

  // Name used as the caption of message boxes that give none.
  const char *m_pszAppName = nullptr;
  // The instance that holds the program's resources.
  HINSTANCE m_hInstance = nullptr;
  // The command line after the program name, arguments separated by blanks.
  const char *m_lpszCmdLine = "";

  // An icon of the program's own resources by id or by name; null when there is none.
  HICON LoadIcon(UINT nIDResource) const;
  HICON LoadIcon(LPCTSTR lpszResourceName) const;
  // One of the system's stock icons (IDI_*).
  HICON LoadStandardIcon(LPCTSTR lpszIconName) const;

  // Handler of ID_HELP: the program carries no help file, so there is nothing to open and
  // the command is accepted without effect.
  afx_msg void OnHelp();

  // Switches on the three-dimensional look of dialog controls. The window system here
  // always draws that look; returns TRUE.
  BOOL Enable3dControlsStatic();
  BOOL Enable3dControls();

  // Fills m_lpszCmdLine and m_hInstance; called by the process entry before InitInstance.
  void AfxSetArgs(int argc, char **argv);

  DECLARE_MESSAGE_MAP()

 private:
  std::string m_appName;
  std::string m_cmdLine;
};

// The application object, or null when none exists.
CWinApp *AfxGetApp();
// The application's main window, or null.
CWnd *AfxGetMainWnd();
// The application's name ("" without an application object).
const char *AfxGetAppName();
// The instance handle of the program and of its resources.
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// A message box owned by the main window, with the application's name as caption.
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
// Clears the application's main window if it is pWnd (the window object is going away).
void AfxForgetMainWnd(CWnd *pWnd);
// The class library's process entry: runs the application object as described above and
// returns the process exit code (-1 when there is no application object).
int AfxWinMain(int argc, char **argv);
