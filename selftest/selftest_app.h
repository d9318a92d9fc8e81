// The application object of rwcheck: runs the main dialog once, modally.
#pragma once

#include "afxwin.h"

class CSelfTestApp : public CWinApp {
public:
    // The application, with the class library's default name.
    CSelfTestApp();

    // Runs the main dialog and returns FALSE, so no message loop of the
    // application's own follows.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};
