// Waking a pcscd started on demand: where its socket is looked for, and the one PC/SC context
// held for as long as the wake lasts, through a stand-in for the PC/SC library's two calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pcscd_wake.h"

namespace {

// The stand-in library: what it was asked, in order, and what it answers.
struct Library {
  std::vector<std::string> calls;
  long answer = 0;  // of establish; 0 is success
  long context = 42;
};
Library g_library;

long Establish(unsigned long scope, const void *, const void *, long *context) {
  g_library.calls.push_back("establish scope " + std::to_string(scope));
  if (g_library.answer == 0) *context = g_library.context;
  return g_library.answer;
}

long Release(long context) {
  g_library.calls.push_back("release " + std::to_string(context));
  return 0;
}

// pcscd started on demand ends once it has no client: the context must stay while the reader
// comes up, and go once, when the wake is over.
TEST(PcscdWake, HoldsOneContextForAsLongAsItLivesThenReleasesIt) {
  g_library = {};
  {
    const simcli::PcscdWake wake(simcli::PcscCalls{Establish, Release});
    EXPECT_TRUE(wake.Woken());
    EXPECT_EQ(wake.Error(), "");
    // The system scope (SCARD_SCOPE_SYSTEM is 2), and nothing released yet.
    EXPECT_EQ(g_library.calls, std::vector<std::string>{"establish scope 2"});
  }
  EXPECT_EQ(g_library.calls, (std::vector<std::string>{"establish scope 2", "release 42"}));
}

TEST(PcscdWake, NoContextIsReportedWithTheLibrarysAnswerAndNothingIsReleased) {
  struct Case {
    const char *what;
    simcli::PcscCalls calls;
    long answer;
    const char *code;
  };
  const Case cases[] = {
      {"pcscd did not start", {Establish, Release}, 0x8010001DL, "0x8010001D"},
      {"the library has no establish call", {nullptr, Release}, 0, "0x80100001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_library = {};
    g_library.answer = c.answer;
    {
      const simcli::PcscdWake wake(c.calls);
      EXPECT_FALSE(wake.Woken());
      EXPECT_NE(wake.Error().find(c.code), std::string::npos) << wake.Error();
    }
    for (const std::string &call : g_library.calls) EXPECT_EQ(call.rfind("release", 0), std::string::npos);
  }
}

// $PCSCLITE_CSOCK_NAME as the PC/SC library reads it: set and not empty, or the built-in path.
TEST(PcscdSocketPath, TheLibrarysVariableWhenSetElseTheBuiltInPlace) {
  const char *before = std::getenv("PCSCLITE_CSOCK_NAME");
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char *value;  // nullptr: unset
    std::string path;
  };
  const Case cases[] = {
      {nullptr, SLOTRW_PCSCD_SOCKET},
      {"", SLOTRW_PCSCD_SOCKET},
      {"/run/elsewhere/pcscd.comm", "/run/elsewhere/pcscd.comm"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? "'" + std::string(c.value) + "'" : std::string("unset"));
    if (c.value) {
      setenv("PCSCLITE_CSOCK_NAME", c.value, 1);
    } else {
      unsetenv("PCSCLITE_CSOCK_NAME");
    }
    EXPECT_EQ(simcli::PcscdSocketPath(), c.path);
  }
  if (kept) {
    setenv("PCSCLITE_CSOCK_NAME", kept->c_str(), 1);
  } else {
    unsetenv("PCSCLITE_CSOCK_NAME");
  }
}

}  // namespace
