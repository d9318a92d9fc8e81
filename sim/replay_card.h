// A recorded session acting as the card: its ATR, and for each command the response the session
// recorded for it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session_file.h"
#include "sim.h"

namespace sim {

class ReplayApp {
 public:
  using Log = std::function<void(const std::string &)>;

  // Strict: each command must be the session's next one. Loose: a command gets the response of
  // the first equal recorded command not used yet, or once all are used, of the last one used.
  ReplayApp(const Session &session, bool loose, Log log);

  // The response to `command` (data, SW1 SW2) and the card's recorded time. A command the
  // session does not answer gets 6F 00, and one line to the log naming the step.
  Bytes Transmit(const Bytes &command, uint64_t *recordedUs);

  size_t Steps() const { return steps_.size(); }
  // Strict: the number of the step the next command must equal (from 1).
  size_t NextStep() const { return next_ + 1; }

 private:
  struct Step {
    Bytes command;
    Bytes response;
    uint64_t us = 0;
    size_t line = 0;
    bool used = false;
  };
  Bytes Refuse(const std::string &why);

  std::vector<Step> steps_;
  size_t next_ = 0;
  bool loose_;
  size_t lastUsed_ = 0;  // loose: 1 + the index of the step answered last, 0 for none
  Log log_;
};

// The profile of the card that replays `session` under `options` (its ATR as the session gives
// it, or rewritten to offer the protocol asked for); false with `error` when it cannot be.
bool ReplayProfile(const Session &session, const ReplayOptions &options, CardProfile *profile, std::string *error);

// "insert replay PATH [loose] [t0|t1]" with `args` the words after "replay"; the reply line.
std::string InsertReplayLine(Reader &reader, std::span<const std::string_view> args);

}  // namespace sim
