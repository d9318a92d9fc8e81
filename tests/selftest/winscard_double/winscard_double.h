// Control interface of the winscard test double: a shared library that exports
// pcsc-lite's entry points (ABI of <PCSC/winscard.h>) and answers them from a
// script that tests set up in-process, or that a separate process reads from
// the environment variable SLOTRW_WINSCARD_DOUBLE when the library is loaded.
//
// This header deliberately uses no PC/SC or Win32 types so that it can sit
// next to either set of headers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace winscard_double {

// What the reader reports when polled against the empty state.
enum class Slot {
  Empty,        // no card: a zero-timeout poll times out
  Present,      // a card is in the reader
  Unavailable,  // the reader answers, but neither empty nor present
};

// One recorded call into the library, with the arguments that matter.
struct Call {
  std::string function;       // pcsc-lite name, e.g. "SCardConnect"
  std::int64_t handle = 0;    // context, or card handle for SCardDisconnect
  std::string reader;         // reader name passed (connect, status change)
  std::uint64_t arg1 = 0;     // scope / share mode / timeout / disposition / buffer length
  std::uint64_t arg2 = 0;     // preferred protocols / reader count / current state
  bool groupsNull = false;    // SCardListReaders: groups argument was NULL
  bool reservedNull = false;  // SCardEstablishContext: both reserved pointers NULL
  long result = 0;            // what the double answered
};

// Everything the double answers. Forced results, when set, win over the model.
struct Script {
  std::optional<long> establishResult;
  std::int64_t contextValue = 0x0C0FFEE;
  std::optional<long> releaseResult;

  std::optional<long> listResult;
  std::vector<std::string> readers{"Vornake RW-100 0"};
  // Raw multi-string to hand out instead of `readers` (zeros included).
  std::optional<std::string> rawListing;
  // Length to report instead of the real one.
  std::optional<std::uint64_t> listedLength;
  // Names the resource manager knows beyond those listed.
  std::vector<std::string> extraKnownReaders;

  Slot slot = Slot::Empty;
  // Results of the next status polls, consumed one per poll; a 0 here
  // still takes its event state from `slot`.
  std::deque<long> statusResults;
  // Called at the start of each status poll with its zero-based index.
  std::function<void(unsigned)> onStatusPoll;

  std::optional<long> connectResult;
  std::int64_t cardHandle = 0x4A11;
  std::uint64_t activeProtocol = 1;  // T=0
  std::function<void()> onConnect;

  std::optional<long> disconnectResult;
};

// The script in force; tests edit it directly.
Script &script();

// Forget calls and state and go back to a default script (env is not read).
void reset();

// Every call made since the last reset, oldest first.
const std::vector<Call> &calls();

// The names of the recorded calls, oldest first ("SCardConnect", ...).
std::vector<std::string> callNames();

// Number of status polls answered since the last reset.
unsigned statusPolls();

// Parse a script in the environment syntax (see winscard_double.cpp) into
// `script()`; returns false and leaves the script unchanged on a syntax error.
bool loadScript(const std::string &text);

}  // namespace winscard_double
