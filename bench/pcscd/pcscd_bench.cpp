// pcscd_bench: one PC/SC client against readers side by side in one pcscd. SCardTransmit in a
// loop, every answer checked, on each reader in turn; card insertion and removal to
// SCardGetStatusChange; pcscd's processor time while idle and its memory. Prints one Markdown
// table. scripts/bench starts pcscd and passes the readers; --smoke makes every count small.
//
//   pcscd_bench --ceiling NAME --instant NAME --instant-socket PATH --real NAME
//               --real-socket PATH [--peer NAME --peer-port PORT] --pcscd-pid PID
//               [--smoke] [--events N] [--idle-seconds S] [--only LABEL]... [--count N]
//               [--workload TEXT] [--idle-figures FILE]
//   pcscd_bench --idle-only --instant-socket PATH --real-socket PATH --pcscd-pid PID
//               [--smoke] [--idle-seconds S]
//
// NAME is the start of a reader name as pcscd lists it; PATH a virtual reader's control socket.
// For profiling: --only measures just the readers named (ceiling, instant, real, peer), --count
// sets every loop's length, --workload runs only the loops whose name holds TEXT, --events 0 and --idle-seconds 0 leave those out.
// --idle-only measures a pcscd that serves the two slotrw readers alone (a card in each) and
// writes its figures as "key value" lines; --idle-figures FILE puts such figures in the table
// instead of measuring idle time beside the ceiling and peer readers.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "side_channels.h"
#include "table.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct Options {
  std::string ceiling, instant, instantSocket, real, realSocket, peer;
  int peerPort = 0;
  pid_t pcscdPid = 0;
  bool smoke = false;
  int events = 20;
  int idleSeconds = 30;
  std::vector<std::string> only;
  int count = 0;
  std::string workload;
  bool idleOnly = false;
  std::string idleFigures;
};

// What a pcscd costs while nothing happens: processor time over the idle period, memory, threads.
struct IdleFigures {
  double percent = kNone;
  std::optional<uint64_t> rssKb, threads;
  size_t readers = 0;
};

std::string Hex(const uint8_t *bytes, size_t length) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

void Check(LONG rv, const std::string &what) {
  if (rv != SCARD_S_SUCCESS) throw std::runtime_error(what + ": " + pcsc_stringify_error(rv));
}

// ---- the workload ------------------------------------------------------------------------

enum class Kind { kChallenge, kUpdate, kRead };

struct Workload {
  Kind kind;
  DWORD protocol;
};

const Workload kWorkloads[] = {
    {Kind::kChallenge, SCARD_PROTOCOL_T0}, {Kind::kChallenge, SCARD_PROTOCOL_T1},
    {Kind::kUpdate, SCARD_PROTOCOL_T0},    {Kind::kUpdate, SCARD_PROTOCOL_T1},
    {Kind::kRead, SCARD_PROTOCOL_T0},      {Kind::kRead, SCARD_PROTOCOL_T1},
};

std::string WorkloadName(const Workload &w) {
  const char *t = w.protocol == SCARD_PROTOCOL_T0 ? "T=0" : "T=1";
  switch (w.kind) {
    case Kind::kChallenge: return std::string("GET CHALLENGE, 8 bytes, ") + t;
    case Kind::kUpdate: return std::string("UPDATE BINARY, 255-byte command, ") + t;
    case Kind::kRead: return std::string("READ BINARY, 256-byte answer, ") + t;
  }
  return "?";
}

bool Short(const Workload &w) { return w.kind == Kind::kChallenge; }

