/*
 * Implements the bench. SetUp resets the simulated window system, settings, winscard double and
 * the program's globals, maps "winscard.dll" to the double, and installs an input hook that runs
 * the step script one step per input request. RunProgram runs the main dialog modally as the
 * application would, and the steps drive it from inside that modal loop. The steps built here poll
 * for a window by caption and return false to wait until it is visible. Tests queue steps with
 * Then before RunProgram; TearDown removes the hook and tick source that capture the bench.
 */
#include "selftest_fixture.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace selftesttest {

std::string DoublePath()
{
    return WINSCARD_DOUBLE_PATH;
}
std::string EmptyDoublePath()
{
    return WINSCARD_EMPTY_PATH;
}

// Adds no separators, so each line must carry its own "\r\n".
std::string Log(std::initializer_list<const char*> lines)
{
    std::string out;
    for (const char* line : lines)
        out += line;
    return out;
}

// The code's name is appended to the text and ended with "\r\n", the same way log lines end.
std::string LogWithCode(const char* text, DWORD code)
{
    char name[kScardErrorNameSize] = {};
    FormatSCardError(name, static_cast<LONG>(code));
    return std::string(text) + name + "\r\n";
}

void SelfTestBench::SetUp()
{
    // SetUp may run more than once in one test (the start-up cases call it per case), so every
    // piece of bench state is reset here.
    m_steps.clear();
    m_next = 0;
    m_idleRequests = 0;
    m_dwTick = 0;
    m_finalLog.clear();
    m_finalReader.clear();
    m_nModalResult = 0;
    win32::ResetWindowSystem();
    win32::ResetSettings();
    win32::headless::Use();
    // A busy wait that nothing ends fails the test instead of hanging it.
    win32::headless::SetPeekLimit(20000);
    RegisterSelfTestResources();

    // Default environment. Tests change it after SetUp, for example with MapDll or
    // SetSmartCardService.
    win32::MapDll("winscard.dll", DoublePath());
    win32::SetOsVersion(win32::OsVersion{});
    win32::SetSystemDirectory("C:\\WINDOWS\\system32");
    win32::SetServiceProgramInstalled(true);
    win32::SetSmartCardService(win32::SmartCardService::kRunning);
    // Time seen by the program is m_dwTick, so tests advance it by assigning the field.
    win32::SetTickSource([this] { return m_dwTick; });

    winscard_double::reset();

    // The program never unloads winscard; a bench starts from an unloaded one
    // so that each test's module map takes effect.
    if (g_hWinscard != NULL)
        FreeLibrary(g_hWinscard);
    g_hWinscard = NULL;
    g_hContext = 0;
    g_hCard = 0;
    std::memset(g_aszReaders, 0, sizeof g_aszReaders);
    g_nReaders = 0;
    std::memset(g_szReader, 0, sizeof g_szReader);
    g_bRunning = 0;
    g_bAbort = 0;

    // On each input request the current step is tried. True moves to the next step and clears the
    // idle count; false adds to the idle count.
    win32::headless::SetInputHook([this] {
        if (m_next < m_steps.size() && m_steps[m_next]()) {
            ++m_next;
            m_idleRequests = 0;
        } else if (++m_idleRequests > kMaxIdleRequests) {
            // A script that waits for something that never comes fails here
            // instead of spinning until the test times out.
            m_idleRequests = 0;
            // The screen dump in the message shows what the stuck step was waiting for.
            throw std::runtime_error("script stuck before step " + std::to_string(m_next) + "; screen:\n" +
                                     win32::headless::Screen());
        }
    });
}

void SelfTestBench::TearDown()
{
    // Both callbacks capture this, so they are cleared before the bench object goes away.
    win32::headless::SetInputHook({});
    win32::SetTickSource({});
    win32::ResetWindowSystem();
    win32::ResetSettings();
    winscard_double::reset();
}

void SelfTestBench::RunProgram()
{
    // What CSelfTestApp::InitInstance does, keeping the dialog object in
    // reach so its log can be read after it has ended.
    CSelfTestApp app;
    CSelfTestDlg dlg;
    app.m_pMainWnd = &dlg;
    // Blocks until the dialog ends; all input comes from the hook's steps.
    m_nModalResult = dlg.DoModal();
    m_finalLog = static_cast<LPCSTR>(dlg.m_strLog);
    m_finalReader = static_cast<LPCSTR>(dlg.m_strReader);
    app.m_pMainWnd = nullptr;
}

Step SelfTestBench::AcceptSelection()
{
    return [] {
        HWND dlg = SelectDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        return win32::headless::Click(GetDlgItem(dlg, IDOK));
    };
}

Step SelfTestBench::WhenMainShownClickRun()
{
    return [] {
        HWND dlg = MainDialog();
        if (dlg == NULL || !IsWindowVisible(dlg) || !IsWindowEnabled(dlg))
            return false;
        return win32::headless::Click(GetDlgItem(dlg, IDC_RUN));
    };
}

// The text is copied into tail, so the caller's pointer need not outlive the step.
Step SelfTestBench::WhenLogEndsWith(const char* ansi, std::function<void()> action)
{
    std::string tail = ansi;
    return [tail, action] {
        const std::string log = LogText();
        // The size check keeps log.size() - tail.size() from wrapping around when the log is
        // shorter.
        if (log.size() < tail.size() || log.compare(log.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        action();
        return true;
    };
}

Step SelfTestBench::CloseMessageBox()
{
    return [] {
        HWND box = MessageBoxWindow();
        if (box == NULL || !IsWindowVisible(box))
            return false;
        return win32::headless::Key(VK_RETURN);
    };
}

Step SelfTestBench::ExitMain()
{
    return [] {
        HWND dlg = MainDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        return win32::headless::Click(GetDlgItem(dlg, IDCANCEL));
    };
}

HWND SelfTestBench::MainDialog()
{
    return win32::headless::FindWindowByCaption(kTextMainTitle);
}
HWND SelfTestBench::SelectDialog()
{
    return win32::headless::FindWindowByCaption(kTextSelectTitle);
}
HWND SelfTestBench::MessageBoxWindow()
{
    return win32::headless::FindWindowByCaption(kTextCaption);
}

std::string SelfTestBench::LogText()
{
    HWND dlg = MainDialog();
    return dlg ? win32::headless::Text(GetDlgItem(dlg, IDC_LOG)) : std::string();
}

std::string SelfTestBench::RunCaption()
{
    HWND dlg = MainDialog();
    return dlg ? win32::headless::Text(GetDlgItem(dlg, IDC_RUN)) : std::string();
}

// Reads the history of windows shown, so the result stays true after the main dialog has closed.
bool SelfTestBench::MainDialogWasShown()
{
    for (const std::string& caption : win32::headless::ShownWindows())
        if (caption == kTextMainTitle)
            return true;
    return false;
}

void SelfTestBench::UseReaders(std::vector<std::string> names)
{
    winscard_double::script().readers = std::move(names);
}

}  // namespace selftesttest
