// pcscd's APDU log (pcscd --apdu) turned into a session file (see sim/session_file.h).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "session_file.h"

namespace simcli {

struct ApduLog {
  sim::Session session;               // the events found, in order
  std::vector<std::string> unplaced;  // "line N: why" for each APDU line that found no place
};

// Reads the "APDU: ..." and "SW: ..." lines pcscd writes with --apdu, as written by itself, with
// or without --foreground's time stamps and colours, and the "Card ATR: ..." lines its debug
// level adds. Each APDU followed by its SW becomes an exchange, its time the time stamps' sum
// between the two (0 without time stamps). `atr` stands in for a log that names no ATR.
ApduLog ReadApduLog(std::string_view text, const std::optional<sim::Bytes> &atr);

// `slotrw-sim convert-apdu-log LOG FILE [--atr HEX] [--force]`, `args` the words after the
// command; the exit code (0 written, 1 nothing to write or the file refused, 2 usage).
int ConvertApduLogCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace simcli
