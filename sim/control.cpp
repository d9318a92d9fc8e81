// The control line protocol: strict parsing of one line into an action on the reader.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cac_control.h"
#include "sim.h"

namespace sim {
namespace {

constexpr size_t kMaxTokens = 8;
constexpr uint64_t kMaxUs = 600000000;  // ten minutes
constexpr uint64_t kMaxCount = 1000;
constexpr uint64_t kMaxIndex = 300;

std::string Error(const std::string &what) { return "error " + what; }

// Bytes of trace items in one "trace dump" answer; the control client reads 4096 at most.
constexpr size_t kTracePageBytes = 3000;

// Quotes at most 40 characters of a token the caller sent (already known to be printable).
std::string Quote(std::string_view token) {
  std::string q(token.substr(0, 40));
  if (token.size() > 40) q += "...";
  return "'" + q + "'";
}

std::optional<uint64_t> Number(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<uint8_t> HexByte(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  auto b = ParseHex(text, 1);
  if (!b || b->size() != 1) return std::nullopt;
  return (*b)[0];
}

const char *ProtocolName(int p) { return p == 1 ? "T=0" : p == 2 ? "T=1" : "none"; }

std::string StatusLine(const SlotInfo &s) {
  std::string line = "ok plugged=";
  line += s.plugged ? "yes" : "no";
  line += " present=";
  line += s.present ? "yes" : "no";
  line += " powered=";
  line += s.powered ? "yes" : "no";
  line += " protocol=";
  line += ProtocolName(s.protocol);
  line += " card=" + (s.present ? s.cardName : std::string("none"));
  line += " atr=" + HexString(s.atr, '\0');
  return line;
}

// Parses "fault NAME [ARGS]" into a Fault; returns an error text or "".
std::string ParseFault(const std::vector<std::string_view> &t, Fault *f) {
  const std::string_view name = t[1];
  const size_t args = t.size() - 2;
  auto count = [&](size_t i) -> bool {
    if (args <= i) return true;
    auto n = Number(t[2 + i], kMaxCount);
    if (!n || *n == 0) return false;
    f->count = static_cast<uint32_t>(*n);
    return true;
  };
  auto us = [&](size_t i) -> bool {
    auto n = args > i ? Number(t[2 + i], kMaxUs) : std::nullopt;
    if (!n) return false;
    f->us = *n;
    return true;
  };
  auto index = [&](size_t i) -> bool {
    auto n = args > i ? Number(t[2 + i], kMaxIndex) : std::nullopt;
    if (!n) return false;
    f->index = static_cast<uint32_t>(*n);
    return true;
  };
  struct Form {
    const char *name;
    FaultKind kind;
    size_t minArgs, maxArgs;
  };
  static const Form kForms[] = {
      {"stuck-busy", FaultKind::kStuckBusy, 0, 1}, {"no-reply", FaultKind::kNoReply, 0, 1},
      {"gap", FaultKind::kGap, 2, 2},              {"parity", FaultKind::kParity, 1, 1},
      {"lrc", FaultKind::kBadLrc, 0, 0},           {"nad", FaultKind::kBadNad, 0, 0},
      {"len", FaultKind::kBadLen, 0, 1},           {"r-error", FaultKind::kRError, 0, 1},
      {"wtx", FaultKind::kWtx, 0, 1},              {"pull-card", FaultKind::kPullCard, 0, 0},
      {"slow-card", FaultKind::kSlowCard, 1, 1},   {"status", FaultKind::kStatus, 1, 2},
      {"answer", FaultKind::kAnswer, 1, 1},        {"mute-card", FaultKind::kMuteCard, 0, 1},
      {"presence", FaultKind::kPresence, 1, 2},
  };
  const Form *form = nullptr;
  for (const Form &candidate : kForms) {
    if (name == candidate.name) form = &candidate;
  }
  if (!form) return "unknown fault " + Quote(name);
  if (args < form->minArgs || args > form->maxArgs) return "wrong number of arguments for fault " + Quote(name);
  f->kind = form->kind;
  bool ok = true;
  switch (form->kind) {
    case FaultKind::kStuckBusy:
      ok = args == 0 || us(0);
      break;
    case FaultKind::kNoReply:
    case FaultKind::kRError:
    case FaultKind::kWtx:
    case FaultKind::kMuteCard:
      ok = count(0);
      break;
    case FaultKind::kGap:
      ok = index(0) && us(1);
      break;
    case FaultKind::kParity:
      ok = index(0);
      break;
    case FaultKind::kSlowCard:
      ok = us(0);
      break;
    case FaultKind::kBadLen:
      if (args == 1) {
        f->value = HexByte(t[2]);
        ok = f->value.has_value();
      }
      break;
    case FaultKind::kStatus: {
      f->value = HexByte(t[2]);
      ok = f->value.has_value();
      if (ok && args == 2) {
        auto b = ParseHex(t[3], 255);
        ok = b && !b->empty();
        if (ok) f->bytes = *b;
      }
      break;
    }
    case FaultKind::kPresence:
      f->value = HexByte(t[2]);
      ok = f->value.has_value() && (*f->value & ~0xA0) == 0 && (args == 1 || us(1));
      break;
    case FaultKind::kAnswer: {
      auto b = ParseHex(t[2], 300);
      ok = b && !b->empty();
      if (ok) f->bytes = *b;
      break;
    }
    default:
      break;
  }
  return ok ? "" : "bad argument for fault " + Quote(name);
}

// Settings no real reader could have: with them the reader is deaf to every block or always
// answers too late for any host. Empty when `t` is one a reader could have.
std::string UnrealTiming(const Timing &t) {
  if (t.rxGapUs < kMinRxGapUs || t.rxGapUs <= t.byteInUs) {
    return "rx-gap-us must be at least " + std::to_string(kMinRxGapUs) + " and above byte-in-us (" +
           std::to_string(t.byteInUs) + "), or the reader forgets every block";
  }
  if (t.wtxThresholdUs > kMaxWtxThresholdUs) {
    return "wtx-threshold-us above " + std::to_string(kMaxWtxThresholdUs) + " misses a host's 2 s first-byte limit";
  }
  return "";
}

// "set NAME VALUE": one reader timing or switch.
std::string SetTiming(Reader &reader, std::string_view name, std::string_view value) {
  Timing t = reader.GetTiming();
  struct Field {
    const char *name;
    uint32_t *us;
    bool *flag;
    uint64_t max;
  };
  const Field kFields[] = {
      {"byte-in-us", &t.byteInUs, nullptr, kMaxUs},    {"byte-out-us", &t.byteOutUs, nullptr, kMaxUs},
      {"command-us", &t.commandUs, nullptr, kMaxUs},   {"card-char-us", &t.cardCharUs, nullptr, kMaxUs},
      {"reset-us", &t.resetUs, nullptr, kMaxUs},       {"wtx-threshold-us", &t.wtxThresholdUs, nullptr, kMaxUs},
      {"rx-gap-us", &t.rxGapUs, nullptr, kMaxUs},      {"max-inf", &t.maxInf, nullptr, 254},
      {"busy-while-working", nullptr, &t.busyWhileWorking, 1},
      {"warm-reset-without-atr", nullptr, &t.warmResetWithoutAtr, 1},
      {"card-turnaround-us", &t.cardTurnaroundUs, nullptr, kMaxUs},
  };
  if (name == "card-work-us") {
    if (value == "card") {
      t.cardWorkUs.reset();
    } else if (auto n = Number(value, kMaxUs)) {
      t.cardWorkUs = static_cast<uint32_t>(*n);
    } else {
      return Error("bad value for " + Quote(name));
    }
    reader.SetTiming(t);
    return "ok";
  }
  for (const Field &f : kFields) {
    if (name != f.name) continue;
    auto n = Number(value, f.max);
    if (!n || (f.us == &t.maxInf && *n == 0) || (f.us == &t.wtxThresholdUs && *n == 0)) {
      return Error("bad value for " + Quote(name));
    }
    if (f.us) *f.us = static_cast<uint32_t>(*n);
    if (f.flag) *f.flag = *n != 0;
    const std::string unreal = UnrealTiming(t);
    if (!unreal.empty()) return Error(unreal);
    reader.SetTiming(t);
    return "ok";
  }
  return Error("unknown setting " + Quote(name));
}

}  // namespace

std::string FaultHelp() {
  return "stuck-busy [US]     hold busy for US microseconds (no US: until 'fault clear')\n"
         "no-reply [N]        the next N reply blocks never reach the wire\n"
         "gap INDEX US        the next reply block pauses US microseconds before byte INDEX\n"
         "parity INDEX        the next reply block's byte INDEX comes with a parity error\n"
         "lrc                 the next reply block's LRC is wrong\n"
         "nad                 the next reply block's NAD is wrong (0x55)\n"
         "len [HH]            the next reply block's LEN is HH (default LEN + 1)\n"
         "r-error [N]         the next N replies are R-blocks with error\n"
         "wtx [N]             the next command sends N S(WTX request) blocks first\n"
         "pull-card           the card leaves halfway through the next card command\n"
         "slow-card US        the card takes US microseconds more per command (0: normal)\n"
         "status HH [HEX]     the next reader answer has status HH and data HEX (none by default)\n"
         "answer HEX          the next reader answer is exactly HEX\n"
         "mute-card [N]       the card stays silent for the next N card commands (0xD4)\n"
         "presence HH [US]    status register bits 20/80 read as HH for US microseconds\n"
         "                    (no US: until 'fault clear')\n"
         "clear               forget every scripted fault\n";
}

std::string DefaultSocketPath() {
  if (const char *p = std::getenv("SLOTRW_SIM_SOCKET"); p && *p) return p;
  if (const char *d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d) + "/slotrw-sim.sock";
  return "/tmp/slotrw-sim-" + std::to_string(getuid()) + ".sock";
}

std::string HandleControlLine(Reader &reader, std::string_view line, const SystemPowerHook &power) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kControlMaxLine) return Error("line too long");
  for (char c : line) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return Error("line has characters other than printable ASCII");
  }
  std::vector<std::string_view> t;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) {
      if (t.size() == kMaxTokens) return Error("too many words");
      t.push_back(line.substr(start, i - start));
    }
  }
  if (t.empty()) return Error("empty line");
  const std::string_view cmd = t[0];
  auto noArgs = [&]() { return t.size() == 1; };

  if (cmd == "status" && noArgs()) return StatusLine(reader.Slot());
  if (cmd == "remove" && noArgs()) {
    reader.RemoveCard();
    return "ok";
  }
  if (cmd == "unplug" && noArgs()) {
    reader.Unplug();
    return "ok";
  }
  if (cmd == "replug" && noArgs()) {
    reader.Replug();
    return "ok";
  }
  if ((cmd == "sleep" || cmd == "wake" || cmd == "suspend") && noArgs()) {
    if (!power) return Error("no system to put to sleep here: the reader runs without a driver");
    return power(cmd == "sleep" ? SystemPower::kSleep : cmd == "wake" ? SystemPower::kWake : SystemPower::kSuspend);
  }
  if (cmd == "help" && noArgs()) {
    return "ok commands: status insert remove unplug replug fault set timing wire trace sleep wake suspend help";
  }
  if (cmd == "insert" && t.size() >= 2 && t[1] == kCacCardName) return InsertCacLine(reader, std::span(t).subspan(2));
  if (cmd == "insert" && t.size() <= 3) {
    CardKind kind = CardKind::kT0;
    if (t.size() >= 2) {
      auto k = ParseCardKind(t[1]);
      if (!k) return Error("unknown card " + Quote(t[1]));
      kind = *k;
    }
    if (t.size() == 3) {
      auto atr = ParseHex(t[2], 256);
      if (!atr || atr->empty()) return Error("ATR must be 1 to 256 bytes of hex");
      reader.InsertCard(kind, *atr);
    } else {
      reader.InsertCard(kind);
    }
    return "ok";
  }
  if (cmd == "fault" && t.size() >= 2) {
    if (t[1] == "clear" && t.size() == 2) {
      reader.ClearFaults();
      return "ok";
    }
    Fault f;
    std::string error = ParseFault(t, &f);
    if (!error.empty()) return Error(error);
    reader.AddFault(f);
    return "ok";
  }
  if (cmd == "set" && t.size() == 3) return SetTiming(reader, t[1], t[2]);
  if (cmd == "timing" && t.size() == 2) {
    auto profile = TimingProfile(t[1]);
    if (!profile) return Error("unknown timing " + Quote(t[1]) + " (fast, instant, realistic)");
    reader.SetTiming(*profile);
    return "ok timing=" + std::string(t[1]);
  }
  if (cmd == "wire" && t.size() <= 2) {
    if (t.size() == 2 && t[1] != "clear") return Error("usage: wire [clear]");
    const WireTime w = t.size() == 2 ? reader.ClearWireTime() : reader.GetWireTime();
    return "ok wire-us=" + std::to_string(w.us) + " blocks=" + std::to_string(w.blocks);
  }
  if (cmd == "trace" && t.size() == 3 && t[1] == "dump") {
    // One page of the trace, so an answer stays within what a client reads in one line:
    // "ok total=N next=M bytes=TIME>HEX,TIME<HEX!,..." (times in microseconds, > written by
    // the driver, < read by it, ! parity error flagged); next is the index to ask for next.
    size_t from = 0;
    for (char c : t[2]) {
      if (c < '0' || c > '9' || from > 100000000) return Error("usage: trace dump FROM");
      from = from * 10 + static_cast<size_t>(c - '0');
    }
    const std::vector<TraceEntry> trace = reader.Trace();
    std::string page;
    size_t i = std::min(from, trace.size());
    for (; i < trace.size() && page.size() < kTracePageBytes; ++i) {
      char item[40];
      std::snprintf(item, sizeof item, "%s%llu%c%02X%s", page.empty() ? "" : ",",
                    static_cast<unsigned long long>(trace[i].timeUs),
                    trace[i].direction == Direction::kToReader ? '>' : '<', trace[i].value,
                    trace[i].parityError ? "!" : "");
      page += item;
    }
    return "ok total=" + std::to_string(trace.size()) + " next=" + std::to_string(i) + " bytes=" + page;
  }
  if (cmd == "trace" && t.size() <= 2) {
    if (t.size() == 2) {
      if (t[1] != "clear") return Error("usage: trace [clear | dump FROM]");
      reader.ClearTrace();
    }
    return "ok entries=" + std::to_string(reader.Trace().size());
  }
  if (cmd == "status" || cmd == "remove" || cmd == "unplug" || cmd == "replug" || cmd == "help" ||
      cmd == "insert" || cmd == "fault" || cmd == "set" || cmd == "trace" || cmd == "timing" || cmd == "wire" ||
      cmd == "sleep" || cmd == "wake" || cmd == "suspend") {
    return Error("wrong arguments for " + Quote(cmd));
  }
  return Error("unknown command " + Quote(cmd));
}

}  // namespace sim
