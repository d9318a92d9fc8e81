// Readable rendering of the bytes the driver and the virtual reader exchanged on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace demo {

// One block seen on the data register, or the bytes of one that broke off.
struct WireBlock {
  sim::Direction direction = sim::Direction::kToReader;
  uint64_t firstUs = 0;  // time of its first and last byte on the shared clock
  uint64_t lastUs = 0;
  uint64_t wireUs = 0;  // what its bytes take on the wire at the reader's modelled pace
  std::vector<uint8_t> bytes;
  bool complete = false;
  bool parityError = false;
};

// Cuts a trace into blocks by their LEN bytes, one direction run at a time. Each block's wire
// time comes from the reader's pace in `timing` (a byte taken in every byteInUs, a reply byte
// out every byteOutUs), not from when the driver happened to touch the bytes: a host that is
// slow to poll makes a block look longer than the wire needed.
std::vector<WireBlock> SplitBlocks(const std::vector<sim::TraceEntry> &trace, const sim::Timing &timing);

// What a block is: "I-block N(S)=1, more data", "R-block N(R)=0, error", "S(WTX request)", ...
std::string DescribeBlock(const WireBlock &block);

// One line per block: time relative to `originUs`, direction, modelled wire time, hex (long INF
// shortened), meaning.
std::string FormatBlock(const WireBlock &block, uint64_t originUs);

}  // namespace demo
