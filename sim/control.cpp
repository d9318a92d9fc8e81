// The control line protocol: strict parsing of one line into an action on the reader.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "cac_control.h"
#include "remote_card.h"
#include "replay_card.h"
#include "sim.h"

namespace sim {
namespace {

// SplitWords refuses a ninth word, so "fault" can take at most seven words after the verb.
constexpr size_t kMaxWords = 8;
// 600000000 microseconds is 600 seconds.
constexpr uint64_t kMaxUs = 600000000;  // ten minutes
constexpr uint64_t kMaxCount = 1000;
// This is the highest byte index a gap or parity fault can name.
constexpr uint64_t kMaxIndex = 300;
// A "fault answer" up to this long: room for an answer longer than a host's answer buffer.
constexpr size_t kMaxAnswerBytes = 300;
// "fault answer " is 13 characters and each byte is two hex digits, so 13 + 600 = 613 characters
// must fit in one line.
static_assert(sizeof "fault answer " - 1 + 2 * kMaxAnswerBytes <= kControlMaxLine,
              "the longest fault answer must fit in one control line");

std::string Error(const std::string &what) { return "error " + what; }

// Bytes of trace items in one "trace dump" answer; the control client reads 4096 at most.
constexpr size_t kTracePageBytes = 3000;

// Quotes at most 40 characters of a token the caller sent (already known to be printable).
std::string Quote(std::string_view token) {
  // A 45-character token comes back as its first 40 characters, then "...", all in single quotes.
  std::string q(token.substr(0, 40));
  if (token.size() > 40) q += "...";
  return "'" + q + "'";
}

std::optional<uint64_t> Number(std::string_view text, uint64_t max) {
  // Only decimal digits are accepted, at most 10 of them, and the whole text must be used. "007"
  // gives 7, "12x" fails, and "600000001" fails for a microsecond field.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<uint8_t> HexByte(std::string_view text) {
  // Exactly two hex digits are accepted; "A" or "0A0" is refused before parsing.
  if (text.size() != 2) return std::nullopt;
  auto b = ParseHex(text, 1);
  if (!b || b->size() != 1) return std::nullopt;
  return (*b)[0];
}

const char *ProtocolName(int p) { return p == 1 ? "T=0" : p == 2 ? "T=1" : "none"; }

// The fields always come in the same order; the card name is written only when a card is present.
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
  if (!s.remote.empty()) {
    std::string address = s.remote;
    // The first space in the remote text becomes ':'.
    address[address.find(' ')] = ':';
    line += " remote=" + address + " emulator=" + (s.remoteConnected ? "connected" : "waiting");
  }
  return line;
}

// The words after a fault's name, read into the fault: false for a word that does not fit.
using FaultArgs = std::span<const std::string_view>;
using FaultReader = bool (*)(FaultArgs, Fault *);

bool ReadCount(std::string_view word, Fault *f) {
  auto n = Number(word, kMaxCount);
  // A count of 0 is refused, so counts run from 1 to 1000.
  if (!n || *n == 0) return false;
  f->count = static_cast<uint32_t>(*n);
  return true;
}

bool ReadUs(std::string_view word, Fault *f) {
  auto n = Number(word, kMaxUs);
  if (!n) return false;
  f->us = *n;
  return true;
}

bool ReadIndex(std::string_view word, Fault *f) {
  auto n = Number(word, kMaxIndex);
  if (!n) return false;
  f->index = static_cast<uint32_t>(*n);
  return true;
}

bool ReadByte(std::string_view word, Fault *f) {
  // The parsed value is stored even when it fails (as nullopt); the caller then discards the
  // fault.
  f->value = HexByte(word);
  return f->value.has_value();
}

bool ReadBytes(std::string_view word, size_t max, Fault *f) {
  auto b = ParseHex(word, max);
  if (!b || b->empty()) return false;
  f->bytes = *b;
  return true;
}

// One scripted fault as a control line names it: its words after the name, how they are read,
// and its line of FaultHelp.
struct FaultForm {
  const char *name;
  FaultKind kind;
  size_t minArgs, maxArgs;
  FaultReader read;
  const char *usage;
  const char *help;  // further lines are indented under the first
};

// kNoWords accepts anything, because the form's maxArgs of 0 has already refused extra words.
constexpr FaultReader kNoWords = [](FaultArgs, Fault *) { return true; };
// When the count is absent, the fault keeps its default count.
constexpr FaultReader kOptionalCount = [](FaultArgs a, Fault *f) { return a.empty() || ReadCount(a[0], f); };

// ParseFault matches names exactly and checks the word count against minArgs and maxArgs before
// the reader runs. FaultHelp lists the faults in this order.
const FaultForm kFaultForms[] = {
    {"stuck-busy", FaultKind::kStuckBusy, 0, 1, [](FaultArgs a, Fault *f) { return a.empty() || ReadUs(a[0], f); },
     "stuck-busy [US]", "hold busy for US microseconds (no US: until 'fault clear')"},
    {"no-reply", FaultKind::kNoReply, 0, 1, kOptionalCount, "no-reply [N]",
     "the next N reply blocks never reach the wire"},
    {"gap", FaultKind::kGap, 2, 2, [](FaultArgs a, Fault *f) { return ReadIndex(a[0], f) && ReadUs(a[1], f); },
     "gap INDEX US", "the next reply block pauses US microseconds before byte INDEX"},
    {"parity", FaultKind::kParity, 1, 1, [](FaultArgs a, Fault *f) { return ReadIndex(a[0], f); }, "parity INDEX",
     "the next reply block's byte INDEX comes with a parity error"},
    {"lrc", FaultKind::kBadLrc, 0, 0, kNoWords, "lrc", "the next reply block's LRC is wrong"},
    {"nad", FaultKind::kBadNad, 0, 0, kNoWords, "nad", "the next reply block's NAD is wrong (0x55)"},
    {"len", FaultKind::kBadLen, 0, 1, [](FaultArgs a, Fault *f) { return a.empty() || ReadByte(a[0], f); }, "len [HH]",
     "the next reply block's LEN is HH (default LEN + 1)"},
    {"r-error", FaultKind::kRError, 0, 1, kOptionalCount, "r-error [N]", "the next N replies are R-blocks with error"},
    {"wtx", FaultKind::kWtx, 0, 1, kOptionalCount, "wtx [N]", "the next command sends N S(WTX request) blocks first"},
    {"pull-card", FaultKind::kPullCard, 0, 0, kNoWords, "pull-card",
     "the card leaves halfway through the next card command"},
    {"slow-card", FaultKind::kSlowCard, 1, 1, [](FaultArgs a, Fault *f) { return ReadUs(a[0], f); }, "slow-card US",
     "the card takes US microseconds more per command (0: normal)"},
    {"status", FaultKind::kStatus, 1, 2,
     [](FaultArgs a, Fault *f) { return ReadByte(a[0], f) && (a.size() == 1 || ReadBytes(a[1], 255, f)); },
     "status HH [HEX]", "the next reader answer has status HH and data HEX (none by default)"},
    {"answer", FaultKind::kAnswer, 1, 1, [](FaultArgs a, Fault *f) { return ReadBytes(a[0], kMaxAnswerBytes, f); },
     "answer HEX", "the next reader answer is exactly HEX"},
    {"mute-card", FaultKind::kMuteCard, 0, 1, kOptionalCount, "mute-card [N]",
     "the card stays silent for the next N card commands (0xD4)"},
    {"presence", FaultKind::kPresence, 1, 2,
     [](FaultArgs a, Fault *f) {
       // Only bits 20 and 80 may be set, so HH must be 00, 20, 80 or A0; a value of 40 is refused.
       return ReadByte(a[0], f) && (*f->value & ~0xA0) == 0 && (a.size() == 1 || ReadUs(a[1], f));
     },
     "presence HH [US]", "status register bits 20/80 read as HH for US microseconds\n(no US: until 'fault clear')"},
};

// Parses "fault NAME [ARGS]" into a Fault; returns an error text or "".
std::string ParseFault(const std::vector<std::string_view> &t, Fault *f) {
  const std::string_view name = t[1];
  // t[1] always exists, since the verb table gives "fault" at least one word.
  const FaultArgs args = FaultArgs(t).subspan(2);
  const auto form = std::ranges::find_if(kFaultForms, [&](const FaultForm &c) { return name == c.name; });
  if (form == std::end(kFaultForms)) return "unknown fault " + Quote(name);
  // For example, "fault gap 5" has one word where gap needs two, so it gives this error.
  if (args.size() < form->minArgs || args.size() > form->maxArgs) {
    return "wrong number of arguments for fault " + Quote(name);
  }
  // The kind is set before the words are read; a fault that fails to read is dropped by the
  // caller.
  f->kind = form->kind;
  return form->read(args, f) ? "" : "bad argument for fault " + Quote(name);
}

// Settings no real reader could have: with them the reader is deaf to every block or always
// answers too late for any host. Empty when `t` is one a reader could have.
std::string UnrealTiming(const Timing &t) {
  // A gap no longer than one incoming byte's time would end every block after its first byte.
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
  // The checks run on a copy, and the reader gets it only after they pass, so a refused value
  // leaves the reader's timing as it was.
  Timing t = reader.GetTiming();
  struct Field {
    const char *name;
    uint32_t *us;
    bool *flag;
    uint64_t max;
  };
  // A flag takes 0 or 1, and any nonzero value sets it. max-inf runs from 1 to 254.
  const Field kFields[] = {
      {"byte-in-us", &t.byteInUs, nullptr, kMaxUs},
      {"byte-out-us", &t.byteOutUs, nullptr, kMaxUs},
      {"command-us", &t.commandUs, nullptr, kMaxUs},
      {"card-char-us", &t.cardCharUs, nullptr, kMaxUs},
      {"reset-us", &t.resetUs, nullptr, kMaxUs},
      {"wtx-threshold-us", &t.wtxThresholdUs, nullptr, kMaxUs},
      {"rx-gap-us", &t.rxGapUs, nullptr, kMaxUs},
      {"max-inf", &t.maxInf, nullptr, 254},
      {"busy-while-working", nullptr, &t.busyWhileWorking, 1},
      {"warm-reset-without-atr", nullptr, &t.warmResetWithoutAtr, 1},
      {"card-turnaround-us", &t.cardTurnaroundUs, nullptr, kMaxUs},
  };
  if (name == "card-work-us") {
    // "card" clears the override, so the card's own work time applies again. UnrealTiming reads
    // neither field this branch sets, so it is not run.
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
    // Zero is refused for max-inf and wtx-threshold-us.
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

// What a verb works with: the line's words (the verb first), the reader and the host's hook.
struct Request {
  Reader &reader;
  const std::vector<std::string_view> &words;
  const SystemPowerHook &power;
};

std::string Status(const Request &r) { return StatusLine(r.reader.Slot()); }

// "insert [CARD] [ATRHEX]" or "insert CARD atr=ATRHEX": a card of the named kind, with its
// model's ATR or the one given; the emulated CAC card takes words of its own.
std::string Insert(const Request &r) {
  const auto &t = r.words;
  // The CAC, replay and remote cards hand their own words to their own parsers before the generic
  // count check. This is why the verb table lets "insert" take up to four words.
  if (t.size() >= 2 && t[1] == kCacCardName) return InsertCacLine(r.reader, std::span(t).subspan(2));
  if (t.size() >= 2 && t[1] == kReplayCardName) return InsertReplayLine(r.reader, std::span(t).subspan(2));
  if (t.size() >= 2 && t[1] == kRemoteCardName) return InsertRemoteLine(r.reader, std::span(t).subspan(2));
  // Any other card takes at most a kind and an ATR.
  if (t.size() > 3) return Error("wrong arguments for " + Quote(t[0]));
  // With no words at all, a T=0 card is inserted.
  CardKind kind = CardKind::kT0;
  if (t.size() >= 2) {
    auto k = ParseCardKind(t[1]);
    if (!k) return Error("unknown card " + Quote(t[1]));
    kind = *k;
  }
  if (t.size() == 3) {
    std::string_view atrWord = t[2];
    // Both "3B..." and "atr=3B..." are accepted; any other key before '=' is refused.
    if (const size_t eq = atrWord.find('='); eq != std::string_view::npos) {
      if (atrWord.substr(0, eq) != "atr") {
        return Error("unknown option " + Quote(atrWord.substr(0, eq)) + " for card " + Quote(t[1]) + " (atr)");
      }
      atrWord.remove_prefix(eq + 1);
    }
    auto atr = ParseHex(atrWord, 256);
    if (!atr || atr->empty()) return Error("ATR must be 1 to 256 bytes of hex");
    r.reader.InsertCard(kind, *atr);
  } else {
    r.reader.InsertCard(kind);
  }
  return "ok";
}

// "record PATH [force]" or "record off".
std::string Record(const Request &r) {
  const auto &t = r.words;
  if (t[1] == "off" && t.size() == 2) {
    const std::string path = r.reader.StopRecording();
    return path.empty() ? "ok recording=none" : "ok stopped=" + path;
  }
  // A third word other than "force" is refused; with "force", StartRecording gets true.
  if (t.size() == 3 && t[2] != "force") return Error("usage: record PATH [force] | record off");
  std::string error;
  if (!r.reader.StartRecording(std::string(t[1]), t.size() == 3, &error)) return Error(error);
  return "ok recording=" + std::string(t[1]);
}

std::string Remove(const Request &r) {
  r.reader.RemoveCard();
  return "ok";
}

std::string Unplug(const Request &r) {
  r.reader.Unplug();
  return "ok";
}

std::string Replug(const Request &r) {
  r.reader.Replug();
  return "ok";
}

std::string FaultLine(const Request &r) {
  // "clear" counts only alone; "fault clear x" goes on to ParseFault and gives "unknown fault
  // 'clear'".
  if (r.words[1] == "clear" && r.words.size() == 2) {
    r.reader.ClearFaults();
    return "ok";
  }
  Fault f;
  std::string error = ParseFault(r.words, &f);
  if (!error.empty()) return Error(error);
  r.reader.AddFault(f);
  return "ok";
}

// The verb table guarantees exactly two words after "set".
std::string Set(const Request &r) { return SetTiming(r.reader, r.words[1], r.words[2]); }

std::string TimingLine(const Request &r) {
  auto profile = TimingProfile(r.words[1]);
  if (!profile) return Error("unknown timing " + Quote(r.words[1]) + " (fast, instant, realistic)");
  r.reader.SetTiming(*profile);
  return "ok timing=" + std::string(r.words[1]);
}

std::string Wire(const Request &r) {
  // "wire clear" returns the totals and clears them; "wire" alone only reads them.
  const bool clear = r.words.size() == 2;
  if (clear && r.words[1] != "clear") return Error("usage: wire [clear]");
  const WireTime w = clear ? r.reader.ClearWireTime() : r.reader.GetWireTime();
  return "ok wire-us=" + std::to_string(w.us) + " blocks=" + std::to_string(w.blocks);
}

// One page of the trace, so an answer stays within what a client reads in one line:
// "ok total=N next=M bytes=TIME>HEX,TIME<HEX!,..." (times in microseconds, > written by the
// driver, < read by it, ! parity error flagged); next is the index to ask for next.
std::string TraceDump(const Reader &reader, std::string_view fromWord) {
  size_t from = 0;
  for (char c : fromWord) {
    // FROM is parsed by hand, digits only. A value above 100000000 before its next digit is
    // refused, so the size_t never overflows.
    if (c < '0' || c > '9' || from > 100000000) return Error("usage: trace dump FROM");
    from = from * 10 + static_cast<size_t>(c - '0');
  }
  const std::vector<TraceEntry> trace = reader.Trace();
  std::string page;
  // A FROM past the end gives an empty page with next equal to total.
  size_t i = std::min(from, trace.size());
  // A page stops once it reaches 3000 bytes, so it can run over by one item. A client asks again
  // with `next` until next equals total.
  for (; i < trace.size() && page.size() < kTracePageBytes; ++i) {
    // The longest item is a comma, 20 digits, a direction, two hex digits, '!' and NUL: 26 bytes,
    // within 40.
    char item[40];
    std::snprintf(
        item, sizeof item, "%s%llu%c%02X%s", page.empty() ? "" : ",", static_cast<unsigned long long>(trace[i].timeUs),
        trace[i].direction == Direction::kToReader ? '>' : '<', trace[i].value, trace[i].parityError ? "!" : "");
    page += item;
  }
  return "ok total=" + std::to_string(trace.size()) + " next=" + std::to_string(i) + " bytes=" + page;
}

std::string Trace(const Request &r) {
  const auto &t = r.words;
  // The forms are: three words for "trace dump FROM", two for "trace clear", and one word to only
  // count the entries.
  if (t.size() == 3) return t[1] == "dump" ? TraceDump(r.reader, t[2]) : Error("wrong arguments for 'trace'");
  if (t.size() == 2) {
    if (t[1] != "clear") return Error("usage: trace [clear | dump FROM]");
    r.reader.ClearTrace();
  }
  return "ok entries=" + std::to_string(r.reader.Trace().size());
}

std::string SystemPowerLine(const Request &r) {
  // With no hook there is no host to act on, so the verb is refused.
  if (!r.power) return Error("no system to put to sleep here: the reader runs without a driver");
  const std::string_view verb = r.words[0];
  // Only sleep, wake and suspend are routed here, so any verb that is not sleep or wake is
  // suspend.
  return r.power(verb == "sleep" ? SystemPower::kSleep : verb == "wake" ? SystemPower::kWake : SystemPower::kSuspend);
}

std::string Help(const Request &);

// Clients read this first: the number grows when a verb changes meaning or its answer changes
// form, not when a verb, a card or an option is added.
std::string Version(const Request &) { return "ok slotrw-control " + std::to_string(kControlVersion); }

// Every verb of the control line, in the order "help" names them.
struct Verb {
  ControlVerb form;
  std::string (*run)(const Request &);
};

// The numbers are the least and most words allowed after the verb. HandleControlLine checks them
// before a verb runs, so each verb may index its words up to its minimum without checking.
const Verb kVerbs[] = {
    {{"status", 0, 0}, Status},
    {{"insert", 0, 4}, Insert},
    {{"record", 1, 2}, Record},
    {{"remove", 0, 0}, Remove},
    {{"unplug", 0, 0}, Unplug},
    {{"replug", 0, 0}, Replug},
    {{"fault", 1, kMaxWords - 1}, FaultLine},
    {{"set", 2, 2}, Set},
    {{"timing", 1, 1}, TimingLine},
    {{"wire", 0, 1}, Wire},
    {{"trace", 0, 2}, Trace},
    {{"sleep", 0, 0}, SystemPowerLine},
    {{"wake", 0, 0}, SystemPowerLine},
    {{"suspend", 0, 0}, SystemPowerLine},
    {{"help", 0, 0}, Help},
    {{"version", 0, 0}, Version},
};

std::string Help(const Request &) {
  std::string line = "ok commands:";
  for (const Verb &v : kVerbs) line += " " + std::string(v.form.name);
  return line;
}

const Verb *FindVerb(std::string_view name) {
  const auto v = std::ranges::find_if(kVerbs, [&](const Verb &c) { return c.form.name == name; });
  return v == std::end(kVerbs) ? nullptr : &*v;
}

// Cuts a line of printable ASCII into words at spaces and tabs; returns an error text or "".
std::string SplitWords(std::string_view line, std::vector<std::string_view> *words) {
  for (char c : line) {
    // Tabs are allowed; any other control character or byte outside 0x20 to 0x7E refuses the whole
    // line.
    if ((c < 0x20 || c > 0x7E) && c != '\t') return "line has characters other than printable ASCII";
  }
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) {
      if (words->size() == kMaxWords) return "too many words";
      words->push_back(line.substr(start, i - start));
    }
  }
  // A line of only spaces and tabs gives "empty line", so words[0] exists whenever this returns
  // "".
  return words->empty() ? "empty line" : "";
}

}  // namespace

