// Which front the real rwcheck takes from its surroundings, and what the terminal front tells a
// user: with neither a display nor a terminal it says so and exits; in a terminal the last row
// names the keys, or says why Japanese text cannot be shown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell.h"

namespace {

using selftesttest::Shell;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kDoubleEnv = std::string("SLOTRW_WIN32_DLLMAP='winscard.dll=") + WINSCARD_DOUBLE_PATH +
                               "' SLOTRW_WIN32_SCARDSVR=running SLOTRW_WIN32_SCARDSVR_INSTALLED=yes ";

TEST(RwcheckFrontChoice, WithoutDisplayOrTerminalItSaysSoInOneLineAndExits)
{
    struct Case {
        const char* name;
        const char* front;  // SLOTRW_WIN32_FRONT, or "" for none
        const char* says;
    };
    const Case cases[] = {
        {"nothing asked for", "", "no display (DISPLAY, WAYLAND_DISPLAY) and no terminal"},
        {"the desktop asked for", "gtk", "no display can be opened"},
        {"an unknown front", "desk", "must be gtk, terminal or headless"},
    };
    const std::string err = ::testing::TempDir() + "rwcheck-front-" + std::to_string(getpid()) + ".err";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Output into a pipe, input from nothing: no terminal; no display either.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY SLOTRW_WIN32_FRONT='" + std::string(c.front) +
                                    "' " + kDoubleEnv + "'" + RWCHECK_PATH + "' </dev/null 2>'" + err +
                                    "'; echo \"exit=$?\"";
        const std::string out = Shell(command);
        EXPECT_EQ(out, "exit=2\n");
        const std::string said = ReadFile(err);
        EXPECT_EQ(said.find("rwcheck: "), 0u) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    }
    std::remove(err.c_str());
}

class RwcheckTerminalRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tmux is not installed";
        // A server of its own per test: the last test's may still be on its way out.
        m_socket = "rwcheck-rows-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_err = ::testing::TempDir() + m_socket + ".err";
    }
    void TearDown() override
    {
        if (!m_socket.empty())
            Shell(Tmux("kill-server") + " >/dev/null 2>&1");
        std::remove(m_err.c_str());
    }

    std::string Tmux(const std::string& args) const
    {
        return "tmux -u -L " + m_socket + " -f /dev/null " + args;
    }
    std::string Screen() const
    {
        return Shell(Tmux("capture-pane -p -t rw") + " 2>&1");
    }

    // Starts rwcheck in an 80x25 terminal with the locale settings given.
    void Start(const std::string& locale)
    {
        const std::string script = ::testing::TempDir() + m_socket + ".sh";
        std::ofstream out(script);
        out << "unset DISPLAY WAYLAND_DISPLAY LANG LC_ALL LC_CTYPE\n"
            << "export TERM=xterm-256color " << locale << " SLOTRW_WIN32_FRONT=terminal " << kDoubleEnv << "\n"
            << "'" << RWCHECK_PATH << "' 2>'" << m_err << "'\n"
            << "sleep 60\n";
        out.close();
        Shell(Tmux("new-session -d -s rw -x 80 -y 25 'sh " + script + "'"));
    }

    // The terminal's last row once the reader selection shows (ten seconds at most).
    std::string LastRowWhenShown() const
    {
        for (int i = 0; i < 200; ++i) {
            const std::string screen = Screen();
            if (screen.find("Vornake") != std::string::npos || screen.find("RW-100") != std::string::npos) {
                std::istringstream rows(screen);
                std::string row, last;
                int n = 0;
                while (std::getline(rows, row) && n++ < 25)
                    last = row;
                return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "(never shown)\n" + Screen();
    }

    // The last row once it holds `text` (the selection and the row under it are drawn one after
    // the other, so the first screen with the selection may not have the row yet); the last row
    // seen when it never does within ten seconds.
    std::string LastRowOnceItHas(const std::string& text) const
    {
        std::string last;
        for (int i = 0; i < 200; ++i) {
            last = LastRowWhenShown();
            if (last.find(text) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

    // What rwcheck wrote to its error output, once a whole line is there (ten seconds at most).
    std::string ErrorLine() const
    {
        std::string said;
        for (int i = 0; i < 200; ++i) {
            said = ReadFile(m_err);
            if (!said.empty() && said.back() == '\n')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return said;
    }

    std::string m_socket;
    std::string m_err;
};

TEST_F(RwcheckTerminalRows, TheLastRowNamesTheKeysThatWork)
{
    Start("LANG=C.UTF-8");
    const std::string last = LastRowOnceItHas("Esc: close");
    EXPECT_NE(last.find("Tab: next"), std::string::npos) << last;
    EXPECT_NE(last.find("Space: press button"), std::string::npos) << last;
    EXPECT_NE(last.find("Esc: close"), std::string::npos) << last;
    EXPECT_EQ(ReadFile(m_err), "");
}

TEST_F(RwcheckTerminalRows, ALocaleWithoutJapaneseIsNamedOnceAndInTheLastRow)
{
    Start("LC_ALL=C");
    const std::string last = LastRowOnceItHas("has no Japanese");
    EXPECT_NE(last.find("has no Japanese: start with LANG=C.UTF-8"), std::string::npos) << last;
    const std::string said = ErrorLine();
    EXPECT_NE(said.find("run with a UTF-8 locale"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

// A Japanese terminal that is not UTF-8 (EUC-JP here) gets the texts in its own character set.
TEST(RwcheckJapaneseLocale, AnEucJpTerminalGetsEucJpText)
{
    const std::string dir = ::testing::TempDir() + "rwcheck-locale-" + std::to_string(getpid());
    if (std::system("command -v localedef >/dev/null 2>&1 && command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "localedef or script is not installed";
    if (std::system(("mkdir -p '" + dir + "' && localedef -i ja_JP -f EUC-JP '" + dir + "/ja_JP.eucJP' >/dev/null 2>&1")
                        .c_str()) != 0)
        GTEST_SKIP() << "no EUC-JP locale can be made here";
    const std::string typescript = dir + "/screen";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LOCPATH", dir.c_str(), 1);
        setenv("LANG", "ja_JP.eucJP", 1);
        unsetenv("LC_ALL");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("TERM", "xterm", 1);
        setenv("SLOTRW_WIN32_FRONT", "terminal", 1);
        setenv("SLOTRW_WIN32_DLLMAP", (std::string("winscard.dll=") + WINSCARD_DOUBLE_PATH).c_str(), 1);
        setenv("SLOTRW_WIN32_SCARDSVR", "running", 1);
        setenv("SLOTRW_WIN32_SCARDSVR_INSTALLED", "yes", 1);
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("script", "script", "-qfc", RWCHECK_PATH, typescript.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // "リーダライタ選択" (the selection dialog's caption) as EUC-JP and as UTF-8 bytes.
    const std::string euc = "\xA5\xEA\xA1\xBC\xA5\xC0\xA5\xE9\xA5\xA4\xA5\xBF\xC1\xAA\xC2\xF2";
    const std::string utf8 = "リーダライタ選択";
    std::string shown;
    for (int i = 0; i < 200 && shown.find(euc) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = ReadFile(typescript);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(shown.find(euc), std::string::npos) << shown;
    EXPECT_EQ(shown.find(utf8), std::string::npos);
    EXPECT_NE(shown.find("Tab: next"), std::string::npos);
    EXPECT_EQ(shown.find("no Japanese"), std::string::npos);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
