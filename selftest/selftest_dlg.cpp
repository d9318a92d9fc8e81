// The main dialog: construction, data exchange, start-up and painting. The
// run itself is in selftest_run.cpp.
#include "selftest_dlg.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "pcsc_binding.h"
#include "reader_select.h"
#include "scard_error.h"
#include "service_check.h"
#include "texts.h"

namespace {

// Characters asked of the reader listing.
constexpr DWORD kListingSize = 5000;
// Size of a formatted start-up message.
constexpr int kMessageSize = 200;

}  // namespace

// The icon is loaded once here; OnInitDialog, OnPaint and OnQueryDragIcon all use this one handle.
CSelfTestDlg::CSelfTestDlg(CWnd* pParent) : CDialog(IDD_SELFTEST, pParent)
{
    m_strLog = "";
    m_strReader = "";
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

// The controls are bound first; DDX_Text then moves m_strLog and m_strReader to or from the edit
// fields, depending on pDX's direction.
void CSelfTestDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_RUN, m_btnRun);
    DDX_Control(pDX, IDC_READER, m_editReader);
    DDX_Control(pDX, IDC_LOG, m_editLog);
    DDX_Text(pDX, IDC_LOG, m_strLog);
    DDX_Text(pDX, IDC_READER, m_strReader);
}

BEGIN_MESSAGE_MAP(CSelfTestDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_RUN, &CSelfTestDlg::OnRun)
END_MESSAGE_MAP()

BOOL CSelfTestDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    // The same handle serves as both the large and the small icon.
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // The order matters: ChooseReader lists readers through g_hContext, which only
    // CheckSmartCardService establishes. Either one has already ended the dialog when it returns
    // FALSE.
    if (!CheckSmartCardService())
        return FALSE;
    if (!ChooseReader())
        return FALSE;

    // Appends to the empty text set in the constructor, so the field shows just the chosen reader.
    m_strReader += g_szReader;
    SetDlgItemText(IDC_READER, m_strReader);
    // Cleared so the first click on the run button starts a run rather than requesting an abort.
    g_bRunning = 0;
    return TRUE;
}

void CSelfTestDlg::FailStartUp(LPCSTR pszMessage)
{
    MessageBox(pszMessage, kTextCaption, MB_ICONERROR | MB_OK);
    EndDialog(IDCANCEL);
}

// Example: 0x8010001E yields kTextExecError followed by "SCARD_E_SERVICE_STOPPED(0x8010001E)";
// both buffers start zeroed.
void CSelfTestDlg::FailStartUpWithCode(LONG lResult)
{
    char szName[kScardErrorNameSize];
    char szMessage[kMessageSize];
    std::memset(szName, 0, sizeof szName);
    std::memset(szMessage, 0, sizeof szMessage);
    FormatSCardError(szName, lResult);
    std::snprintf(szMessage, sizeof szMessage, "%s%s", kTextExecError, szName);
    FailStartUp(szMessage);
}

BOOL CSelfTestDlg::CheckSmartCardService()
{
    // The handle is kept in g_hWinscard; a library that does not load counts as no smart card
    // service installed.
    g_hWinscard = LoadLibraryA("winscard.dll");
    if (g_hWinscard == NULL) {
        FailStartUp(kTextNotInstalled);
        return FALSE;
    }
    // Read before the file check; only classes above 10 go on to query the service manager.
    const int nOsClass = GetOsClass();
    if (CheckServiceFile() == -1) {
        FailStartUp(kTextNotInstalled);
        return FALSE;
    }
    std::memset(g_aszReaders, 0, sizeof g_aszReaders);
    if (nOsClass > 10 && CheckServiceState() == -1) {
        FailStartUp(kTextServiceStopped);
        return FALSE;
    }
    const LONG lResult = PcscEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &g_hContext);
    // A missing service is reported as a stopped one; any other failure shows its code.
    if (lResult == SCARD_E_NO_SERVICE) {
        FailStartUp(kTextServiceStopped);
        return FALSE;
    }
    if (lResult != SCARD_S_SUCCESS) {
        FailStartUpWithCode(lResult);
        return FALSE;
    }
    return TRUE;
}

BOOL CSelfTestDlg::ChooseReader()
{
    g_nReaders = 0;
    std::vector<char> mszReaders(kListingSize, '\0');
    // In and out: the capacity goes in, the used length comes back, and StoreReaderNames clamps it
    // to kListingSize.
    DWORD cchReaders = kListingSize;
    const LONG lResult = PcscListReaders(g_hContext, NULL, mszReaders.data(), &cchReaders);
    if (lResult == SCARD_E_NO_READERS_AVAILABLE) {
        FailStartUp(kTextNoReader);
        return FALSE;
    }
    if (lResult != SCARD_S_SUCCESS) {
        FailStartUpWithCode(lResult);
        return FALSE;
    }
    StoreReaderNames(mszReaders.data(), cchReaders, kListingSize);
    // The listing succeeded but no name was stored, for example when every name is 100 characters
    // or longer.
    if (g_nReaders == 0) {
        FailStartUp(kTextNoReader);
        return FALSE;
    }
    // Both IDCANCEL and -1 from SelectReader end the main dialog quietly, with no message box.
    if (SelectReader() != IDOK) {
        EndDialog(IDCANCEL);
        return FALSE;
    }
    return TRUE;
}

void CSelfTestDlg::OnPaint()
{
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    // Centres the icon: a 40 by 40 client area with a 32-pixel icon gives (40 - 32 + 1) / 2 = 4.
    const int x = (rect.Width() - cxIcon + 1) / 2;
    const int y = (rect.Height() - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CSelfTestDlg::OnQueryDragIcon()
{
    // The icon handle is returned as the cursor shown while the minimised window is dragged.
    return static_cast<HCURSOR>(m_hIcon);
}
