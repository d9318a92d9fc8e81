// The self-diagnosis run: its complete logs, aborts, and the waits' edges.
#include <stdexcept>
#include <string>
#include <vector>

#include "selftest_fixture.h"

namespace selftesttest {
namespace {

using winscard_double::script;
using winscard_double::Slot;

// Drives whole self-diagnosis runs through the headless main dialog against the scripted PC/SC
// double, checking log lines, the order of PC/SC calls and how waits, holds and aborts end. SetUp
// offers one reader and queues the step that accepts it; tests then queue further steps with Then,
// which RunProgram performs in order while the program runs. The double's onStatusPoll and
// onConnect hooks advance the fake tick m_dwTick, change the slot or click controls at chosen
// polls. Tests that loop over cases call SetUp and TearDown themselves for each case.
class RwcheckRun : public SelfTestBench {
protected:
    void SetUp() override
    {
        // One listed reader, accepted by the selection step, so every run uses that name unless a
        // test clears the steps.
        SelfTestBench::SetUp();
        UseReaders({"Vornake RW-100 0"});
        Then(AcceptSelection());
    }

    // Each status poll moves the clock on by `step` ms. A wait or hold that never ends would
    // poll for ever without asking for input: it fails at a bound of its own instead.
    void AdvanceClockPerPoll(DWORD step)
    {
        // index counts status polls from zero. The throw ends RunProgram with the log text
        // attached, so a run that never stops fails with the lines it had written.
        script().onStatusPoll = [this, step](unsigned index) {
            if (index > kMaxPolls)
                throw std::runtime_error("no end after " + std::to_string(kMaxPolls) + " status polls; log so far:\n" +
                                         LogText());
            m_dwTick += step;
        };
    }
    // Far above any case here: the longest, 1 ms per poll through a five-second hold, needs about
    // 5000 polls.
    static constexpr unsigned kMaxPolls = 100000;

    // Clicks run, waits for a log that ends with `last`, then exits.
    void RunOnceUntil(const char* last)
    {
        // Four steps in all: the selection accepted in SetUp, the two queued here and the exit;
        // StepsDone below counts them.
        Then(WhenMainShownClickRun());
        Then(WhenLogEndsWith(last, [this] {
            m_captionAtEnd = RunCaption();
            m_paneAtEnd = LogText();
            HWND log = GetDlgItem(MainDialog(), IDC_LOG);
            // The low word of EM_GETSEL is the selection start, which with nothing selected is the
            // caret position.
            m_caretAtEnd = static_cast<int>(SendMessageA(log, EM_GETSEL, 0, 0) & 0xFFFF);
        }));
        Then(ExitMain());
        RunProgram();
        EXPECT_EQ(StepsDone(), 4u) << "the script did not finish; log so far:\n" << m_finalLog;
    }

    // Names of the PC/SC calls made from the first status poll on.
    static std::vector<std::string> RunCalls()
    {
        std::vector<std::string> names;
        // inRun turns true at the first poll and stays true; the polls themselves are skipped,
        // leaving connects, disconnects and releases.
        bool inRun = false;
        for (const auto& c : winscard_double::calls()) {
            inRun = inRun || c.function == "SCardGetStatusChange";
            if (inRun && c.function != "SCardGetStatusChange")
                names.push_back(c.function);
        }
        return names;
    }

    std::string m_captionAtEnd;
    std::string m_paneAtEnd;
    int m_caretAtEnd = -1;
};

TEST_F(RwcheckRun, PassLogAndCalls)
{
    script().slot = Slot::Present;
    AdvanceClockPerPoll(1000);
    RunOnceUntil(kLogPassed);
    const std::string expected = Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogPoweredOff, kLogPassed});
    EXPECT_EQ(m_finalLog, expected);
    EXPECT_EQ(m_paneAtEnd, expected);
    EXPECT_EQ(m_captionAtEnd, kTextRun);
    // The caret stands on the empty last line, so the view shows the end.
    EXPECT_EQ(m_caretAtEnd, static_cast<int>(expected.size()));

