// A card session kept as plain text: what a slot's card was asked and answered, one event a
// line, so a person can read and edit it (docs/SESSION.md):
//
//   slotrw-session 1
//   card 3B 8C 80 01 ...            the card in the slot when the recording began, not powered
//   power-on 3B 8C 80 01 ...        a cold reset answered with this ATR
//   reset 3B 8C 80 01 ...           a warm reset answered with this ATR
//   apdu 1850 00 A4 04 00 07 A0 00 00 00 79 01 00 -> 90 00
//                                   a command, the card's response and its time in microseconds
//   power-down
//   card-left                       the card left the slot; the last event
//
// Blank lines and lines starting with '#' are ignored. Every line ends with a newline, the last
// one included: a line without one is the end of a file cut short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim.h"

namespace sim {

inline constexpr std::string_view kSessionHeader = "slotrw-session 1";
// Short and extended APDUs both fit; a file is read whole, so it has a ceiling as well.
inline constexpr size_t kSessionMaxApdu = 65544;
inline constexpr size_t kSessionMaxFile = 64u << 20;
inline constexpr uint64_t kSessionMaxUs = 600000000;  // ten minutes for one command

enum class SessionEventKind { kCard, kPowerOn, kReset, kApdu, kPowerDown, kCardLeft };

struct SessionEvent {
  SessionEventKind kind = SessionEventKind::kApdu;
  size_t line = 0;  // in the file it was read from (0 for one made in memory)
  Bytes atr;        // kCard, kPowerOn, kReset
  Bytes command;    // kApdu
  Bytes response;   // kApdu: data and SW1 SW2
  uint64_t us = 0;  // kApdu: the card's time
};

struct Session {
  Bytes atr;  // the first ATR the session names
  std::vector<SessionEvent> events;
};

// One event as its line, without the newline.
std::string FormatSessionEvent(const SessionEvent &event);

// Reads a whole session file. On damage (a line cut short, an odd hex digit, a response shorter
// than its two status bytes, a command before any ATR, no ATR at all, an event after card-left)
// returns false with `error` naming the line, e.g. "line 7: odd number of hex digits".
bool ParseSession(std::string_view text, Session *session, std::string *error);

// Reads the session file at `path` under the rules for a path a control client names (see
// OpenClientFile in guarded_file.h) and parses it; false with a one-line `error`.
bool LoadSession(const std::string &path, Session *session, std::string *error);

}  // namespace sim
