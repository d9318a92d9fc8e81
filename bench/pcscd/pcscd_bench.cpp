// pcscd_bench: one PC/SC client against readers side by side in one pcscd. SCardTransmit in a
// loop, every answer checked, in short bursts taken on each reader in turn, first with the
// client and pcscd sharing one processor, then placed by the system (placement.h says why);
// one pass on the reader with realistic timing against its wire time; card insertion and removal to
// SCardGetStatusChange; pcscd's processor time while idle and its memory. Prints one Markdown
// table. scripts/bench starts pcscd and passes the readers; --smoke makes every count small.
//
//   pcscd_bench --ceiling NAME --instant NAME --instant-socket PATH --real NAME
//               --real-socket PATH [--peer NAME --peer-port PORT] --pcscd-pid PID
//               [--smoke] [--events N] [--idle-seconds S] [--only LABEL]... [--count N]
//               [--workload TEXT] [--idle-figures FILE] [--cac-figures FILE]
//   pcscd_bench --idle-only --instant-socket PATH --real-socket PATH --pcscd-pid PID
//               [--smoke] [--idle-seconds S]
//   pcscd_bench --memory-only --ceiling NAME --pcscd-pid PID [--smoke]
//
// NAME is the start of a reader name as pcscd lists it; PATH a virtual reader's control socket.
// For profiling: --only measures just the readers named (ceiling, instant, real, peer), --count
// sets every loop's length, --workload runs only the loops whose name holds TEXT, --events 0 and --idle-seconds 0 leave
// those out.
// --idle-only measures a pcscd that serves the two slotrw readers alone (a card in each) and
// writes its figures as "key value" lines; --idle-figures FILE puts such figures in the table
// instead of measuring idle time beside the ceiling and peer readers; after the idle time it runs
// the loops twice on the instant reader and writes pcscd's memory after each. --memory-only runs
// the loops once on the ceiling reader of a pcscd that serves it alone and writes pcscd's memory;
// --memory-figures FILE takes that figure into the table, with what one slotrw reader adds.
// --cac-figures FILE puts the emulated CAC card's figures (bench/pcscd/cac_bench.sh) beside the
// APDU loops.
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
#include <tuple>
#include <vector>

#include "placement.h"
#include "side_channels.h"
#include "table.h"
#include "throughput.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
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
  bool memoryOnly = false;
  std::string memoryFigures;
  std::string cacFigures;
};

// What a pcscd costs while nothing happens: processor time over the idle period, memory, threads.
struct IdleFigures {
  double percent = kNone;
  std::optional<uint64_t> rssKb, threads;
  // After the first and the second run of the loops on the instant reader.
  std::optional<uint64_t> rssKbLoop1, rssKbLoop2;
  size_t readers = 0;
  int seconds = 0;
};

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
  double median = kNone, p10 = kNone, p90 = kNone, p95 = kNone;
};

