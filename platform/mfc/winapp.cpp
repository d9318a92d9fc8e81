/*
 * Holds the application object in a file-level pointer that the first constructed CWinApp claims
 * and its destructor releases. The Afx free functions answer from that pointer and fall back to
 * the module handle, an empty name or null when it is unset. AfxWinMain drives the object in a
 * fixed order: AfxSetArgs first so m_hInstance and the command line are filled, then InitInstance,
 * then either Run or ExitInstance directly.
 */
#include "winapp.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

CWinApp *g_pApp = nullptr;

// Strips the directory and the last extension, e.g. "/usr/bin/game.exe" gives "game"; a name
// starting with a dot such as ".rc" is kept whole because dot must be above 0.
std::string ProgramName(const char *argv0) {
  std::string name = argv0 ? argv0 : "";
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

}  // namespace

BOOL CWinThread::InitInstance() { return TRUE; }

// After Run ends on WM_QUIT, m_msgCur still holds that message, so its wParam becomes the exit
// code; when the loop never ran, m_msgCur is still zeroed and the result is 0.
int CWinThread::ExitInstance() { return m_msgCur.message == WM_QUIT ? static_cast<int>(m_msgCur.wParam) : 0; }

int CWinThread::Run() {
  for (;;) {
    BOOL got = ::GetMessageA(&m_msgCur, nullptr, 0, 0);
    // GetMessageA returns 0 for WM_QUIT and -1 on error; both end the loop.
    if (got == 0 || got == -1) break;
    ::TranslateMessage(&m_msgCur);
    ::DispatchMessageA(&m_msgCur);
  }
  return ExitInstance();
}

CWinApp::CWinApp(LPCTSTR lpszAppName) {
  if (lpszAppName != nullptr) {
    m_appName = lpszAppName;
  } else {
    // program_invocation_name is the GNU C library's copy of argv[0], so a name exists before
    // AfxSetArgs runs.
    m_appName = ProgramName(program_invocation_name);
  }
  // Both pointers point into members of this object and are valid only while it lives and its
  // strings are not changed.
  m_pszAppName = m_appName.c_str();
  m_lpszCmdLine = m_cmdLine.c_str();
  // A second application object made while the first lives does not replace it in AfxGetApp.
  if (g_pApp == nullptr) g_pApp = this;
}

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

void CWinApp::AfxSetArgs(int argc, char **argv) {
  m_hInstance = ::GetModuleHandleA(nullptr);
  m_cmdLine.clear();
  // argv[0] is skipped; e.g. arguments "a" and "b" give "a b", and no arguments leave the line
  // empty.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) m_cmdLine += ' ';
    m_cmdLine += argv[i];
  }
  // Re-pointed after the rebuild because appending can move the string's storage.
  m_lpszCmdLine = m_cmdLine.c_str();
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
  return ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(nIDResource));
}

HICON CWinApp::LoadIcon(LPCTSTR lpszResourceName) const {
  return ::LoadIconA(AfxGetResourceHandle(), lpszResourceName);
}

HICON CWinApp::LoadStandardIcon(LPCTSTR lpszIconName) const { return ::LoadIconA(nullptr, lpszIconName); }

void CWinApp::OnHelp() {}

BOOL CWinApp::Enable3dControlsStatic() { return TRUE; }

BOOL CWinApp::Enable3dControls() { return TRUE; }

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CWinApp *AfxGetApp() { return g_pApp; }

CWnd *AfxGetMainWnd() { return g_pApp ? g_pApp->GetMainWnd() : nullptr; }

const char *AfxGetAppName() { return g_pApp ? g_pApp->m_pszAppName : ""; }

HINSTANCE AfxGetInstanceHandle() {
  // m_hInstance stays null until AfxSetArgs runs, so earlier callers still get the module handle.
  if (g_pApp != nullptr && g_pApp->m_hInstance != nullptr) return g_pApp->m_hInstance;
  return ::GetModuleHandleA(nullptr);
}

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
  CWnd *main = AfxGetMainWnd();
  HWND owner = main ? main->GetSafeHwnd() : nullptr;
  return ::MessageBoxA(owner, lpszText ? lpszText : "", AfxGetAppName(), nType);
}

void AfxForgetMainWnd(CWnd *pWnd) {
  // Called from CWnd's destructor so the main window pointer does not outlive its object.
  if (g_pApp != nullptr && g_pApp->m_pMainWnd == pWnd) g_pApp->m_pMainWnd = nullptr;
}

int AfxWinMain(int argc, char **argv) {
  CWinApp *app = AfxGetApp();
  if (app == nullptr) return -1;
  app->AfxSetArgs(argc, argv);
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
