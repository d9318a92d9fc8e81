// The session file: one event a line, read strictly so that a damaged file is named, not guessed.
#include "session_file.h"

#include <charconv>

#include "guarded_file.h"

namespace sim {
namespace {

struct Form {
  std::string_view word;
  SessionEventKind kind;
};
// The one table for both directions: `Word` writes from it and `ParseSession` reads through it, so
// a new event kind needs an entry here.
constexpr Form kForms[] = {
    {"card", SessionEventKind::kCard},
    {"power-on", SessionEventKind::kPowerOn},
    {"reset", SessionEventKind::kReset},
    {"apdu", SessionEventKind::kApdu},
    {"power-down", SessionEventKind::kPowerDown},
    {"card-left", SessionEventKind::kCardLeft},
};

std::string_view Word(SessionEventKind kind) {
  for (const Form &f : kForms) {
    if (f.kind == kind) return f.word;
  }
  // Returned only for a kind missing from `kForms`.
  return "?";
}

// Trailing carriage returns are stripped as well, so files with CRLF line ends read the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Hex pairs, each pair whole, separated by spaces or tabs (or none); "" when they are not.
std::string ReadHex(std::string_view text, Bytes *out) {
  out->clear();
  // `high` holds the pending first digit of a pair, or -1. A separator inside a pair is refused,
  // so "0 A" fails. Empty text yields no bytes and no error.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return "odd number of hex digits";
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::string("'") + c + "' is no hex digit";
    if (high < 0) {
      high = digit;
      continue;
    }
    // Checked before each byte is appended, so `out` never grows past `kSessionMaxApdu`.
    if (out->size() >= kSessionMaxApdu) return "more than " + std::to_string(kSessionMaxApdu) + " bytes";
    out->push_back(static_cast<uint8_t>(high << 4 | digit));
    high = -1;
  }
  return high >= 0 ? "odd number of hex digits" : "";
}

// The words after the event's name; "" or what is wrong with them.
std::string ReadEvent(std::string_view rest, SessionEvent *e) {
  switch (e->kind) {
    case SessionEventKind::kPowerDown:
    // power-down and card-left must stand alone on their line.
    case SessionEventKind::kCardLeft: return rest.empty() ? "" : std::string(Word(e->kind)) + " takes nothing more";
    case SessionEventKind::kCard:
    case SessionEventKind::kPowerOn:
    case SessionEventKind::kReset: {
      if (std::string why = ReadHex(rest, &e->atr); !why.empty()) return "ATR: " + why;
      // An ATR has 1 to 33 bytes.
      if (e->atr.empty() || e->atr.size() > 33) return "an ATR is 1 to 33 bytes";
      return "";
    }
    case SessionEventKind::kApdu: break;
  }
  const size_t space = rest.find_first_of(" \t");
  const std::string_view time = rest.substr(0, space);
  uint64_t us = 0;
  // `from_chars` refuses a sign. The end check refuses trailing text such as "12ms".
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), us);
  if (time.empty() || ec != std::errc() || end != time.data() + time.size() || us > kSessionMaxUs) {
    return "apdu wants the card's time in microseconds first (0 to " + std::to_string(kSessionMaxUs) + ")";
  }
  e->us = us;
  // Without a space after the time, `rest` is empty and the arrow test below fails.
  rest = space == std::string_view::npos ? std::string_view() : Trim(rest.substr(space));
  // Splits at the first "->". The sizes are checked only after both sides parse, so a hex error is
  // reported first.
  const size_t arrow = rest.find("->");
  if (arrow == std::string_view::npos) return "apdu wants COMMAND -> RESPONSE";
  if (std::string why = ReadHex(Trim(rest.substr(0, arrow)), &e->command); !why.empty()) return "command: " + why;
  if (std::string why = ReadHex(Trim(rest.substr(arrow + 2)), &e->response); !why.empty()) return "response: " + why;
  if (e->command.size() < 4) return "a command has at least 4 bytes (CLA INS P1 P2)";
  if (e->response.size() < 2) return "a response has at least its two status bytes";
  return "";
}

}  // namespace

// Produces the form `ParseSession` reads, for example "apdu 1850 00 A4 04 00 -> 90 00". power-down
// and card-left are just their word.
std::string FormatSessionEvent(const SessionEvent &e) {
  std::string line(Word(e.kind));
  switch (e.kind) {
    case SessionEventKind::kCard:
    case SessionEventKind::kPowerOn:
    case SessionEventKind::kReset: line += " " + HexString(e.atr); break;
    case SessionEventKind::kApdu:
      line += " " + std::to_string(e.us) + " " + HexString(e.command) + " -> " + HexString(e.response);
      break;
    default: break;
  }
  return line;
}

bool ParseSession(std::string_view text, Session *session, std::string *error) {
  // Built locally and moved into `*session` only on success, so a failed parse leaves `*session`
  // untouched.
  Session s;
  size_t lineNo = 0;
  bool headerSeen = false, left = false;
  auto fail = [&](const std::string &why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    ++lineNo;
    const size_t newline = text.find('\n');
    // A last line without a newline means the file was cut short.
    if (newline == std::string_view::npos) return fail("cut short (no newline at its end)");
    const std::string_view raw = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    const std::string_view line = Trim(raw);
    if (!headerSeen) {
      // The header must be the very first line after trimming. A blank line or comment before it
      // fails.
      if (line != kSessionHeader) return fail("the first line must be '" + std::string(kSessionHeader) + "'");
      headerSeen = true;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    // After card-left only blank lines and comments may follow.
    if (left) return fail("nothing may follow card-left");
    const size_t space = line.find_first_of(" \t");
    const std::string_view word = line.substr(0, space);
    SessionEvent e;
    e.line = lineNo;
    bool known = false;
    for (const Form &f : kForms) {
      // Matches words exactly. The comma operator sets both the kind and `known`.
      if (f.word == word) e.kind = f.kind, known = true;
    }
    if (!known) return fail("unknown event '" + std::string(word.substr(0, 40)) + "'");
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : Trim(line.substr(space));
    if (std::string why = ReadEvent(rest, &e); !why.empty()) return fail(why);
    // The first ATR of any card, power-on or reset event becomes the session's ATR. Later ones do
    // not replace it.
    if (!e.atr.empty() && s.atr.empty()) s.atr = e.atr;
    if (e.kind == SessionEventKind::kApdu && s.atr.empty()) return fail("a command before any ATR (card, power-on)");
    left = e.kind == SessionEventKind::kCardLeft;
    s.events.push_back(std::move(e));
  }
  if (!headerSeen) return lineNo = 1, fail("empty: no '" + std::string(kSessionHeader) + "' line");
  if (s.atr.empty()) return fail("the session names no ATR (card, power-on or reset)");
  *session = std::move(s);
  return true;
}

bool LoadSession(const std::string &path, Session *session, std::string *error) {
  std::string text;
  // The read errors pass through as `ReadClientFile` gives them. Only parse errors get the path
  // prefixed.
  if (!ReadClientFile(path, kSessionMaxFile, &text, error)) return false;
  if (!ParseSession(text, session, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace sim