    const auto& calls = winscard_double::calls();
    bool sawPoll = false;
    for (const auto& c : calls) {
        if (c.function == "SCardGetStatusChange") {
            sawPoll = true;
            EXPECT_EQ(c.reader, "Vornake RW-100 0");
            EXPECT_EQ(c.arg1, 0u) << "timeout";
            // The double packs the current state into the upper 32 bits of arg2 and the record
            // count into the lower 32.
            EXPECT_EQ(c.arg2, (uint64_t{0x10} << 32) | 1) << "current state EMPTY, one record";
            EXPECT_EQ(c.handle, script().contextValue);
        }
        if (c.function == "SCardConnect") {
            EXPECT_EQ(c.reader, "Vornake RW-100 0");
            EXPECT_EQ(c.arg1, 2u) << "shared";
            EXPECT_EQ(c.arg2, 3u) << "T=0 or T=1";
        }
        if (c.function == "SCardDisconnect") {
            EXPECT_EQ(c.arg1, 3u) << "eject";
        }
    }
    EXPECT_TRUE(sawPoll);
    // The run's own connect and disconnect come first, then the exit's disconnect and release.
    EXPECT_EQ(RunCalls(),
              (std::vector<std::string>{"SCardConnect", "SCardDisconnect", "SCardDisconnect", "SCardReleaseContext"}));
    // The exit disconnects the last handle again; both results are ignored.
    EXPECT_EQ(winscard_double::calls().back().handle, script().contextValue);
    // g_hCard still holds the card's handle after the exit; neither disconnect cleared it.
    EXPECT_EQ(g_hCard, static_cast<SCARDHANDLE>(script().cardHandle));
}

TEST_F(RwcheckRun, AbortRequestLeftFromBeforeIsClearedByANewRun)
{
    // A click on the log pane gives the wait a message to dispatch, after
    // which it looks at the abort flag.
    script().onStatusPoll = [this](unsigned index) {
        m_dwTick += 1000;
        if (index == 0)
            win32::headless::Click(GetDlgItem(MainDialog(), IDC_LOG));
        if (index == 2)
            script().slot = Slot::Present;
    };
    // A leftover abort request; had the run kept it, the dispatched click would abort the wait.
    g_bAbort = 1;
    RunOnceUntil(kLogPassed);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogPoweredOff, kLogPassed}));
}

TEST_F(RwcheckRun, CardPulledOutDuringTheHold)
{
    script().slot = Slot::Present;
    script().onStatusPoll = [this](unsigned index) {
        // At 100 ms a poll the fourth poll, where the card goes, comes well inside the five-second
        // hold.
        m_dwTick += 100;
        if (index == 3)
            script().slot = Slot::Empty;
    };
    RunOnceUntil(kLogAborted);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogRemoved, kLogAborted}));
    EXPECT_EQ(RunCalls(),
              (std::vector<std::string>{"SCardConnect", "SCardDisconnect", "SCardDisconnect", "SCardReleaseContext"}));
}

TEST_F(RwcheckRun, AbortBySecondClickWhileWaiting)
{
    std::string captionWhileWaiting;
    std::string logWhenCaptionTurned;
    Then(WhenMainShownClickRun());
    // The Run button's caption is read while the wait is on, and then the same button is clicked
    // to abort.
    Then(WhenLogEndsWith(kLogInsert, [&] {
        captionWhileWaiting = RunCaption();
        win32::headless::Click(GetDlgItem(MainDialog(), IDC_RUN));
    }));
    Then([&] {
        // The caption turns back before the run has written its last line.
        if (RunCaption() != kTextRun)
            return false;
        logWhenCaptionTurned = LogText();
        return true;
    });
    Then(WhenLogEndsWith(kLogAborted, [] {}));
    Then(ExitMain());
    RunProgram();
    // The selection step plus the five queued here.
    EXPECT_EQ(StepsDone(), 6u);
    EXPECT_EQ(captionWhileWaiting, kTextAbort);
    EXPECT_EQ(logWhenCaptionTurned, kLogInsert);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogAborted}));
    // No card was connected, so only the exit's disconnect and release follow the polls.
    EXPECT_EQ(RunCalls(), (std::vector<std::string>{"SCardDisconnect", "SCardReleaseContext"}));
}

