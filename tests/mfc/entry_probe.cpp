// A program on the class library's own process entry: the entry must find this global
// application object, hand it the command line and return its exit code. Exits 0 when all
// of that held, else the number of the first thing that did not.
#include <cstring>

#include "afxwin.h"

namespace {

class CEntryProbeApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    if (AfxGetApp() != this)
      m_fault = 1;
    else if (std::strcmp(m_pszAppName, "mfc_entry_probe") != 0)
      m_fault = 2;
    else if (std::strcmp(m_lpszCmdLine, "alpha beta") != 0)
      m_fault = 3;
    else if (m_hInstance == nullptr)
      m_fault = 4;
    return FALSE;
  }
  int ExitInstance() override { return m_fault; }

 private:
  int m_fault = 0;
};

CEntryProbeApp theApp;

}  // namespace
