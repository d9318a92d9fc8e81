/*
 * Shows the main dialog modally as m_pMainWnd, then returns FALSE so the application ends with it.
 */
#include "selftest_app.h"

#include "selftest_dlg.h"

BEGIN_MESSAGE_MAP(CSelfTestApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CSelfTestApp::CSelfTestApp() {}

BOOL CSelfTestApp::InitInstance()
{
    Enable3dControlsStatic();

    CSelfTestDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    return FALSE;
}
