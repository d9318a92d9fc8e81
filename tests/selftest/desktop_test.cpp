// rwcheck on the desktop front, in a virtual X server, against the winscard test double. Its
// windows are found by title and driven with real input events (xdotool); what happens is read
// from the window model, as the headless tests read it. Pictures of the main dialog after a run
// and of a message box are left in the build tree for a person to look at.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell.h"

#include "selftest_fixture.h"
#include "win32_gtk.h"
#include "x_display.h"

namespace {

using namespace selftesttest;
using Clock = std::chrono::steady_clock;

std::string g_noDisplay = "not started";

class VirtualDisplay : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
            g_noDisplay = "xdotool is not installed";
            return;
        }
        std::string why;
        g_noDisplay = selftesttest::StartVirtualDisplay(why) ? "" : why;
    }
    void TearDown() override
    {
        selftesttest::StopVirtualDisplay();
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

// The X window whose title is exactly the (UTF-8) text; 0 while there is none (or it is not
// mapped yet).
unsigned long XWindowTitled(const std::string& utf8)
{
    return selftesttest::FindWindowTitled(utf8);
}

void XdoTool(const std::string& args)
{
    Shell("timeout 10 xdotool " + args + " 2>&1");
}

// Keys as a person presses them, into the window with the title.
bool PressKeys(const std::string& titleUtf8, const std::string& keys)
{
    const unsigned long id = XWindowTitled(titleUtf8);
    if (id == 0)
        return false;
    XdoTool("windowfocus --sync " + std::to_string(id));
    XdoTool("key --delay 30 " + keys);
    return true;
}

// A mouse click at a point of a control's widget (by default its middle).
bool ClickControl(const std::string& titleUtf8, HWND control, double fx = 0.5, double fy = 0.5)
{
    const unsigned long id = XWindowTitled(titleUtf8);
    const auto box = win32::gtk::ControlBox(control);
    if (id == 0 || !box)
        return false;
    const int x = box->x + static_cast<int>(box->width * fx);
    const int y = box->y + static_cast<int>(box->height * fy);
    XdoTool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) +
            " click 1");
    return true;
}

bool Shown(HWND window)
{
    return window != NULL && IsWindowVisible(window);
}

std::string PicturePath(const std::string& name)
{
    mkdir(DESKTOP_PICTURE_DIR, 0755);
    return std::string(DESKTOP_PICTURE_DIR) + "/" + name;
}

class RwcheckDesktop : public SelfTestBench {
protected:
    void SetUp() override
    {
        if (!g_noDisplay.empty())
            GTEST_SKIP() << g_noDisplay;
        SelfTestBench::SetUp();
        ASSERT_TRUE(win32::gtk::Use());
        // Each status poll takes a quarter of a second of the program's clock.
        winscard_double::script().onStatusPoll = [this](unsigned) { m_dwTick += 250; };
        m_lastProgress = Clock::now();
        win32::gtk::SetInputHook([this] {
            if (m_step < m_script.size() && m_script[m_step]()) {
                ++m_step;
                m_lastProgress = Clock::now();
            } else if (Clock::now() - m_lastProgress > std::chrono::seconds(20)) {
                m_lastProgress = Clock::now();
                throw std::runtime_error("script stuck before step " + std::to_string(m_step) + "; screen:\n" +
                                         win32::headless::Screen());
            }
        });
    }
    void TearDown() override
    {
        if (!g_noDisplay.empty())
            return;
        win32::gtk::SetInputHook({});
        SelfTestBench::TearDown();
    }

    void Step(std::function<bool()> step)
    {
        m_script.push_back(std::move(step));
    }

    std::vector<std::function<bool()>> m_script;
    size_t m_step = 0;
    Clock::time_point m_lastProgress;
};

const std::string kMainTitle = "リーダライタ自己診断プログラム";
const std::string kSelectTitle = "リーダライタ選択";
const std::string kBoxTitle = "PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ";