TEST_F(RwcheckRun, OutcomesOfTheConnectAndTheWaits)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* last;
        std::string log;
        std::vector<std::string> calls;
    };
    // The disconnect and release the exit always makes after the run's own calls.
    const std::vector<std::string> exitCalls{"SCardDisconnect", "SCardReleaseContext"};
    auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    const Case cases[] = {
        {"no answer from the card",
         [] {
             script().slot = Slot::Present;
             script().connectResult = 0x80100066;
         },
         kLogFailed, Log({kLogInsert, kLogNoResponse, kLogFailed}), with({"SCardConnect"}, exitCalls)},
        {"card gone at connect",
         [] {
             script().slot = Slot::Present;
             script().connectResult = 0x80100069;
         },
         kLogFailed, Log({kLogInsert, kLogNoCard, kLogFailed}), with({"SCardConnect"}, exitCalls)},
        {"other connect failure",
         [] {
             script().slot = Slot::Present;
             script().connectResult = 0x8010000B;
         },
         kLogFailed, Log({kLogInsert}) + LogWithCode(kLogPowerOnFailed, 0x8010000B) + kLogFailed,
         with({"SCardConnect"}, exitCalls)},
        {"insert check fails while waiting",
         [] {
             // Two timeouts keep the wait going; the third poll fails with the reader-unavailable
             // code, which ends the run.
             script().statusResults = {0x8010000A, 0x8010000A, 0x80100017};
         },
         kLogFailed, Log({kLogInsert}) + LogWithCode(kLogInsertCheckFailed, 0x80100017) + kLogFailed, exitCalls},
        {"insert check fails during the hold",
         [] {
             script().slot = Slot::Present;
             // Two successes find the card and start the hold; the third poll fails with the
             // invalid-parameter code during the hold.
             script().statusResults = {0, 0, 0x80100004};
         },
         kLogFailed,
         Log({kLogInsert, kLogPoweredOn, kLogHolding}) + LogWithCode(kLogInsertCheckFailed, 0x80100004) + kLogFailed,
         with({"SCardConnect", "SCardDisconnect"}, exitCalls)},
        {"power-off fails",
         [] {
             script().slot = Slot::Present;
             // The run's disconnect fails with the invalid-handle code, which is logged as a
             // power-off failure.
             script().disconnectResult = 0x80100003;
         },
         kLogFailed,
         Log({kLogInsert, kLogPoweredOn, kLogHolding}) + LogWithCode(kLogPowerOffFailed, 0x80100003) + kLogFailed,
         with({"SCardConnect", "SCardDisconnect"}, exitCalls)},
        {"reader neither empty nor present during the hold counts as removed",
         [] {
             script().slot = Slot::Present;
             // This case sets its own hook, so the loop below adds no clock advance; the slot
             // change, not time, ends the hold.
             script().onStatusPoll = [](unsigned index) {
                 if (index == 2)
                     script().slot = Slot::Unavailable;
             };
         },
         kLogAborted, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogRemoved, kLogAborted}),
         with({"SCardConnect", "SCardDisconnect"}, exitCalls)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets fresh fixture state and newly queued steps, and TearDown closes it before
        // the next case.
        SetUp();
        c.arrange();
        if (!script().onStatusPoll)
            AdvanceClockPerPoll(1000);
        RunOnceUntil(c.last);
        EXPECT_EQ(m_finalLog, c.log);
        EXPECT_EQ(RunCalls(), c.calls);
        TearDown();
    }
}

TEST_F(RwcheckRun, UnknownReaderNameFailsTheFirstPoll)
{
    // Typed into the selection dialog instead of taking the listed one.
    ClearSteps();
    Then([] {
        HWND dlg = SelectDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        return win32::headless::Type(GetDlgItem(dlg, IDC_READER_LIST), "No Such Reader", true) &&
               win32::headless::Click(GetDlgItem(dlg, IDOK));
    });
    RunOnceUntil(kLogFailed);
    // The first poll fails with the unknown-reader code, and the run stops without polling again.
    EXPECT_EQ(m_finalLog, Log({kLogInsert}) + LogWithCode(kLogInsertCheckFailed, 0x80100009) + kLogFailed);
    EXPECT_EQ(winscard_double::statusPolls(), 1u);
}