// One connection to a reader's card under one protocol, with the file the workload writes and
// reads selected.
class Session {
 public:
  Session(SCARDCONTEXT context, const std::string &reader, DWORD protocol) : protocol_(protocol) {
    DWORD active = 0;
    Check(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, protocol, &card_, &active),
          "SCardConnect to " + reader);
    if (active != protocol) throw std::runtime_error(reader + ": connected with another protocol");
    const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02};
    Bytes answer = Transmit(select);
    Expect(answer, 2, "SELECT EF 0002");
  }
  ~Session() { SCardDisconnect(card_, SCARD_RESET_CARD); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  Bytes Transmit(const Bytes &apdu) {
    uint8_t answer[258 + 16];
    DWORD length = sizeof answer;
    const SCARD_IO_REQUEST *pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    Check(SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, answer, &length),
          "SCardTransmit " + Hex(apdu.data(), std::min<size_t>(apdu.size(), 8)));
    return Bytes(answer, answer + length);
  }

  // Runs APDU number `i` of a workload and checks its answer.
  void Run(Kind kind, uint64_t i) {
    switch (kind) {
      case Kind::kChallenge:
        Expect(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), 10, "GET CHALLENGE");
        return;
      case Kind::kUpdate: {
        Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 0xFF};
        for (size_t j = 0; j < 255; ++j) apdu.push_back(static_cast<uint8_t>(i * 7 + j));
        Expect(Transmit(apdu), 2, "UPDATE BINARY");
        written_.assign(apdu.begin() + 5, apdu.end());
        return;
      }
      case Kind::kRead: {
        const Bytes answer = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
        Expect(answer, 258, "READ BINARY");
        if (!written_.empty() && !std::equal(written_.begin(), written_.end(), answer.begin())) {
          throw std::runtime_error("READ BINARY gave back other bytes than UPDATE BINARY wrote");
        }
        return;
      }
    }
  }

 private:
  static void Expect(const Bytes &answer, size_t length, const char *what) {
    if (answer.size() != length || answer[length - 2] != 0x90 || answer[length - 1] != 0x00) {
      throw std::runtime_error(std::string(what) + " answered " + Hex(answer.data(), answer.size()));
    }
  }

  SCARDHANDLE card_ = 0;
  DWORD protocol_;
  Bytes written_;
};

// ---- measurements ------------------------------------------------------------------------

struct Figure {
  double perSecond = kNone;
  double msPerApdu = kNone;
  double wireMsPerApdu = kNone;
};

struct Target {
  std::string key;  // for --only
  std::string label;
  std::string reader;  // full name as pcscd lists it
  std::string socket;  // control socket of a slotrw reader ("" otherwise)
  bool real = false;   // compared with the modelled wire time
};

int Count(const Options &o, const Target &t, const Workload &w) {
  if (o.count > 0) return o.count;
  if (t.real) return o.smoke ? 2 : (Short(w) ? 40 : 8);
  return o.smoke ? (Short(w) ? 60 : 20) : (Short(w) ? 20000 : 4000);
}

// Rounds of the whole set of loops on the readers that answer at once, each loop taken in turn
// on each reader; the best round counts, so a burst of other work on the machine (which lasts
// seconds) spoils a round, not a figure.
constexpr int kRounds = 5;

using Figures = std::map<std::string, std::map<int, Figure>>;  // by target label, by workload

// Runs every workload on every reader; the UPDATE row comes before the READ row of its protocol,
// so the READ answers are checked against what was written.
Figures Measure(SCARDCONTEXT context, const Options &o, const std::vector<Target> &targets) {
  Figures figures;
  const int rounds = o.smoke ? 1 : kRounds;
  for (int round = 0; round < rounds; ++round) {
    std::cerr << "pcscd_bench: round " << round + 1 << " of " << rounds << "\n";
    for (DWORD protocol : {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1}) {
      std::vector<std::unique_ptr<Session>> sessions;
      for (const Target &t : targets) sessions.push_back(std::make_unique<Session>(context, t.reader, protocol));
      for (int k = 0; k < int(std::size(kWorkloads)); ++k) {
        const Workload &w = kWorkloads[k];
        if (w.protocol != protocol || WorkloadName(w).find(o.workload) == std::string::npos) continue;
        for (size_t i = 0; i < targets.size(); ++i) {
          const Target &t = targets[i];
          Session &session = *sessions[i];
          if (t.real && round > 0) continue;  // slow: one pass, compared with its own wire time
          const int count = t.real ? Count(o, t, w) : std::max(1, Count(o, t, w) / rounds);
          for (int j = 0; j < (t.real ? 1 : std::min(count / 10, 100)); ++j) session.Run(w.kind, j);  // warm-up
          if (t.real) SimControl(t.socket, "wire clear");
          const auto start = Clock::now();
          for (int j = 0; j < count; ++j) session.Run(w.kind, static_cast<uint64_t>(j));
          const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          Figure &f = figures[t.label][k];
          if (std::isnan(f.perSecond) || count / seconds > f.perSecond) {
            f.perSecond = count / seconds;
            f.msPerApdu = seconds * 1000 / count;
          }
          if (t.real) f.wireMsPerApdu = ReplyNumber(SimControl(t.socket, "wire clear"), "wire-us") / 1000.0 / count;
        }
      }
    }
  }
  return figures;
}

