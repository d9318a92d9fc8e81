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
  std::vector<uint8_t> bytes;
  bool complete = false;
  bool parityError = false;
};

// Cuts a trace into blocks by their LEN bytes, one direction run at a time.
std::vector<WireBlock> SplitBlocks(const std::vector<sim::TraceEntry> &trace);

// What a block is: "I-block N(S)=1, more data", "R-block N(R)=0, error", "S(WTX request)", ...
std::string DescribeBlock(const WireBlock &block);

// One line per block: time relative to `originUs`, direction, hex (long INF shortened), meaning.
std::string FormatBlock(const WireBlock &block, uint64_t originUs);

}  // namespace demo