TEST_F(RwcheckRun, UnavailableReaderKeepsTheWaitGoing)
{
    // Unavailable is neither empty nor present; the wait keeps polling through it until the card
    // appears at poll 5.
    script().slot = Slot::Unavailable;
    script().onStatusPoll = [this](unsigned index) {
        m_dwTick += 1000;
        if (index == 5)
            script().slot = Slot::Present;
    };
    RunOnceUntil(kLogPassed);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogPoweredOff, kLogPassed}));
}

TEST_F(RwcheckRun, HoldLastsUntilAPollFindsMoreThanFiveSecondsGone)
{
    struct Case {
        DWORD start;
        DWORD step;
        unsigned holdPolls;  // polls after the one that found the card
    };
    const Case cases[] = {
        {0, 2500, 3},            // 2500, 5000 (still held), 7500
        {0, 5001, 1},            // already over at the first check
        {0, 1, 5001},            // held through every millisecond up to 5000
        {0xFFFFF000u, 1000, 6},  // the tick counter wraps during the hold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SCOPED_TRACE(c.step);
        SetUp();
        win32::headless::SetPeekLimit(0);
        // The wrap case starts 4096 ms before the 32-bit tick rolls over. Its sixth poll shows
        // 6000 ms gone only if the elapsed time survives the wrap.
        m_dwTick = c.start;
        script().slot = Slot::Present;
        unsigned connectedAt = 0;
        // connectedAt holds the poll count when the card was connected, so the difference below
        // counts only the polls of the hold.
        script().onConnect = [&] { connectedAt = winscard_double::statusPolls(); };
        AdvanceClockPerPoll(c.step);
        RunOnceUntil(kLogPassed);
        EXPECT_EQ(winscard_double::statusPolls() - connectedAt, c.holdPolls);
        TearDown();
    }
}

TEST_F(RwcheckRun, CardPresentAtStartStillLogsTheInsertLineFirst)
{
    script().slot = Slot::Present;
    AdvanceClockPerPoll(3000);
    RunOnceUntil(kLogPassed);
    // rfind from position 0 matches only at the start, so the insert line must come first.
    EXPECT_EQ(m_finalLog.rfind(kLogInsert, 0), 0u);
    // One poll found the card, two more held it past five seconds.
    EXPECT_EQ(winscard_double::statusPolls(), 3u);
}

TEST_F(RwcheckRun, EachRunStartsWithAnEmptyLog)
{
    script().slot = Slot::Present;
    script().connectResult = 0x80100066;
    std::string afterFirst;
    Then(WhenMainShownClickRun());
    Then(WhenLogEndsWith(kLogFailed, [&] {
        afterFirst = LogText();
        // With the scripted failure cleared and the clock moving, the second run, started by this
        // click, can pass.
        script().connectResult.reset();
        AdvanceClockPerPoll(1000);
        win32::headless::Click(GetDlgItem(MainDialog(), IDC_RUN));
    }));
    Then(WhenLogEndsWith(kLogPassed, [] {}));
    Then(ExitMain());
    RunProgram();
    // The selection step plus the four queued here.
    EXPECT_EQ(StepsDone(), 5u);
    EXPECT_EQ(afterFirst, Log({kLogInsert, kLogNoResponse, kLogFailed}));
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogPoweredOff, kLogPassed}));
}

TEST_F(RwcheckRun, AbortDuringTheHold)
{
    script().slot = Slot::Present;
    Then(WhenMainShownClickRun());
    // A click on Run while holding is the abort request.
    Then(WhenLogEndsWith(kLogHolding, [] { win32::headless::Click(GetDlgItem(MainDialog(), IDC_RUN)); }));
    Then(WhenLogEndsWith(kLogAborted, [] {}));
    Then(ExitMain());
    RunProgram();
    EXPECT_EQ(StepsDone(), 5u);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogAborted}));
    EXPECT_EQ(RunCalls(),
              (std::vector<std::string>{"SCardConnect", "SCardDisconnect", "SCardDisconnect", "SCardReleaseContext"}));
}

