// SCardTransmit in a loop, every answer checked: the workloads, one connection per reader and
// protocol, and the two ways of timing them: alternating bursts on the readers that answer at
// once, one pass against the modelled wire time on the reader with realistic timing.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Throws std::runtime_error naming `what` and pcsc-lite's text when `rv` is not success.
void Check(LONG rv, const std::string &what);

enum class Kind { kChallenge, kUpdate, kRead };

struct Workload {
  Kind kind;
  DWORD protocol;
};

// In table order; the UPDATE loop of a protocol comes before its READ loop, so the READ answers
// are checked against what was written.
extern const Workload kWorkloads[6];
std::string WorkloadName(const Workload &w);
bool Short(const Workload &w);

struct Target {
  std::string key;  // for --only
  std::string label;
  std::string reader;  // full name as pcscd lists it
  std::string socket;  // control socket of a slotrw reader ("" otherwise)
  bool real = false;   // compared with the modelled wire time
};

struct LoopOptions {
  bool smoke = false;
  int count = 0;         // APDUs per loop and reader; 0 for the defaults
  std::string workload;  // only the workloads whose name holds this
};

// APDU/s of each burst in the order taken, by target label, by workload index.
using Bursts = std::map<std::string, std::map<int, std::vector<double>>>;

// Cuts each workload's loop into bursts and takes burst b of every target before burst b + 1 of
// any, the targets' order turned round every burst, so that readers compared with each other
// are timed under the same conditions however those drift.
Bursts MeasureBursts(SCARDCONTEXT context, const LoopOptions &o, const std::vector<Target> &targets);
// How many bursts MeasureBursts cuts each loop into.
int BurstsPerLoop(const LoopOptions &o);

struct WireFigure {
  double msPerApdu = 0, wireMsPerApdu = 0;
};

// One pass of each workload on a reader with realistic timing, against the wire time its
// virtual reader reports for the same APDUs; by workload index.
std::map<int, WireFigure> MeasureWire(SCARDCONTEXT context, const LoopOptions &o, const Target &real);

}  // namespace bench
