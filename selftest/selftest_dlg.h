// The main dialog of rwcheck: start-up checks, reader choice and the
// self-diagnosis run with its log.
#pragma once

#include "afxwin.h"
#include "resource.h"

// A run is in progress (a click on the run button then requests an abort).
extern int g_bRunning;
// An abort has been requested; the waits read it after each dispatched message.
extern int g_bAbort;

// Results of WaitForCard and HoldCard.
constexpr int kWaitCardPresent = 0;
constexpr int kWaitCardGone = 1;
constexpr int kWaitAborted = 100;
constexpr int kWaitFailed = -1;

// How long a run keeps the card powered, in milliseconds.
constexpr DWORD kHoldMilliseconds = 5000;

class CSelfTestDlg : public CDialog {
public:
    // Builds the dialog (template 102) and loads the application icon.
    explicit CSelfTestDlg(CWnd* pParent = NULL);

    enum { IDD = IDD_SELFTEST };

    CButton m_btnRun;
    CEdit m_editReader;
    CEdit m_editLog;
    CString m_strLog;
    CString m_strReader;

protected:
    HICON m_hIcon;

    // Binds the three controls, then the log and reader texts.
    void DoDataExchange(CDataExchange* pDX) override;
    // Sets the icons, runs the start-up checks and the reader choice; ends
    // the dialog with IDCANCEL on any failure.
    BOOL OnInitDialog() override;
    // Disconnects the last card, releases the context, requests an abort of
    // a run in progress and ends the dialog with IDCANCEL.
    void OnCancel() override;

    // Draws the icon centred while minimised.
    afx_msg void OnPaint();
    // The icon shown while the minimised window is dragged.
    afx_msg HCURSOR OnQueryDragIcon();
    // Starts a self-diagnosis run, or requests the abort of the one in progress.
    afx_msg void OnRun();

    // Polls until a card is present (0), a poll fails (-1, code in *plResult)
    // or an abort arrives through a dispatched message (100).
    int WaitForCard(LONG* plResult);
    // Keeps polling while the card stays for more than dwLimit ms (0); 1 when
    // the card is gone, 100 on abort, -1 when a poll fails (code in *plResult).
    int HoldCard(LONG* plResult, DWORD dwLimit);
    // Dispatches one waiting message, appends the text to the log and shows its end.
    void AppendLog(LPCSTR pszText);
    // Empties the log.
    void ClearLog();

    DECLARE_MESSAGE_MAP()

private:
    // Shows a start-up failure and ends the dialog with IDCANCEL.
    void FailStartUp(LPCSTR pszMessage);
    // Shows the "program execution error" box for a PC/SC result code.
    void FailStartUpWithCode(LONG lResult);
    // The start-up checks; FALSE when the dialog has been ended.
    BOOL CheckSmartCardService();
    // The reader listing and choice; FALSE when the dialog has been ended.
    BOOL ChooseReader();
    // One run from the insert line to its last line.
    void RunSelfDiagnosis();
    // Appends a log line made of a fixed text and a result code's name.
    void AppendLogWithCode(LPCSTR pszText, LONG lResult);
    // Dispatches at most one waiting message; TRUE when one was dispatched.
    static BOOL PumpOneMessage();
};