TEST_F(RwcheckDesktop, ChooseFromTheListRunToTheEndAndLeaveWithEsc)
{
    UseReaders({"Vornake RW-100 0", "Vornake RW-100 1"});
    winscard_double::script().slot = winscard_double::Slot::Present;
    HWND combo = NULL;
    // The list opens under the mouse; the second reader is taken with the keys of the list.
    Step([&] {
        HWND dlg = SelectDialog();
        if (!Shown(dlg))
            return false;
        combo = GetDlgItem(dlg, IDC_READER_LIST);
        if (!win32::gtk::ControlBox(combo))
            return false;
        win32::gtk::SavePicture(dlg, PicturePath("rwcheck-reader-selection.png"));
        return ClickControl(kSelectTitle, combo, 0.95);
    });
    Step([&] {
        if (!win32::gtk::ListOpen(combo))
            return false;
        XdoTool("key --delay 30 Down Return");
        return true;
    });
    Step([&] {
        if (SendMessageA(combo, CB_GETCURSEL, 0, 0) != 1 || win32::gtk::ListOpen(combo))
            return false;
        return ClickControl(kSelectTitle, GetDlgItem(SelectDialog(), IDOK));
    });
    Step([&] {
        HWND dlg = MainDialog();
        if (!Shown(dlg) || !IsWindowEnabled(dlg) || win32::headless::Text(GetDlgItem(dlg, IDC_READER)).empty())
            return false;
        return ClickControl(kMainTitle, GetDlgItem(dlg, IDC_RUN));
    });
    bool pictured = false;
    Step([&] {
        const std::string log = LogText();
        if (log.size() < std::strlen(kLogPassed) ||
            log.compare(log.size() - std::strlen(kLogPassed), std::string::npos, kLogPassed) != 0)
            return false;
        if (RunCaption() != kTextRun)
            return false;
        pictured = win32::gtk::SavePicture(MainDialog(), PicturePath("rwcheck-main-after-run.png"));
        return PressKeys(kMainTitle, "Escape");
    });
    RunProgram();

    EXPECT_EQ(m_step, m_script.size());
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    EXPECT_STREQ(g_szReader, "Vornake RW-100 1");
    EXPECT_EQ(m_finalReader, "Vornake RW-100 1");
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogPoweredOn, kLogHolding, kLogPoweredOff, kLogPassed}));
    EXPECT_TRUE(pictured);
    const auto calls = winscard_double::callNames();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "SCardReleaseContext");
}

TEST_F(RwcheckDesktop, StartupFailureShowsOnlyTheMessageBox)
{
    winscard_double::script().establishResult = 0x80100006;
    bool pictured = false;
    Step([&] {
        HWND box = MessageBoxWindow();
        if (!Shown(box) || !win32::gtk::ControlBox(GetDlgItem(box, IDOK)))
            return false;
        pictured = win32::gtk::SavePicture(box, PicturePath("rwcheck-message-box.png"));
        return ClickControl(kBoxTitle, GetDlgItem(box, IDOK));
    });
    RunProgram();

    EXPECT_EQ(m_step, m_script.size());
    ASSERT_EQ(win32::headless::MessageBoxes().size(), 1u);
    EXPECT_EQ(win32::headless::MessageBoxes()[0].caption, kTextCaption);
    EXPECT_EQ(win32::headless::MessageBoxes()[0].text, std::string(kTextExecError) + " SCARD_E_NO_MEMORY(0x80100006)");
    EXPECT_FALSE(MainDialogWasShown());
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    EXPECT_TRUE(pictured);
}