Spread Percentiles(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, size_t(std::max(1.0, std::ceil(q * values.size()))) - 1)];
  };
  s.median =
      values.size() % 2 ? values[values.size() / 2] : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  s.p10 = at(0.10);
  s.p90 = at(0.90);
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
    if (a == "--ceiling")
      o.ceiling = value();
    else if (a == "--instant")
      o.instant = value();
    else if (a == "--instant-socket")
      o.instantSocket = value();
    else if (a == "--real")
      o.real = value();
    else if (a == "--real-socket")
      o.realSocket = value();
    else if (a == "--peer")
      o.peer = value();
    else if (a == "--peer-port")
      o.peerPort = std::stoi(value());
    else if (a == "--pcscd-pid")
      o.pcscdPid = std::stoi(value());
    else if (a == "--events")
      o.events = std::stoi(value());
    else if (a == "--idle-seconds")
      o.idleSeconds = std::stoi(value());
    else if (a == "--smoke")
      o.smoke = true;
    else if (a == "--only")
      o.only.push_back(value());
    else if (a == "--count")
      o.count = std::stoi(value());
    else if (a == "--workload")
      o.workload = value();
    else if (a == "--idle-only")
      o.idleOnly = true;
    else if (a == "--idle-figures")
      o.idleFigures = value();
    else if (a == "--memory-only")
      o.memoryOnly = true;
    else if (a == "--memory-figures")
      o.memoryFigures = value();
    else if (a == "--cac-figures")
      o.cacFigures = value();
    else
      throw std::runtime_error("unknown argument " + a + " (see the head of pcscd_bench.cpp)");
  }
  if (o.idleOnly && (o.instantSocket.empty() || o.realSocket.empty() || o.pcscdPid <= 0)) {
    throw std::runtime_error("--idle-only needs --instant-socket, --real-socket and --pcscd-pid");
  }
  if (o.memoryOnly && (o.ceiling.empty() || o.pcscdPid <= 0)) {
    throw std::runtime_error("--memory-only needs --ceiling and --pcscd-pid");
  }
  if (!o.idleOnly && !o.memoryOnly &&
      (o.ceiling.empty() || o.instant.empty() || o.instantSocket.empty() || o.real.empty() || o.realSocket.empty() ||
       o.pcscdPid <= 0)) {
    throw std::runtime_error(
        "--ceiling, --instant, --instant-socket, --real, --real-socket and --pcscd-pid are needed");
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
  f.seconds = seconds;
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
    if (key == "idle-percent")
      f.percent = value, any = true;
    else if (key == "rss-kb")
      f.rssKb = uint64_t(value);
    else if (key == "threads")
      f.threads = uint64_t(value);
    else if (key == "rss-kb-loop1")
      f.rssKbLoop1 = uint64_t(value);
    else if (key == "rss-kb-loop2")
      f.rssKbLoop2 = uint64_t(value);
    else if (key == "readers")
      f.readers = size_t(value);
    else if (key == "seconds")
      f.seconds = int(value);
  }
  return any ? std::optional<IdleFigures>(f) : std::nullopt;
}

// "key value" lines of bench/pcscd/cac_bench.sh, in milliseconds; a missing key reads as NaN.
std::map<std::string, double> ReadCacFigures(const std::string &path) {
  std::ifstream in(path);
  std::map<std::string, double> f;
  std::string key;
  double value;
  while (in >> key >> value) f[key] = value;
  return f;
}

// The emulated CAC card's rows: pkcs11-tool -O at the realistic timing against the wire time
// the reader modelled for it (as it stands, and less the same command's time at the instant
// timing, which is the host's own work: the process, OpenSC, pcscd), and -O and one signature
// at the instant timing against the same card behind vpcd, and behind the slot's socket.
void AddCacRows(Table &table, const std::map<std::string, double> &f) {
  auto get = [&](const char *key) { return f.count(key) ? f.at(key) : kNone; };
  const double real = get("real_list_ms"), wire = get("real_wire_ms"), list = get("instant_list_ms");
  const std::string name = "pkcs11-tool -O, emulated CAC card (T=1)";
  table.Add(
      {name, "ours, real timing", Fixed(real, 0) + " ms", "wire " + Fixed(wire, 0) + " ms", Ratio(real, wire), ""});
  table.Add({name, "ours, real less instant timing", Fixed(real - list, 0) + " ms", "wire " + Fixed(wire, 0) + " ms",
             Ratio(real - list, wire), "≤ 1.05x"});
  for (const auto &[what, key, peerKey] :
       {std::tuple{"pkcs11-tool -O, emulated CAC card (T=1)", "instant_list_ms", "peer_list_ms"},
        {"one SHA256-RSA-PKCS signature, CAC card (T=1)", "instant_sign_ms", "peer_sign_ms"}}) {
    const double ours = get(key), peer = get(peerKey);
    table.Add({what, "ours, instant timing", Fixed(ours, 0) + " ms",
               std::isnan(peer) ? "" : "peer (vpcd) " + Fixed(peer, 0) + " ms",
               std::isnan(peer) ? "" : Ratio(ours, peer), std::isnan(peer) ? "" : "≤ 1.00x"});
  }
  // The same card as a card emulator on the far side of the slot's socket: what the socket
  // costs against the card in process, and against the same card behind vpcd.
  for (const auto &[what, key, inProcessKey, peerKey] :
       {std::tuple{"pkcs11-tool -O, CAC card behind the socket card (T=1)", "remote_list_ms", "instant_list_ms",
                   "peer_list_ms"},
        {"one SHA256-RSA-PKCS signature, CAC card behind the socket card (T=1)", "remote_sign_ms", "instant_sign_ms",
         "peer_sign_ms"}}) {
    const double ours = get(key), inProcess = get(inProcessKey), peer = get(peerKey);
    if (std::isnan(ours)) continue;
    table.Add({what, "ours, socket card, instant timing", Fixed(ours, 0) + " ms",
               "in process " + Fixed(inProcess, 0) + " ms", Ratio(ours, inProcess), ""});
    if (!std::isnan(peer)) {
      table.Add({what, "ours, socket card, instant timing", Fixed(ours, 0) + " ms",
                 "peer (vpcd) " + Fixed(peer, 0) + " ms", Ratio(ours, peer), ""});
    }
  }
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
  const IdleFigures f = MeasureIdle(o.pcscdPid, o.idleSeconds, readers.size());
  std::cout << "readers " << f.readers << "\n";
  std::cout << "seconds " << f.seconds << "\n";
  if (!std::isnan(f.percent)) std::cout << "idle-percent " << f.percent << "\n";
  if (f.rssKb) std::cout << "rss-kb " << *f.rssKb << "\n";
  if (f.threads) std::cout << "threads " << *f.threads << "\n";
  // Memory that grew with the APDUs would show as a difference between the two runs.
  const Target instant{"instant", "ours, instant timing", readers.front(), o.instantSocket, false};
  const LoopOptions loops{o.smoke, o.count, o.workload};
  SimControl(o.instantSocket, "timing instant");
  for (const char *key : {"rss-kb-loop1", "rss-kb-loop2"}) {
    std::cerr << "pcscd_bench: the loops on " << instant.reader << " for pcscd's memory\n";
    (void)MeasureBursts(context, loops, {instant});
    if (const std::optional<uint64_t> rss = ProcessStatusKb(o.pcscdPid, "VmRSS"))
      std::cout << key << " " << *rss << "\n";
  }
  SCardReleaseContext(context);
  return 0;
}

