// The self-diagnosis run of the main dialog: wait for a card, power it on,
// hold it, power it off, and log each step. Everything runs on the one
// user-interface thread; the waits poll with a zero timeout and dispatch one
// window message per pass, so a second click or a close arrives as a nested
// handler call and is handed to the run through g_bRunning and g_bAbort.
#include <cstdio>
#include <cstring>

#include "pcsc_binding.h"
#include "reader_select.h"
#include "scard_error.h"
#include "selftest_dlg.h"
#include "texts.h"

int g_bRunning = 0;
int g_bAbort = 0;

namespace {

// Size of a formatted log line.
constexpr int kLogLineSize = 200;

// True from the start of a run until its handler returns. g_bRunning drops
// to 0 as soon as an abort is clicked, while the run itself only ends at its
// next check; this tells such a run apart from an idle dialog.
bool s_bRunActive = false;

void FillReaderState(SCARD_READERSTATEA* pState)
{
    std::memset(pState, 0, sizeof *pState);
    pState->szReader = g_szReader;
    // Every poll asks against the empty state, so a zero-timeout poll times
    // out exactly while the reader is empty.
    pState->dwCurrentState = SCARD_STATE_EMPTY;
}

}  // namespace

BOOL CSelfTestDlg::PumpOneMessage()
{
    MSG msg;
    if (!PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
        return FALSE;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return TRUE;
}

void CSelfTestDlg::AppendLog(LPCSTR pszText)
{
    PumpOneMessage();
    m_strLog += pszText;
    m_editLog.SetWindowText(m_strLog);
    const LRESULT nLines = m_editLog.SendMessage(EM_GETLINECOUNT, 0, 0);
    const LRESULT nIndex = m_editLog.SendMessage(EM_LINEINDEX, static_cast<WPARAM>(nLines - 1), 0);
    m_editLog.SendMessage(EM_SETSEL, static_cast<WPARAM>(nIndex), nIndex);
    m_editLog.SendMessage(EM_SCROLLCARET, 0, 0);
}

void CSelfTestDlg::ClearLog()
{
    m_strLog = "";
    m_editLog.SetWindowText(m_strLog);
}

void CSelfTestDlg::AppendLogWithCode(LPCSTR pszText, LONG lResult)
{
    char szName[kScardErrorNameSize];
    char szLine[kLogLineSize];
    std::memset(szName, 0, sizeof szName);
    std::memset(szLine, 0, sizeof szLine);
    FormatSCardError(szName, lResult);
    std::snprintf(szLine, sizeof szLine, "%s%s\r\n", pszText, szName);
    AppendLog(szLine);
}

int CSelfTestDlg::WaitForCard(LONG* plResult)
{
    SCARD_READERSTATEA state;
    FillReaderState(&state);
    for (;;) {
        if (PumpOneMessage() && g_bAbort == 1) {
            g_bAbort = 0;
            return kWaitAborted;
        }
        const LONG lResult = PcscGetStatusChange(g_hContext, 0, &state, 1);
        *plResult = lResult;
        if (lResult == SCARD_E_TIMEOUT)
            continue;
        if (lResult != SCARD_S_SUCCESS)
            return kWaitFailed;
        if (state.dwEventState & SCARD_STATE_PRESENT)
            return kWaitCardPresent;
    }
}

int CSelfTestDlg::HoldCard(LONG* plResult, DWORD dwLimit)
{
    SCARD_READERSTATEA state;
    FillReaderState(&state);
    const DWORD dwStart = GetTickCount();
    if (GetTickCount() - dwStart > dwLimit)
        return kWaitCardPresent;
    for (;;) {
        if (PumpOneMessage() && g_bAbort == 1) {
            g_bAbort = 0;
            return kWaitAborted;
        }
        const LONG lResult = PcscGetStatusChange(g_hContext, 0, &state, 1);
        *plResult = lResult;
        if (lResult == SCARD_E_TIMEOUT)
            return kWaitCardGone;
        if (lResult != SCARD_S_SUCCESS)
            return kWaitFailed;
        if (!(state.dwEventState & SCARD_STATE_PRESENT))
            return kWaitCardGone;
        // Unsigned 32-bit difference, so the tick counter's wrap does no harm.
        if (GetTickCount() - dwStart > dwLimit)
            return kWaitCardPresent;
    }
}

void CSelfTestDlg::OnRun()
{
    if (g_bRunning) {
        // A click dispatched from inside a run: the run sees the request at
        // its next check.
        g_bRunning = 0;
        g_bAbort = 1;
    } else if (s_bRunActive) {
        // A further click while an aborted run is still winding down asks for
        // the abort again. Starting a second run inside the first would
        // overwrite g_hCard, so the first run's card would never be
        // disconnected and its last lines would land in the new run's log.
        g_bAbort = 1;
    } else {
        // Cleared on every way out, an exception from a handler included.
        struct ActiveRun {
            ActiveRun()
            {
                s_bRunActive = true;
            }
            ~ActiveRun()
            {
                s_bRunActive = false;
            }
        } activeRun;
        RunSelfDiagnosis();
    }
    m_btnRun.SetWindowText(kTextRun);
    g_bRunning = 0;
}

void CSelfTestDlg::RunSelfDiagnosis()
{
    LONG lResult = 0;
    DWORD dwProtocol = 0;

    ClearLog();
    m_btnRun.SetWindowText(kTextAbort);
    g_bRunning = 1;
    AppendLog(kLogInsert);
    g_bAbort = 0;

    switch (WaitForCard(&lResult)) {
        case kWaitAborted: AppendLog(kLogAborted); return;
        case kWaitFailed:
            AppendLogWithCode(kLogInsertCheckFailed, lResult);
            AppendLog(kLogFailed);
            return;
        default: break;
    }

    lResult = PcscConnect(g_hContext, g_szReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &g_hCard,
                          &dwProtocol);
    if (lResult == SCARD_W_REMOVED_CARD) {
        AppendLog(kLogNoCard);
        AppendLog(kLogFailed);
        return;
    }
    if (lResult == SCARD_W_UNRESPONSIVE_CARD) {
        AppendLog(kLogNoResponse);
        AppendLog(kLogFailed);
        return;
    }
    if (lResult != SCARD_S_SUCCESS) {
        AppendLogWithCode(kLogPowerOnFailed, lResult);
        AppendLog(kLogFailed);
        return;
    }

    AppendLog(kLogPoweredOn);
    AppendLog(kLogHolding);
    // No second reset of g_bAbort here: an abort clicked while the two lines
    // above were logged has already turned the button back to "run", so the
    // hold must end at its first dispatched message rather than run on.
    switch (HoldCard(&lResult, kHoldMilliseconds)) {
        case kWaitAborted:
            AppendLog(kLogAborted);
            PcscDisconnect(g_hCard, SCARD_EJECT_CARD);
            return;
        case kWaitCardGone:
            AppendLog(kLogRemoved);
            AppendLog(kLogAborted);
            PcscDisconnect(g_hCard, SCARD_EJECT_CARD);
            return;
        case kWaitFailed:
            AppendLogWithCode(kLogInsertCheckFailed, lResult);
            AppendLog(kLogFailed);
            PcscDisconnect(g_hCard, SCARD_EJECT_CARD);
            return;
        default: break;
    }

    lResult = PcscDisconnect(g_hCard, SCARD_EJECT_CARD);
    if (lResult == SCARD_S_SUCCESS) {
        AppendLog(kLogPoweredOff);
        AppendLog(kLogPassed);
    } else {
        AppendLogWithCode(kLogPowerOffFailed, lResult);
        AppendLog(kLogFailed);
    }
}

void CSelfTestDlg::OnCancel()
{
    PcscDisconnect(g_hCard, SCARD_EJECT_CARD);
    PcscReleaseContext(g_hContext);
    g_bAbort = 1;
    CDialog::OnCancel();
}
