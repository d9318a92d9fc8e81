#include "selftest_app.h"

#include "selftest_dlg.h"

BEGIN_MESSAGE_MAP(CSelfTestApp, CWinApp)
    // ON_COMMAND(ID_HELP, &CWinApp::OnHelp), spelled out: the class library's
    // macro only takes handlers declared in the class itself, and this one is
    // the base class's default.
    {WM_COMMAND, CN_COMMAND, ID_HELP, ID_HELP, AfxSigCmd_v, &mfc::Thunk_v<&CWinApp::OnHelp>},
END_MESSAGE_MAP()

CSelfTestApp::CSelfTestApp()
{
}

BOOL CSelfTestApp::InitInstance()
{
    Enable3dControlsStatic();

    CSelfTestDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    return FALSE;
}
