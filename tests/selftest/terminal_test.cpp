// The real rwcheck program in a terminal (tmux), through the terminal front,
// against the winscard test double.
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

class RwcheckTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tmux is not installed";
        m_socket = "rwcheck-test-" + std::to_string(getpid());
        m_done = ::testing::TempDir() + m_socket + ".exit";
        std::remove(m_done.c_str());
    }
    void TearDown() override
    {
        if (!m_socket.empty())
            Shell(Tmux("kill-server") + " 2>&1");
        std::remove(m_done.c_str());
    }

    std::string Tmux(const std::string& args) const
    {
        return "tmux -L " + m_socket + " " + args;
    }
    std::string Screen() const
    {
        return Shell(Tmux("capture-pane -p -t rw") + " 2>&1");
    }
    void Keys(const std::string& keys) const
    {
        Shell(Tmux("send-keys -t rw " + keys));
    }

    // Waits up to ten seconds for the screen to show `utf8`.
    bool WaitFor(const std::string& utf8) const
    {
        for (int i = 0; i < 200; ++i) {
            if (Screen().find(utf8) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string ExitLine() const
    {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(m_done);
            std::string line;
            if (std::getline(in, line) && !line.empty())
                return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    std::string m_socket;
    std::string m_done;
};

TEST_F(RwcheckTerminal, SelectRunAndExit)
{
    // The program's environment goes into a script, away from tmux's quoting.
    const std::string script = ::testing::TempDir() + m_socket + ".sh";
    const std::string errors = ::testing::TempDir() + m_socket + ".err";
    {
        std::ofstream out(script);
        out << "export TERM=xterm-256color LANG=C.UTF-8 SLOTRW_WIN32_FRONT=terminal\n"
            << "export SLOTRW_WIN32_DLLMAP='winscard.dll=" << WINSCARD_DOUBLE_PATH << "'\n"
            << "export SLOTRW_WIN32_SCARDSVR=running SLOTRW_WIN32_SCARDSVR_INSTALLED=yes\n"
            << "export SLOTRW_WINSCARD_DOUBLE='readers=Vornake RW-100 0|Vornake RW-100 1;"
               "slot=present;connect=0x80100066'\n"
            << "'" << RWCHECK_PATH << "' 2>'" << errors << "'\n"
            << "echo exit=$? > '" << m_done << "'\n";
    }
    Shell(Tmux("new-session -d -s rw -x 80 -y 25 'sh " + script + "'"));

    ASSERT_TRUE(WaitFor("リーダライタ選択")) << Screen();
    EXPECT_NE(Screen().find("Vornake RW-100 0"), std::string::npos) << Screen();
    Keys("Enter");  // OK has the focus: take the preselected reader

    ASSERT_TRUE(WaitFor("リーダライタ自己診断プログラム")) << Screen();
    EXPECT_TRUE(WaitFor("Vornake RW-100 0")) << Screen();
    Keys("Enter");  // the run button has the focus

    ASSERT_TRUE(WaitFor("自己診断で異常が発生しました。")) << Screen();
    const std::string screen = Screen();
    EXPECT_NE(screen.find("ICカードを挿入して下さい。"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ICカードからレスポンスがありません。"), std::string::npos) << screen;
    // The whole dialog fits in 80x25: the log's long line wraps, the bottom of the dialog shows.
    EXPECT_NE(screen.find("しか、ICカードが壊れている可能性があります。"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Copyright (C) Vornake"), std::string::npos) << screen;

    Keys("Escape");
    EXPECT_EQ(ExitLine(), "exit=0");
    std::ifstream err(errors);
    std::stringstream errText;
    errText << err.rdbuf();
    EXPECT_EQ(errText.str(), "");
    std::remove(script.c_str());
    std::remove(errors.c_str());
}

}  // namespace