TEST_F(RwcheckDesktop, TabMovesTheFocusAndTheCloseBoxEndsTheProgramLikeExit)
{
    // Enter takes the preselected reader: OK has the focus.
    Step([&] { return Shown(SelectDialog()) && PressKeys(kSelectTitle, "Return"); });
    // Tab moves the focus from the run button to the exit button, as on the other fronts.
    Step([&] {
        HWND dlg = MainDialog();
        return Shown(dlg) && IsWindowEnabled(dlg) && GetFocus() == GetDlgItem(dlg, IDC_RUN) &&
               PressKeys(kMainTitle, "Tab");
    });
    std::vector<std::pair<int, int>> icons;
    Step([&] {
        HWND dlg = MainDialog();
        if (GetFocus() != GetDlgItem(dlg, IDCANCEL))
            return false;
        const unsigned long id = XWindowTitled(kMainTitle);
        icons = selftesttest::IconSizes(id);
        return id != 0 && selftesttest::SendCloseRequest(id);
    });
    RunProgram();

    EXPECT_EQ(m_step, m_script.size());
    // The program's icon, both of its pictures, is the window's.
    EXPECT_EQ(icons, (std::vector<std::pair<int, int>>{{32, 32}, {16, 16}}));
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    EXPECT_STREQ(g_szReader, "Vornake RW-100 0");
    const auto calls = winscard_double::callNames();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "SCardDisconnect");
    EXPECT_EQ(calls.back(), "SCardReleaseContext");
}

TEST_F(RwcheckDesktop, ASecondClickAbortsARunThatWaitsForACard)
{
    // No card and a clock that stands still: the run keeps polling, and the dialog keeps taking
    // clicks meanwhile.
    winscard_double::script().onStatusPoll = nullptr;
    Step([&] { return Shown(SelectDialog()) && PressKeys(kSelectTitle, "Return"); });
    Step([&] {
        HWND dlg = MainDialog();
        return Shown(dlg) && IsWindowEnabled(dlg) && ClickControl(kMainTitle, GetDlgItem(dlg, IDC_RUN));
    });
    Step([&] {
        if (LogText() != kLogInsert || RunCaption() != kTextAbort)
            return false;
        return ClickControl(kMainTitle, GetDlgItem(MainDialog(), IDC_RUN));
    });
    Step([&] {
        if (LogText() != Log({kLogInsert, kLogAborted}) || RunCaption() != kTextRun)
            return false;
        return ClickControl(kMainTitle, GetDlgItem(MainDialog(), IDCANCEL));
    });
    RunProgram();

    EXPECT_EQ(m_step, m_script.size());
    EXPECT_EQ(m_finalLog, Log({kLogInsert, kLogAborted}));
    EXPECT_EQ(m_nModalResult, IDCANCEL);
}

// The real program, given a display and nothing else, opens its windows there.
TEST(RwcheckDesktopChoice, ADisplayIsChosenWithoutBeingAskedFor)
{
    if (!g_noDisplay.empty())
        GTEST_SKIP() << g_noDisplay;
    const std::string done = ::testing::TempDir() + "rwcheck-desktop-" + std::to_string(getpid()) + ".exit";
    std::remove(done.c_str());
    const std::string command = std::string("( env -u SLOTRW_WIN32_FRONT -u WAYLAND_DISPLAY ") +
                                "SLOTRW_WIN32_DLLMAP='winscard.dll=" + WINSCARD_DOUBLE_PATH + "' " +
                                "SLOTRW_WIN32_SCARDSVR=running SLOTRW_WIN32_SCARDSVR_INSTALLED=yes '" + RWCHECK_PATH +
                                "' </dev/null >/dev/null 2>&1; echo \"exit=$?\" >'" + done + "' ) &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    unsigned long select = 0;
    for (int i = 0; i < 400 && select == 0; ++i) {
        select = XWindowTitled(kSelectTitle);
        if (select == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(select, 0u) << "the reader selection never showed on the display";
    // Its close box cancels the selection, which ends the program quietly.
    selftesttest::SendCloseRequest(select);
    std::string line;
    for (int i = 0; i < 400 && line.empty(); ++i) {
        std::ifstream in(done);
        std::getline(in, line);
        if (line.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(line, "exit=0");
    std::remove(done.c_str());
}

}  // namespace