std::string FindReader(SCARDCONTEXT context, const std::string &prefix) {
  DWORD length = 0;
  Check(SCardListReaders(context, nullptr, nullptr, &length), "SCardListReaders");
  std::vector<char> names(length);
  Check(SCardListReaders(context, nullptr, names.data(), &length), "SCardListReaders");
  for (const char *p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
    if (std::string(p).rfind(prefix, 0) == 0) return p;
  }
  throw std::runtime_error("pcscd lists no reader named " + prefix + "...");
}

struct Spread {
  double median = kNone, p95 = kNone;
};

Spread Percentiles(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(std::ceil(q * values.size())) - 1)]; };
  s.median = values.size() % 2 ? values[values.size() / 2] : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  s.p95 = at(0.95);
  return s;
}

// Takes the card out and puts it back `count` times each, after a random pause so the events
// fall anywhere within the driver's poll period; seconds from the control line to
// SCardGetStatusChange reporting the change.
void MeasureEvents(SCARDCONTEXT context, const Target &t, int count, std::vector<double> *inserted,
                   std::vector<double> *removed) {
  SCARD_READERSTATE state{};
  state.szReader = t.reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  Check(SCardGetStatusChange(context, 0, &state, 1), "SCardGetStatusChange");
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pauseMs(0, 999);
  for (int i = 0; i < 2 * count; ++i) {
    state.dwCurrentState = state.dwEventState & ~DWORD{SCARD_STATE_CHANGED};
    const bool wantPresent = (state.dwCurrentState & SCARD_STATE_PRESENT) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
    const auto start = Clock::now();
    SimControl(t.socket, wantPresent ? "insert dual" : "remove");
    for (;;) {
      const LONG rv = SCardGetStatusChange(context, 5000, &state, 1);
      if (rv == SCARD_E_TIMEOUT) throw std::runtime_error(t.reader + ": no card event within 5 s");
      Check(rv, "SCardGetStatusChange");
      state.dwCurrentState = state.dwEventState & ~DWORD{SCARD_STATE_CHANGED};
      if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == wantPresent) break;
    }
    (wantPresent ? inserted : removed)->push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

Options Parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--ceiling") o.ceiling = value();
    else if (a == "--instant") o.instant = value();
    else if (a == "--instant-socket") o.instantSocket = value();
    else if (a == "--real") o.real = value();
    else if (a == "--real-socket") o.realSocket = value();
    else if (a == "--peer") o.peer = value();
    else if (a == "--peer-port") o.peerPort = std::stoi(value());
    else if (a == "--pcscd-pid") o.pcscdPid = std::stoi(value());
    else if (a == "--events") o.events = std::stoi(value());
    else if (a == "--idle-seconds") o.idleSeconds = std::stoi(value());
    else if (a == "--smoke") o.smoke = true;
    else if (a == "--only") o.only.push_back(value());
    else if (a == "--count") o.count = std::stoi(value());
    else if (a == "--workload") o.workload = value();
    else if (a == "--idle-only") o.idleOnly = true;
    else if (a == "--idle-figures") o.idleFigures = value();
    else throw std::runtime_error("unknown argument " + a + " (see the head of pcscd_bench.cpp)");
  }
  if (o.idleOnly && (o.instantSocket.empty() || o.realSocket.empty() || o.pcscdPid <= 0)) {
    throw std::runtime_error("--idle-only needs --instant-socket, --real-socket and --pcscd-pid");
  }
  if (!o.idleOnly && (o.ceiling.empty() || o.instant.empty() || o.instantSocket.empty() || o.real.empty() ||
                      o.realSocket.empty() || o.pcscdPid <= 0)) {
    throw std::runtime_error("--ceiling, --instant, --instant-socket, --real, --real-socket and --pcscd-pid are needed");
  }
  if (o.smoke) {
    o.events = std::min(o.events, 2);
    o.idleSeconds = std::min(o.idleSeconds, 2);
  }
  return o;
}

IdleFigures MeasureIdle(pid_t pcscd, int seconds, size_t readers) {
  std::cerr << "pcscd_bench: pcscd idle for " << seconds << " s\n";
  IdleFigures f;
  f.readers = readers;
  const std::optional<double> before = ProcessCpuSeconds(pcscd);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::optional<double> after = ProcessCpuSeconds(pcscd);
  if (before && after && seconds > 0) f.percent = (*after - *before) / seconds * 100;
  f.rssKb = ProcessStatusKb(pcscd, "VmRSS");
  f.threads = ProcessStatusKb(pcscd, "Threads");
  return f;
}

