// The terminal front, driven through tmux: keys go in with send-keys, the screen comes back with
// capture-pane. Skipped when tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <iterator>

#include "win32_text.h"

namespace {

std::string Shell(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

class TerminalFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = "win32-term-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    result_ = std::filesystem::temp_directory_path() / (socket_ + ".txt");
    std::filesystem::remove(result_);
  }

  void TearDown() override {
    if (!socket_.empty()) Tmux("kill-server >/dev/null 2>&1");
    std::filesystem::remove(result_);
  }

  std::string Tmux(const std::string &args) { return Shell("tmux -u -L " + socket_ + " -f /dev/null " + args); }

  void Start() {
    std::string command = "env LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=screen SLOTRW_WIN32_FRONT=terminal " +
                          std::string(TERMINAL_DEMO_PATH) + " " + result_.string();
    Tmux("new-session -d -x 80 -y 25 -s demo '" + command + "'");
  }

  std::string Screen() { return Tmux("capture-pane -p -t demo"); }

  // How long a screen or a result may take to come while the machine is busy compiling.
  static constexpr std::chrono::seconds kPatience{60};

  // Waits until the screen shows every one of `texts` at once; returns that screen. Each look
  // runs tmux, which paces the loop.
  std::string WaitFor(std::initializer_list<std::string> texts) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string screen;
    do {
      screen = Screen();
      bool all = true;
      for (const std::string &text : texts) all = all && screen.find(text) != std::string::npos;
      if (all) return screen;
    } while (std::chrono::steady_clock::now() < deadline);
    std::string missing;
    for (const std::string &text : texts)
      if (screen.find(text) == std::string::npos) missing += " \"" + text + "\"";
    ADD_FAILURE() << "the screen never showed" << missing << ":\n" << screen;
    return screen;
  }
  std::string WaitFor(const std::string &text) { return WaitFor({text}); }

  // Waits until a string other than `shown` stands where it stood: the screen without it.
  void WaitUntilGone(const std::string &shown) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Screen().find(shown) != std::string::npos && std::chrono::steady_clock::now() < deadline) {
    }
  }

  // The demo's one result line, once it is written whole (with its line end).
  std::string WaitForResult() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      std::ifstream in(result_);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (size_t end = all.find('\n'); end != std::string::npos) return all.substr(0, end);
      Screen();  // paces the loop as WaitFor does
    } while (std::chrono::steady_clock::now() < deadline);
    return "(no result)\n" + Screen();
  }

  void Keys(const std::string &keys) { Tmux("send-keys -t demo " + keys); }

  // Clicks the first cell of `text` where the screen shows it, as a terminal reports a click
  // of the left button (press and release, X10 mouse encoding).
  bool ClickOn(const std::string &text, int offset = 0) {
    std::istringstream rows(Screen());
    std::string row;
    for (int y = 0; std::getline(rows, row); ++y) {
      size_t at = row.find(text);
      if (at == std::string::npos) continue;
      int x = win32::TextCells(win32::Utf8ToAnsi(row.substr(0, at))) + offset;
      char hex[64];
      std::snprintf(hex, sizeof hex, "1b 5b 4d 20 %02x %02x 1b 5b 4d 23 %02x %02x", 33 + x, 33 + y, 33 + x, 33 + y);
      Tmux(std::string("send-keys -t demo -H ") + hex);
      return true;
    }
    ADD_FAILURE() << "\"" << text << "\" is not on the screen:\n" << Screen();
    return false;
  }

  std::string socket_;
  std::filesystem::path result_;
};

TEST_F(TerminalFrontTest, DialogIsDrawnAndTakesTypingTabArrowsAndEnter) {
  Start();
  // The dialog is drawn piece by piece: wait for all of it before typing.
  WaitFor({"端末テスト", "名前：", "[ ＯＫ ]", "[ キャンセル ]", "リーダ 0", "[v]"});
  Keys("-l 'abc'");
  WaitFor("abc");
  Keys("Tab Down");
  WaitFor("リーダ 1");
  Keys("Enter");
  EXPECT_EQ(WaitForResult(), "ok name=abc list=リーダ 1");
}

TEST_F(TerminalFrontTest, DropDownListOpensAndEscClosesItBeforeTheDialog) {
  Start();
  WaitFor("端末テスト");
  Keys("Tab F4");
  std::string open = WaitFor("リーダ 2");
  EXPECT_NE(open.find("リーダ 1"), std::string::npos) << open;
  Keys("Escape");
  WaitUntilGone("リーダ 2");
  EXPECT_EQ(Screen().find("リーダ 2"), std::string::npos) << Screen();
  EXPECT_FALSE(std::filesystem::exists(result_));  // the first Esc closed only the list
  Keys("Escape");
  EXPECT_EQ(WaitForResult(), "cancel");
}

TEST_F(TerminalFrontTest, MouseClicksPressButtonsAndPickListItems) {
  Start();
  WaitFor("端末テスト");
  ClickOn("[v]", 1);  // the drop-down button opens the list
  WaitFor("リーダ 2");
  ClickOn("リーダ 2");
  WaitUntilGone("リーダ 1");
  ClickOn("ＯＫ");
  EXPECT_EQ(WaitForResult(), "ok name= list=リーダ 2");
}

}  // namespace
