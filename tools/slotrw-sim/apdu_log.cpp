// Reading pcscd's APDU log: colours stripped, time stamps summed, each command paired with its SW.
#include "apdu_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace simcli {
namespace {

// The line without terminal colour sequences (ESC [ ... letter).
std::string Uncoloured(std::string_view line) {
  // After ESC '[' every byte up to and including the first ASCII letter is dropped, so
  // "\x1b[1;32mAPDU" becomes "APDU". Carriage returns are dropped too, so CRLF logs read like LF
  // ones.
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z'))) ++i;
      continue;
    }
    if (line[i] != '\r') out += line[i];
  }
  return out;
}

// The time stamp --foreground puts first: microseconds since the line before, 8 digits or more.
std::optional<uint64_t> Stamp(std::string_view line) {
  // Only a line starting with 8 to 12 digits, then a space or nothing, has a stamp. "00001500
  // APDU: ..." gives 1500, while a 6-digit start gives none.
  size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  if (n < 8 || n > 12 || (n < line.size() && line[n] != ' ')) return std::nullopt;
  return std::stoull(std::string(line.substr(0, n)));
}

// The hex after `mark` (e.g. "APDU: "), or nullopt when the mark is not there; `bad` is set when
// it is there but what follows is no hex.
std::optional<sim::Bytes> After(std::string_view line, std::string_view mark, bool *bad) {
  const size_t at = line.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  // Trailing spaces are cut before parsing, and at most kSessionMaxApdu bytes are accepted.
  std::string_view rest = line.substr(at + mark.size());
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  auto bytes = sim::ParseHex(rest, sim::kSessionMaxApdu);
  if (!bytes) {
    *bad = true;
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

ApduLog ReadApduLog(std::string_view text, const std::optional<sim::Bytes> &atr) {
  ApduLog log;
  std::vector<sim::SessionEvent> &events = log.session.events;
  if (atr) events.push_back(sim::SessionEvent{sim::SessionEventKind::kCard, 0, *atr, {}, {}, 0});
  std::optional<sim::SessionEvent> open;  // a command waiting for its SW
  size_t openLine = 0;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t newline = text.find('\n');
    const std::string line = Uncoloured(text.substr(0, newline));
    // A last line without a newline is still read; the loop ends when no text is left.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::optional<uint64_t> stamp = Stamp(line);
    // Stamps are summed only while a command is open, and the SW line's own stamp is added before
    // the SW is handled. Stamps 10 on the line after the APDU and 1000 on the SW line give 1010
    // us.
    if (open && stamp) open->us += *stamp;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    bool bad = false;
    if (auto bytes = After(line, "Card ATR: ", &bad)) {
      // An ATR of 0 bytes or of more than 33 is reported rather than kept.
      if (bytes->empty() || bytes->size() > 33) {
        log.unplaced.push_back(where + "an ATR of " + std::to_string(bytes->size()) + " bytes");
      } else {
        events.push_back(sim::SessionEvent{sim::SessionEventKind::kPowerOn, lineNo, *bytes, {}, {}, 0});
      }
      continue;
    }
    if (auto bytes = After(line, "APDU: ", &bad)) {
      // A second APDU line before any SW leaves the earlier command unplaced, named by its own
      // line.
      if (open) log.unplaced.push_back("line " + std::to_string(openLine) + ": a command without its SW line");
      open.reset();
      // Under 4 bytes there is no CLA INS P1 P2 header.
      if (bytes->size() < 4) {
        log.unplaced.push_back(where + "a command shorter than 4 bytes");
        continue;
      }
      open = sim::SessionEvent{sim::SessionEventKind::kApdu, lineNo, {}, *bytes, {}, 0};
      openLine = lineNo;
      continue;
    }
    if (auto bytes = After(line, "SW: ", &bad)) {
      if (!open) {
        log.unplaced.push_back(where + "an SW line with no command before it");
      } else if (bytes->size() < 2) {
        log.unplaced.push_back(where + "a response shorter than its two status bytes (command on line " +
                               std::to_string(openLine) + ")");
      } else {
        open->response = *bytes;
        events.push_back(*open);
      }
      // The open command is cleared in every branch, so a stray second SW line is reported rather
      // than paired again.
      open.reset();
      continue;
    }
    // This is reached only when no mark gave bytes. The flag then tells that some mark was there
    // with non-hex after it.
    if (bad) log.unplaced.push_back(where + "an APDU, SW or ATR line whose bytes are not hex pairs");
  }
  if (open) log.unplaced.push_back("line " + std::to_string(openLine) + ": a command without its SW line");
  // The session's ATR is the first one found, which is the --atr one when given, since that was
  // pushed first.
  for (const sim::SessionEvent &e : events) {
    if (!e.atr.empty()) {
      log.session.atr = e.atr;
      break;
    }
  }
  return log;
}

int ConvertApduLogCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  constexpr const char *kUsage = "usage: slotrw-sim convert-apdu-log LOG FILE [--atr HEX] [--force]\n";
  std::vector<std::string> paths;
  std::optional<sim::Bytes> atr;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--atr" && i + 1 < args.size()) {
      // --atr is held to 33 bytes, the same bound ReadApduLog puts on ATR lines.
      atr = sim::ParseHex(args[++i], 33);
      if (!atr || atr->empty()) {
        err << "slotrw-sim: --atr wants 1 to 33 bytes of hex\n";
        return 2;
      }
    } else if (args[i] == "--force") {
      force = true;
    } else if (args[i].rfind("--", 0) == 0 || paths.size() == 2) {
      err << "slotrw-sim: " << kUsage;
      return 2;
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.size() != 2) {
    err << "slotrw-sim: " << kUsage;
    return 2;
  }
  std::ifstream in(paths[0], std::ios::binary);
  if (!in) {
    err << "slotrw-sim: cannot read " << paths[0] << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const ApduLog log = ReadApduLog(text.str(), atr);
  for (const std::string &line : log.unplaced) err << "slotrw-sim: " << paths[0] << ": not placed: " << line << "\n";
  size_t exchanges = 0;
  // Only APDU events count as exchanges; ATR events do not.
  for (const sim::SessionEvent &e : log.session.events) exchanges += e.kind == sim::SessionEventKind::kApdu;
  if (log.session.atr.empty()) {
    err << "slotrw-sim: " << paths[0]
        << " names no card ATR (pcscd writes it at its debug level, --debug); give it with --atr HEX\n";
    return 1;
  }
  if (exchanges == 0) {
    err << "slotrw-sim: " << paths[0] << " holds no APDU and SW lines (pcscd writes them with --apdu)\n";
    return 1;
  }
  std::string session = std::string(sim::kSessionHeader) + "\n# from pcscd's APDU log " + paths[0] + "\n";
  // The ATR names the card: a command before the first ATR of the log still needs one.
  bool atrSeen = false;
  for (const sim::SessionEvent &e : log.session.events) {
    // Only the first event is looked at: when it carries no ATR, a card line with the session's
    // ATR is written before it. atrSeen is set after the first event either way.
    if (!atrSeen && e.atr.empty()) {
      session +=
          sim::FormatSessionEvent(sim::SessionEvent{sim::SessionEventKind::kCard, 0, log.session.atr, {}, {}, 0}) +
          "\n";
    }
    atrSeen = true;
    session += sim::FormatSessionEvent(e) + "\n";
  }
  // Without --force an existing file makes open fail with EEXIST. O_NOFOLLOW refuses a symbolic
  // link as the last part of the path, and a new file gets mode 0600.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  const int fd = open(paths[1].c_str(), flags, 0600);
  if (fd < 0) {
    err << "slotrw-sim: cannot write " << paths[1] << ": " << std::strerror(errno)
        << (errno == EEXIST ? " (--force writes over it)" : "") << "\n";
    return 1;
  }
  bool ok = true;
  // write may take only part of the buffer, so the loop goes on from where it stopped. EINTR
  // retries, while 0 or an error ends the loop as failed.
  for (size_t done = 0; ok && done < session.size();) {
    const ssize_t n = write(fd, session.data() + done, session.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // A failing close also counts as a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    err << "slotrw-sim: cannot write " << paths[1] << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  out << "wrote " << exchanges << " exchanges to " << paths[1];
  if (!log.unplaced.empty()) out << "; " << log.unplaced.size() << " lines not placed (listed above)";
  out << "\n";
  return 0;
}

}  // namespace simcli