// Reads what --idle-only wrote; nullopt when the file holds no idle figure.
std::optional<IdleFigures> ReadIdleFigures(const std::string &path) {
  std::ifstream in(path);
  IdleFigures f;
  std::string key;
  double value;
  bool any = false;
  while (in >> key >> value) {
    if (key == "idle-percent") f.percent = value, any = true;
    else if (key == "rss-kb") f.rssKb = uint64_t(value);
    else if (key == "threads") f.threads = uint64_t(value);
    else if (key == "readers") f.readers = size_t(value);
  }
  return any ? std::optional<IdleFigures>(f) : std::nullopt;
}

// Two slotrw readers with a card each in a pcscd of their own, waited for until pcscd has seen
// both cards, then left alone.
int IdleOnly(const Options &o) {
  SCARDCONTEXT context = 0;
  Check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), "SCardEstablishContext");
  for (const std::string &socket : {o.instantSocket, o.realSocket}) SimControl(socket, "insert dual");
  DWORD length = 0;
  Check(SCardListReaders(context, nullptr, nullptr, &length), "SCardListReaders");
  std::string names(length, '\0');
  Check(SCardListReaders(context, nullptr, names.data(), &length), "SCardListReaders");
  std::vector<std::string> readers;
  for (const char *p = names.c_str(); *p != '\0'; p += std::strlen(p) + 1) readers.emplace_back(p);
  for (const std::string &reader : readers) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (auto until = Clock::now() + std::chrono::seconds(10);;) {
      Check(SCardGetStatusChange(context, 0, &state, 1), "SCardGetStatusChange");
      if (state.dwEventState & SCARD_STATE_PRESENT) break;
      if (Clock::now() > until) throw std::runtime_error(reader + ": no card seen within 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  SCardReleaseContext(context);
  const IdleFigures f = MeasureIdle(o.pcscdPid, o.idleSeconds, readers.size());
  std::cout << "readers " << f.readers << "\n";
  if (!std::isnan(f.percent)) std::cout << "idle-percent " << f.percent << "\n";
  if (f.rssKb) std::cout << "rss-kb " << *f.rssKb << "\n";
  if (f.threads) std::cout << "threads " << *f.threads << "\n";
  return 0;
}

std::string Rate(double perSecond) { return std::isnan(perSecond) ? "–" : Fixed(perSecond, 0) + " APDU/s"; }

int Main(int argc, char **argv) {
  const Options o = Parse(argc, argv);
  if (o.idleOnly) return IdleOnly(o);
  SCARDCONTEXT context = 0;
  Check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), "SCardEstablishContext");

  // Each slotrw reader holds the dual card (T=0 first, T=1 by PPS) and runs its own timing.
  SimControl(o.instantSocket, "timing instant");
  SimControl(o.realSocket, "timing realistic");
  for (const std::string &socket : {o.instantSocket, o.realSocket}) SimControl(socket, "insert dual");
  PeerCard peerCard;
  const bool withPeer = !o.peer.empty() && o.peerPort > 0;
  if (withPeer && !peerCard.Start(o.peerPort, 10000)) throw std::runtime_error("the peer reader never listened");

  std::vector<Target> targets = {{"ceiling", "ceiling", FindReader(context, o.ceiling), "", false},
                                 {"instant", "ours, instant timing", FindReader(context, o.instant), o.instantSocket, false},
                                 {"real", "ours, real timing", FindReader(context, o.real), o.realSocket, true}};
  if (withPeer) targets.push_back({"peer", "peer (vpcd)", FindReader(context, o.peer), "", false});
  const Target eventTarget = targets[1];
  auto wanted = [&](const Target &t) { return o.only.empty() || std::count(o.only.begin(), o.only.end(), t.key) > 0; };
  std::erase_if(targets, [&](const Target &t) { return !wanted(t); });

  // pcscd sees a card inserted within a poll period: wait until every reader reports one.
  for (const Target &t : targets) {
    SCARD_READERSTATE state{};
    state.szReader = t.reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (auto until = Clock::now() + std::chrono::seconds(10);;) {
      Check(SCardGetStatusChange(context, 0, &state, 1), "SCardGetStatusChange");
      if (state.dwEventState & SCARD_STATE_PRESENT) break;
      if (Clock::now() > until) throw std::runtime_error(t.reader + ": no card seen within 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  for (const Target &t : targets) std::cerr << "pcscd_bench: " << t.label << ": " << t.reader << "\n";
  Figures figures = Measure(context, o, targets);

  std::cerr << "pcscd_bench: card events, " << o.events << " of each\n";
  std::vector<double> inserted, removed;
  MeasureEvents(context, eventTarget, o.events, &inserted, &removed);

  // Idle cost is a figure of the slotrw readers: taken from a pcscd that serves them alone when
  // scripts/bench measured one, else here beside the ceiling and peer readers.
  const size_t readerCount = 3 + (withPeer ? 1 : 0);
  const std::optional<IdleFigures> alone =
      o.idleFigures.empty() ? std::nullopt : ReadIdleFigures(o.idleFigures);
  const IdleFigures idle = alone ? *alone : MeasureIdle(o.pcscdPid, o.idleSeconds, readerCount);
  const std::optional<uint64_t> rssHere = ProcessStatusKb(o.pcscdPid, "VmRSS");
  const std::optional<uint64_t> threadsHere = ProcessStatusKb(o.pcscdPid, "Threads");
  SCardReleaseContext(context);

  Table table({"figure", "reader", "value", "compared with", "ratio", "goal"});
  for (int k = 0; k < int(std::size(kWorkloads)); ++k) {
    const Workload &w = kWorkloads[k];
    const std::string name = WorkloadName(w);
    auto measured = [&](const std::string &label) { return figures.count(label) > 0 && figures[label].count(k) > 0; };
    const double ceiling = measured("ceiling") ? figures["ceiling"][k].perSecond : kNone;
    if (measured("ceiling")) table.Add({name, "ceiling", Rate(ceiling), "", "", ""});
    if (measured("ours, instant timing")) table.Add({name, "ours, instant timing", Rate(figures["ours, instant timing"][k].perSecond), "ceiling",
               Ratio(figures["ours, instant timing"][k].perSecond, ceiling), Short(w) ? "≥ 0.70x" : ""});
    if (measured("peer (vpcd)")) {
      table.Add({name, "peer (vpcd)", Rate(figures["peer (vpcd)"][k].perSecond), "ceiling",
                 Ratio(figures["peer (vpcd)"][k].perSecond, ceiling), ""});
    }
    if (!measured("ours, real timing")) continue;
    const Figure &real = figures["ours, real timing"][k];
    table.Add({name, "ours, real timing", Fixed(real.msPerApdu, 2) + " ms/APDU",
               "wire " + Fixed(real.wireMsPerApdu, 2) + " ms", Ratio(real.msPerApdu, real.wireMsPerApdu), "≤ 1.05x"});
  }
  const Spread in = Percentiles(inserted), out = Percentiles(removed);
  if (!inserted.empty()) {
  const std::string of = " (median / p95 of " + std::to_string(inserted.size()) + ")";
  table.Add({"card insertion seen" + of, "ours", Fixed(in.median, 3) + " / " + Fixed(in.p95, 3) + " s", "", "", "p95 ≤ 1.1 s"});
  table.Add({"card removal seen" + of, "ours", Fixed(out.median, 3) + " / " + Fixed(out.p95, 3) + " s", "", "", "p95 ≤ 1.1 s"});
  }
  auto readersText = [](const IdleFigures &f, bool alone) {
    return alone ? std::to_string(f.readers) + " slotrw readers alone" : std::to_string(f.readers) + " readers";
  };
  auto memoryRow = [&](const std::string &readers, std::optional<uint64_t> rss, std::optional<uint64_t> threads) {
    table.Add({"pcscd resident memory", readers + ", " + (threads ? std::to_string(*threads) : std::string("?")) + " threads",
               rss ? Fixed(*rss / 1024.0, 1) + " MiB" : "–", "", "", ""});
  };
  table.Add({"pcscd processor time while idle, " + std::to_string(o.idleSeconds) + " s", readersText(idle, alone.has_value()),
             Fixed(idle.percent, 3) + " % of a core", "", "", "< 0.5 %"});
  memoryRow(readersText(idle, alone.has_value()), idle.rssKb, idle.threads);
  if (alone) memoryRow(std::to_string(readerCount) + " readers, after the loops", rssHere, threadsHere);
  if (!o.smoke) {
    std::cout << "APDU/s: the best of " << kRounds << " rounds of every loop, taken in turn on each reader; real timing: one pass\n\n";
  }
  table.Print(std::cout);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  try {
    return bench::Main(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "pcscd_bench: " << e.what() << "\n";
    return 1;
  }
}