// The ceiling reader alone in a pcscd of its own, after one run of the loops: what pcscd costs
// without any slotrw reader.
int MemoryOnly(const Options &o) {
  SCARDCONTEXT context = 0;
  Check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), "SCardEstablishContext");
  const Target ceiling{"ceiling", "ceiling", FindReader(context, o.ceiling), "", false};
  (void)MeasureBursts(context, LoopOptions{o.smoke, o.count, o.workload}, {ceiling});
  SCardReleaseContext(context);
  if (const std::optional<uint64_t> rss = ProcessStatusKb(o.pcscdPid, "VmRSS"))
    std::cout << "ceiling-rss-kb " << *rss << "\n";
  return 0;
}

std::string RateText(const Spread &s) {
  if (std::isnan(s.median)) return "–";
  return Fixed(s.median, 0) + " APDU/s [" + Fixed(s.p10, 0) + " - " + Fixed(s.p90, 0) + "]";
}

std::string RatioText(const Spread &s) {
  if (std::isnan(s.median)) return "–";
  return Fixed(s.median, 2) + "x [" + Fixed(s.p10, 2) + " - " + Fixed(s.p90, 2) + "]";
}

const std::vector<double> *BurstsOf(const Bursts &bursts, const std::string &label, int workload) {
  const auto byLabel = bursts.find(label);
  if (byLabel == bursts.end()) return nullptr;
  const auto byWorkload = byLabel->second.find(workload);
  return byWorkload == byLabel->second.end() ? nullptr : &byWorkload->second;
}

// Burst b of one reader against burst b of the other, taken beside it.
std::vector<double> PairedRatios(const std::vector<double> &rates, const std::vector<double> &reference) {
  std::vector<double> ratios;
  for (size_t b = 0; b < std::min(rates.size(), reference.size()); ++b) {
    if (reference[b] > 0) ratios.push_back(rates[b] / reference[b]);
  }
  return ratios;
}

