// A test bench for rwcheck: the headless front, the winscard test double
// behind "winscard.dll", a scripted tick count, and a step script that drives
// the dialogs from the front's input hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selftest.h"
#include "win32_headless.h"
#include "win32_resources.h"
#include "win32_settings.h"
#include "winscard_double.h"

namespace selftesttest {

// One scripted step: returns true once it has done its part; the next step
// is tried from the following input request on.
using Step = std::function<bool()>;

class SelfTestBench : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the main dialog as the application does; returns when it has
    // ended. Input comes from the steps.
    void RunProgram();

    // Adds steps to the script.
    void Then(Step step)
    {
        m_steps.push_back(std::move(step));
    }
    // Drops every step added so far.
    void ClearSteps()
    {
        m_steps.clear();
        m_next = 0;
    }
    // Index of the next step to run.
    size_t StepsDone() const
    {
        return m_next;
    }

    // Common steps.
    Step AcceptSelection();        // OK on the reader selection dialog
    Step WhenMainShownClickRun();  // click the run button once the main dialog shows
    Step WhenLogEndsWith(const char* ansi, std::function<void()> action);
    Step CloseMessageBox();  // Enter on the start-up message box
    Step ExitMain();         // click the exit button of the main dialog

    // Windows by caption (NULL when absent).
    static HWND MainDialog();
    static HWND SelectDialog();
    static HWND MessageBoxWindow();
    // The log pane's and run button's texts (CP932).
    static std::string LogText();
    static std::string RunCaption();
    // True when a window with the main dialog's caption was ever shown.
    static bool MainDialogWasShown();

    // Makes the listing return these names (plain ANSI).
    static void UseReaders(std::vector<std::string> names);

    // The scripted tick count.
    DWORD m_dwTick = 0;
    // The log text seen when the main dialog ended, and what the program's
    // globals held then.
    std::string m_finalLog;
    std::string m_finalReader;
    INT_PTR m_nModalResult = 0;

private:
    // Input requests without progress after which a script counts as stuck.
    static constexpr unsigned kMaxIdleRequests = 100000;

    std::vector<Step> m_steps;
    size_t m_next = 0;
    unsigned m_idleRequests = 0;
};

// The full text of a sequence of log lines.
std::string Log(std::initializer_list<const char*> lines);

// A log line with an error code's name, as the run builds it.
std::string LogWithCode(const char* text, DWORD code);

// The library path of the winscard test doubles.
std::string DoublePath();
std::string EmptyDoublePath();

}  // namespace selftesttest