TEST_F(RwcheckRun, AbortClickedWhilePoweringOnEndsTheHold)
{
    // The click arrives while the card is being powered on and is dispatched
    // inside the first power-on line; a later input reaches the hold.
    script().slot = Slot::Present;
    AdvanceClockPerPoll(1000);
    // The click is queued inside the connect and dispatched during the power-on line, before the
    // hold has begun.
    script().onConnect = [] { win32::headless::Click(GetDlgItem(MainDialog(), IDC_RUN)); };
    Then(WhenMainShownClickRun());
    Then(WhenLogEndsWith(kLogHolding, [] { win32::headless::Click(GetDlgItem(MainDialog(), IDC_LOG)); }));
    Then(WhenLogEndsWith(kLogAborted, [] {}));
    Then(ExitMain());
    RunProgram();
    EXPECT_EQ(StepsDone(), 5u);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogAborted}));
    // The hold ended on the abort before its five seconds were up.
    EXPECT_LT(winscard_double::statusPolls(), 3u) << "the hold must not have run its time";
}

TEST_F(RwcheckRun, ClickAgainWhileAnAbortedRunWindsDownStartsNoSecondRun)
{
    // Two clicks while the card is powered on: the first, dispatched inside
    // the first power-on line, aborts; the second, dispatched inside the next
    // line, finds g_bRunning already 0 but the run still going.
    script().slot = Slot::Present;
    AdvanceClockPerPoll(1000);
    bool clicked = false;
    // The guard keeps both clicks to the first connect.
    script().onConnect = [&clicked] {
        if (clicked)
            return;
        clicked = true;
        win32::headless::Click(GetDlgItem(MainDialog(), IDC_RUN));
        win32::headless::Click(GetDlgItem(MainDialog(), IDC_RUN));
    };
    Then(WhenMainShownClickRun());
    Then(WhenLogEndsWith(kLogHolding, [] { win32::headless::Click(GetDlgItem(MainDialog(), IDC_LOG)); }));
    Then(WhenLogEndsWith(kLogAborted, [] {}));
    Then(ExitMain());
    RunProgram();
    EXPECT_EQ(StepsDone(), 5u);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogAborted}));
    // One connection, disconnected by the run; then the exit's clean-up.
    EXPECT_EQ(RunCalls(),
              (std::vector<std::string>{"SCardConnect", "SCardDisconnect", "SCardDisconnect", "SCardReleaseContext"}));
    // The second click did not start another run, and the flag is still clear at the end.
    EXPECT_EQ(g_bRunning, 0);
}

TEST_F(RwcheckRun, CloseWhileWaitingEndsRunAndProgramWithoutABox)
{
    Then(WhenMainShownClickRun());
    Then([] {
        // Some polls into the wait for the card.
        if (winscard_double::statusPolls() < 3)
            return false;
        EXPECT_EQ(LogText(), kLogInsert);
        // Closing the main dialog ends the modal loop with IDCANCEL and stops the wait.
        return win32::headless::Close(MainDialog());
    });
    RunProgram();
    EXPECT_EQ(StepsDone(), 3u);
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogAborted}));
    EXPECT_TRUE(win32::headless::MessageBoxes().empty());
    EXPECT_EQ(RunCalls(), (std::vector<std::string>{"SCardDisconnect", "SCardReleaseContext"}));
    // Nothing was connected: the handle given to the disconnect is zero.
    for (const auto& c : winscard_double::calls()) {
        if (c.function == "SCardDisconnect") {
            // Zero, because no connect was ever made.
            EXPECT_EQ(c.handle, 0);
        }
    }
}

TEST_F(RwcheckRun, CloseDuringTheHoldReleasesFirstThenTheRunDisconnects)
{
    script().slot = Slot::Present;
    Then(WhenMainShownClickRun());
    Then(WhenLogEndsWith(kLogHolding, [] { win32::headless::Close(MainDialog()); }));
    RunProgram();
    EXPECT_EQ(StepsDone(), 3u);
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogAborted}));
    EXPECT_TRUE(win32::headless::MessageBoxes().empty());
    // The nested cancel disconnects and releases at once; the hold then ends
    // and the run disconnects the same card again, result ignored.
    EXPECT_EQ(RunCalls(),
              (std::vector<std::string>{"SCardConnect", "SCardDisconnect", "SCardReleaseContext", "SCardDisconnect"}));
    // The last call is the run's disconnect of the card handle, made after the release.
    EXPECT_EQ(winscard_double::calls().back().handle, script().cardHandle);
}

}  // namespace
}  // namespace selftesttest
