// The replayed card's application: steps matched strictly or loosely, and the card put together.
#include "replay_card.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "atr_info.h"
#include "cac_card.h"
#include "named_options.h"

namespace sim {
namespace {

// The status bytes returned for any command the session cannot answer.
constexpr uint8_t kUnanswered[] = {0x6F, 0x00};

// At most this much of a command goes into a log line.
std::string Shown(const Bytes &bytes) {
  // A 30-byte command is shown as its first 24 bytes followed by " ... (30 bytes)".
  constexpr size_t kShown = 24;
  std::string s = HexString(std::span(bytes).first(std::min(bytes.size(), kShown)));
  if (bytes.size() > kShown) s += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return s;
}

// Where two commands part: "byte 3 (counted from 1): 04 where the session has 02", or the length.
std::string FirstDifference(const Bytes &got, const Bytes &recorded) {
  // Called only for commands that differ. With 00 A4 04 00 against 00 A4 02 00 the result is "byte
  // 3 (counted from 1) is 04 where the session has 02". When one command is a prefix of the other,
  // the result reports the byte after the shorter one and gives both lengths.
  const size_t common = std::min(got.size(), recorded.size());
  for (size_t i = 0; i < common; ++i) {
    if (got[i] != recorded[i]) {
      return "byte " + std::to_string(i + 1) + " (counted from 1) is " + HexString(std::span(got).subspan(i, 1)) +
             " where the session has " + HexString(std::span(recorded).subspan(i, 1));
    }
  }
  return "byte " + std::to_string(common + 1) + " (counted from 1): the command is " + std::to_string(got.size()) +
         " bytes long, the session's " + std::to_string(recorded.size());
}

// TS, T0 with TA1..TC1 and the historical bytes, no TD: the same card offering T=0 alone.
// Empty when the ATR does not hold every byte it announces.
Bytes T0Form(const Bytes &atr) {
  if (atr.size() < 2) return {};
  // `k` is the number of historical bytes, and `y` is the current presence nibble: bits 0x1, 0x2,
  // 0x4 mark TA, TB, TC and 0x8 marks a TD that supplies the next nibble. Only group 1's bytes are
  // kept. For example, 3B 84 80 31 FE 45 53 4C 54 44 xx walks TD1 and TD2, skips TA3 and TB3, and
  // yields 3B 04 53 4C 54 44.
  const size_t k = atr[1] & 0x0F;
  Bytes first;  // TA1, TB1, TC1 as present
  size_t p = 2;
  uint8_t y = atr[1] >> 4;
  for (int group = 1;; ++group) {
    for (uint8_t bit : {0x1, 0x2, 0x4}) {
      if (!(y & bit)) continue;
      if (p >= atr.size()) return {};
      if (group == 1) first.push_back(atr[p]);
      ++p;
    }
    if (!(y & 0x8)) break;
    if (p >= atr.size()) return {};
    y = atr[p++] >> 4;
  }
  // Every announced historical byte must be present. The byte that follows them, if any, is
  // dropped.
  if (p + k > atr.size()) return {};
  // Keeps the TA1, TB1 and TC1 presence bits, clears the TD1 bit and keeps `k`.
  Bytes out = {atr[0], static_cast<uint8_t>((atr[1] & 0x70) | k)};
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), atr.begin() + static_cast<long>(p), atr.begin() + static_cast<long>(p + k));
  return out;
}

}  // namespace

// Only apdu events become steps. Each keeps its file line for messages.
ReplayApp::ReplayApp(const Session &session, bool loose, Log log) : loose_(loose), log_(std::move(log)) {
  for (const SessionEvent &e : session.events) {
    if (e.kind == SessionEventKind::kApdu) steps_.push_back(Step{e.command, e.response, e.us, e.line, false});
  }
}

Bytes ReplayApp::Refuse(const std::string &why) {
  if (log_) log_("replay: " + why);
  return Bytes(std::begin(kUnanswered), std::end(kUnanswered));
}