std::string FaultHelp() {
  constexpr size_t kColumn = 20;
  std::string text;
  // The usage is padded with spaces to column 20, and each line of help after a '\n' is indented
  // 20 spaces so it lines up under the first.
  auto row = [&](std::string_view usage, std::string_view help) {
    text += std::string(usage) + std::string(kColumn - usage.size(), ' ');
    for (size_t cut; (cut = help.find('\n')) != std::string_view::npos; help.remove_prefix(cut + 1)) {
      text += std::string(help.substr(0, cut)) + "\n" + std::string(kColumn, ' ');
    }
    text += std::string(help) + "\n";
  };
  for (const FaultForm &f : kFaultForms) row(f.usage, f.help);
  row("clear", "forget every scripted fault");
  return text;
}

std::string DefaultSocketPath() {
  // The order is SLOTRW_SIM_SOCKET, then XDG_RUNTIME_DIR with /slotrw-sim.sock appended, then a
  // /tmp path holding the user ID. A variable set to an empty string counts as unset.
  if (const char *p = std::getenv("SLOTRW_SIM_SOCKET"); p && *p) return p;
  if (const char *d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d) + "/slotrw-sim.sock";
  return "/tmp/slotrw-sim-" + std::to_string(getuid()) + ".sock";
}

const ControlVerb *FindControlVerb(std::string_view name) {
  const Verb *v = FindVerb(name);
  return v ? &v->form : nullptr;
}

std::string HandleControlLine(Reader &reader, std::string_view line, const SystemPowerHook &power) {
  // A trailing CR is dropped first, so CRLF lines work and the length limit counts only the line
  // itself.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kControlMaxLine) return Error("line too long");
  std::vector<std::string_view> words;
  if (std::string error = SplitWords(line, &words); !error.empty()) return Error(error);
  const Verb *verb = FindVerb(words[0]);
  // words[0] exists here, since SplitWords refuses an empty line.
  if (!verb) return Error("unknown command " + Quote(words[0]));
  const size_t args = words.size() - 1;
  if (args < verb->form.minArgs || args > verb->form.maxArgs) return Error("wrong arguments for " + Quote(words[0]));
  return verb->run(Request{reader, words, power});
}

}  // namespace sim