int Main(int argc, char **argv) {
  const Options o = Parse(argc, argv);
  if (o.idleOnly) return IdleOnly(o);
  if (o.memoryOnly) return MemoryOnly(o);
  SCARDCONTEXT context = 0;
  Check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), "SCardEstablishContext");

  // Each slotrw reader holds the dual card (T=0 first, T=1 by PPS) and runs its own timing.
  SimControl(o.instantSocket, "timing instant");
  SimControl(o.realSocket, "timing realistic");
  for (const std::string &socket : {o.instantSocket, o.realSocket}) SimControl(socket, "insert dual");
  PeerCard peerCard;
  const bool withPeer = !o.peer.empty() && o.peerPort > 0;
  if (withPeer && !peerCard.Start(o.peerPort, 10000)) throw std::runtime_error("the peer reader never listened");

  std::vector<Target> targets = {
      {"ceiling", "ceiling", FindReader(context, o.ceiling), "", false},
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
  const LoopOptions loops{o.smoke, o.count, o.workload};
  std::vector<Target> quick = targets;
  std::erase_if(quick, [](const Target &t) { return t.real; });
  // The same bursts twice: once with the client and all of pcscd on one processor, so that the
  // readers are compared by what they cost rather than by where the scheduler put the threads,
  // then where the system places them, as a user's machine runs them.
  Bursts shared, free;
  bool sharedComplete = true;
  int sharedProcessor = 0;
  if (!quick.empty()) {
    {
      SharedProcessor one(o.pcscdPid);
      sharedComplete = one.Complete();
      sharedProcessor = one.Processor();
      std::cerr << "pcscd_bench: bursts on processor " << sharedProcessor << " alone\n";
      shared = MeasureBursts(context, loops, quick);
    }
    std::cerr << "pcscd_bench: bursts on any processor\n";
    free = MeasureBursts(context, loops, quick);
  }
  std::map<int, WireFigure> wire;
  for (const Target &t : targets) {
    if (!t.real) continue;
    std::cerr << "pcscd_bench: realistic timing, one pass\n";
    wire = MeasureWire(context, loops, t);
  }

  std::cerr << "pcscd_bench: card events, " << o.events << " of each\n";
  std::vector<double> inserted, removed;
  MeasureEvents(context, eventTarget, o.events, &inserted, &removed);

  // Idle cost is a figure of the slotrw readers: taken from a pcscd that serves them alone when
  // scripts/bench measured one, else here beside the ceiling and peer readers.
  const size_t readerCount = 3 + (withPeer ? 1 : 0);
  const std::optional<IdleFigures> alone = o.idleFigures.empty() ? std::nullopt : ReadIdleFigures(o.idleFigures);
  const IdleFigures idle = alone ? *alone : MeasureIdle(o.pcscdPid, o.idleSeconds, readerCount);
  const std::optional<uint64_t> rssHere = ProcessStatusKb(o.pcscdPid, "VmRSS");
  const std::optional<uint64_t> threadsHere = ProcessStatusKb(o.pcscdPid, "Threads");
  SCardReleaseContext(context);

  Table table({"figure", "reader", "value", "compared with", "ratio", "goal"});
  for (int k = 0; k < int(std::size(kWorkloads)); ++k) {
    const Workload &w = kWorkloads[k];
    const std::string name = WorkloadName(w);
    for (const auto &[bursts, where] :
         {std::pair<const Bursts *, const char *>{&shared, "one processor"}, {&free, "any processor"}}) {
      const std::vector<double> *ceiling = BurstsOf(*bursts, "ceiling", k);
      for (const Target &t : quick) {
        const std::vector<double> *rates = BurstsOf(*bursts, t.label, k);
        if (rates == nullptr) continue;
        const std::string reader = t.label + ", " + where;
        if (t.key == "ceiling") {
          table.Add({name, reader, RateText(Percentiles(*rates)), "", "", ""});
          continue;
        }
        // The goals are set on one processor, where the ratio is what each reader costs.
        const bool goal = t.key == "instant" && bursts == &shared;
        table.Add({name, reader, RateText(Percentiles(*rates)), ceiling ? "ceiling" : "",
                   ceiling ? RatioText(Percentiles(PairedRatios(*rates, *ceiling))) : "",
                   goal ? (Short(w) ? "≥ 0.90x" : "≥ 0.70x") : ""});
      }
    }
    if (wire.count(k) == 0) continue;
    const WireFigure &real = wire[k];
    table.Add({name, "ours, real timing", Fixed(real.msPerApdu, 2) + " ms/APDU",
               "wire " + Fixed(real.wireMsPerApdu, 2) + " ms", Ratio(real.msPerApdu, real.wireMsPerApdu), "≤ 1.05x"});
  }
  if (!o.cacFigures.empty()) AddCacRows(table, ReadCacFigures(o.cacFigures));
  const Spread in = Percentiles(inserted), out = Percentiles(removed);
  if (!inserted.empty()) {
    const std::string of = " (median / p95 of " + std::to_string(inserted.size()) + ")";
    table.Add({"card insertion seen" + of, "ours", Fixed(in.median, 3) + " / " + Fixed(in.p95, 3) + " s", "", "",
               "p95 ≤ 1.1 s"});
    table.Add({"card removal seen" + of, "ours", Fixed(out.median, 3) + " / " + Fixed(out.p95, 3) + " s", "", "",
               "p95 ≤ 1.1 s"});
  }
  auto readersText = [](const IdleFigures &f, bool alone) {
    return alone ? std::to_string(f.readers) + " slotrw readers alone" : std::to_string(f.readers) + " readers";
  };
  auto memoryRow = [&](const std::string &readers, std::optional<uint64_t> rss, std::optional<uint64_t> threads) {
    table.Add({"pcscd resident memory",
               readers + (threads ? ", " + std::to_string(*threads) + " threads" : std::string()),
               rss ? Fixed(*rss / 1024.0, 1) + " MiB" : "–", "", "", ""});
  };
  table.Add({"pcscd processor time while idle, " + std::to_string(idle.seconds) + " s",
             readersText(idle, alone.has_value()), Fixed(idle.percent, 3) + " % of a core", "", "", "< 0.1 %"});
  memoryRow(readersText(idle, alone.has_value()), idle.rssKb, idle.threads);
  if (alone) memoryRow(std::to_string(readerCount) + " readers, after the loops", rssHere, threadsHere);
  // What one slotrw reader costs pcscd: the pcscd of the two slotrw readers after the loops on
  // one of them, less a pcscd of the ceiling reader alone after the same loops, halved; and what
  // a second run of the loops added (nothing, when no memory grows with the APDUs).
  std::optional<uint64_t> ceilingRssKb;
  if (!o.memoryFigures.empty()) {
    std::ifstream in(o.memoryFigures);
    std::string key;
    uint64_t value;
    while (in >> key >> value) {
      if (key == "ceiling-rss-kb") ceilingRssKb = value;
    }
  }
  if (ceilingRssKb) memoryRow("ceiling reader alone, after the loops", ceilingRssKb, std::nullopt);
  if (alone && alone->rssKbLoop1) memoryRow("2 slotrw readers alone, after the loops", alone->rssKbLoop1, std::nullopt);
  if (ceilingRssKb && alone && alone->rssKbLoop1) {
    const double perReader = (double(*alone->rssKbLoop1) - double(*ceilingRssKb)) / 2 / 1024;
    table.Add({"pcscd resident memory per slotrw reader", "(2 slotrw readers - ceiling alone) / 2",
               Fixed(perReader, 2) + " MiB", "", "", ""});
  }
  if (alone && alone->rssKbLoop1 && alone->rssKbLoop2) {
    const double grown = (double(*alone->rssKbLoop2) - double(*alone->rssKbLoop1)) / 1024;
    table.Add({"pcscd resident memory, growth over a second run of the loops", "2 slotrw readers alone",
               Fixed(grown, 2) + " MiB", "", "", "0"});
  }
  if (!o.smoke) {
    std::cout
        << "APDU/s: median [10th - 90th percentile] of " << BurstsPerLoop(loops)
        << " bursts per loop and reader, the readers' bursts taken in turn; ratio: median [10th - 90th percentile] of\n"
           "each burst against the ceiling's burst taken beside it. One processor: the client and every thread of "
           "pcscd\n"
           "share processor "
        << sharedProcessor << (sharedComplete ? "" : " (some threads could not be moved)")
        << "; any processor: where the system puts them. Real timing: one pass.\n\n";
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