Bytes ReplayApp::Transmit(const Bytes &command, uint64_t *recordedUs) {
  *recordedUs = 0;
  // Strict mode. A mismatch or a command past the end does not advance `next_`, so the same step
  // waits for the next command. `*recordedUs` stays 0 unless a step matched.
  if (!loose_) {
    if (next_ >= steps_.size()) {
      return Refuse("step " + std::to_string(next_ + 1) + ": the session ends after step " +
                    std::to_string(steps_.size()) + "; answered 6F 00 to " + Shown(command));
    }
    const Step &step = steps_[next_];
    if (command != step.command) {
      return Refuse("step " + std::to_string(next_ + 1) + " (session line " + std::to_string(step.line) +
                    "): the command differs from the recorded one: " + FirstDifference(command, step.command) +
                    "; answered 6F 00 to " + Shown(command) + ", the session has " + Shown(step.command));
    }
    ++next_;
    *recordedUs = step.us;
    return step.response;
  }
  auto equal = [&](const Step &s) { return s.command == command; };
  auto it = std::find_if(steps_.begin(), steps_.end(), [&](const Step &s) { return !s.used && equal(s); });
  if (it == steps_.end()) {
    // Every equal step is used: a repeated step gets the answer given last to that command.
    const auto last = std::find_if(std::make_reverse_iterator(steps_.begin() + static_cast<long>(lastUsed_)),
                                   steps_.rend(), [&](const Step &s) { return s.used && equal(s); });
    if (last != steps_.rend()) {
      // Turns the reverse iterator back into a forward one at the same element.
      it = std::prev(last.base());
    } else {
      it = std::find_if(steps_.begin(), steps_.end(), equal);
    }
  }
  if (it == steps_.end())
    return Refuse("no step of the session has the command " + Shown(command) + "; answered 6F 00");
  it->used = true;
  // Stores index + 1 so that 0 keeps meaning that no step has been answered yet.
  lastUsed_ = static_cast<size_t>(it - steps_.begin()) + 1;
  *recordedUs = it->us;
  return it->response;
}

bool ReplayProfile(const Session &session, const ReplayOptions &options, CardProfile *profile, std::string *error) {
  CardProfile p;
  p.name = kReplayCardName;
  p.atr = session.atr;
  AtrInfo info = ParseAtr(p.atr);
  // To force T=1, the ATR is cut down to its T=0-only form and rebuilt to offer T=1. To force T=0,
  // only the cut is applied.
  if (options.protocol == 2 && !info.offersT1) {
    p.atr = CacT1Atr(T0Form(p.atr));
    info = ParseAtr(p.atr);
  } else if (options.protocol == 1 && !info.offersT0) {
    p.atr = T0Form(p.atr);
    info = ParseAtr(p.atr);
  }
  // Refuses when the result is still malformed or still lacks the protocol requested, for example
  // when `T0Form` came back empty.
  if (!info.wellFormed || (options.protocol == 2 && !info.offersT1) || (options.protocol == 1 && !info.offersT0)) {
    *error = "the session's ATR " + HexString(session.atr) + " cannot be made to offer " +
             (options.protocol == 2   ? "T=1"
              : options.protocol == 1 ? "T=0"
                                      : "a protocol");
    return false;
  }
  // A forced protocol turns the other one off. Protocol 0 accepts whatever the ATR offers.
  p.acceptsT0 = options.protocol == 2 ? false : info.offersT0;
  p.acceptsT1 = options.protocol == 1 ? false : info.offersT1;
  *profile = std::move(p);
  return true;
}

std::string InsertReplayLine(Reader &reader, std::span<const std::string_view> args) {
  const std::string kUsage =
      "error usage: insert replay PATH [loose] [t0|t1], or session=PATH [loose=yes|no] [protocol=t0|t1]";
  std::vector<std::string_view> named;
  if (LooksNamed(args)) {
    static constexpr std::string_view kNames[] = {"session", "loose", "protocol"};
    std::string_view values[3];
    if (std::string error = ReadNamedOptions("replay", args, kNames, values, kUsage); !error.empty()) return error;
    if (values[0].empty()) return "error insert replay needs session=PATH";
    if (!values[1].empty() && values[1] != "yes" && values[1] != "no") return "error loose must be yes or no";
    if (!values[2].empty() && values[2] != "t0" && values[2] != "t1") return "error protocol must be t0 or t1";
    // The named form is rewritten as positional words so both forms share one check. For example,
    // "session=/s loose=yes protocol=t1" becomes "/s loose t1", and loose=no adds nothing.
    named.push_back(values[0]);
    if (values[1] == "yes") named.push_back("loose");
    if (!values[2].empty()) named.push_back(values[2]);
    // `args` now views `named`, which lives until the function returns.
    args = named;
  }
  if (args.empty() || args.size() > 3) return kUsage;
  ReplayOptions options;
  options.session = std::string(args[0]);
  bool looseSeen = false, protocolSeen = false;
  // Each optional word may appear once, in either order. A repeat such as "loose loose" gets the
  // usage text.
  for (std::string_view word : args.subspan(1)) {
    if (word == "loose" && !looseSeen) {
      options.loose = looseSeen = true;
    } else if ((word == "t0" || word == "t1") && !protocolSeen) {
      options.protocol = word == "t1" ? 2 : 1;
      protocolSeen = true;
    } else {
      return kUsage;
    }
  }
  std::string error;
  if (!reader.InsertReplayCard(options, &error)) return "error " + error;
  return "ok";
}

}  // namespace sim
