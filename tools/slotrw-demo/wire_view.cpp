// Cutting the wire trace into blocks and naming them.
#include "wire_view.h"

#include <cstdio>
#include <span>

namespace demo {
namespace {

constexpr size_t kShownInf = 12;  // INF bytes shown before the rest is summarised

std::string Hex(std::span<const uint8_t> bytes) { return sim::HexString(bytes); }

std::string SBlockName(uint8_t pcb) {
  switch (pcb) {
    case 0xC0: return "S(RESYNCH request)";
    case 0xE0: return "S(RESYNCH response)";
    case 0xC1: return "S(IFS request)";
    case 0xE1: return "S(IFS response)";
    case 0xC2: return "S(ABORT request)";
    case 0xE2: return "S(ABORT response)";
    case 0xC3: return "S(WTX request)";
    case 0xE3: return "S(WTX response)";
    default: return "S-block";
  }
}

}  // namespace

// A block closes when its length reaches LEN + 4 (NAD, PCB, LEN, the INF bytes, LRC), so LEN 5
// closes at byte 9. A change of direction before that, or the end of the trace, closes it as
// incomplete.
std::vector<WireBlock> SplitBlocks(const std::vector<sim::TraceEntry> &trace, const sim::Timing &timing) {
  std::vector<WireBlock> blocks;
  WireBlock current;
  auto flush = [&] {
    if (!current.bytes.empty()) {
      // The first byte starts the block; each further one follows at the reader's pace.
      const uint64_t pace = current.direction == sim::Direction::kToReader ? timing.byteInUs : timing.byteOutUs;
      // Wire time runs from the first byte to the last: 9 bytes in at a byteInUs of 100 give 8 ×
      // 100 = 800 us.
      current.wireUs = (current.bytes.size() - 1) * pace;
      blocks.push_back(current);
    }
    // The block is reset after every flush, so one block's flags never carry into the next.
    current = WireBlock{};
  };
  for (const sim::TraceEntry &e : trace) {
    if (!current.bytes.empty() && e.direction != current.direction) flush();
    if (current.bytes.empty()) {
      current.direction = e.direction;
      current.firstUs = e.timeUs;
    }
    current.bytes.push_back(e.value);
    current.lastUs = e.timeUs;
    current.parityError = current.parityError || e.parityError;
    // LEN, the third byte, must have arrived before the block's length is known.
    if (current.bytes.size() >= 3 && current.bytes.size() == size_t{current.bytes[2]} + 4) {
      current.complete = true;
      flush();
    }
  }
  flush();
  return blocks;
}

std::string DescribeBlock(const WireBlock &block) {
  if (!block.complete) return "broken off after " + std::to_string(block.bytes.size()) + " bytes";
  const uint8_t nad = block.bytes[0];
  const uint8_t pcb = block.bytes[1];
  const uint8_t len = block.bytes[2];
  std::string text;
  // With PCB bit 0x80 clear the block is an I-block, with N(S) in bit 0x40 and more data in 0x20.
  // With 10xxxxxx it is an R-block, with N(R) in bit 0x10 and an error code in the low four bits.
  // 11xxxxxx is an S-block.
  if ((pcb & 0x80) == 0) {
    text = "I-block N(S)=" + std::to_string((pcb >> 6) & 1);
    if (pcb & 0x20) text += ", more data";
  } else if ((pcb & 0xC0) == 0x80) {
    text = "R-block N(R)=" + std::to_string((pcb >> 4) & 1);
    text += (pcb & 0x0F) == 0 ? ", acknowledgement" : ", error " + std::to_string(pcb & 0x0F);
  } else {
    text = SBlockName(pcb);
  }
  text += ", " + std::to_string(len) + " byte" + (len == 1 ? "" : "s");
  // The XOR over every byte, the LRC included, is 0 when the LRC is right.
  uint8_t lrc = 0;
  for (uint8_t b : block.bytes) lrc ^= b;
  if (lrc != 0) text += ", BAD LRC";
  // Only NAD 0x12, 0x21 and 0x00 are taken as valid here.
  if (nad != 0x12 && nad != 0x21 && nad != 0x00) text += ", BAD NAD";
  if (block.parityError) text += ", PARITY ERROR";
  return text;
}

std::string FormatBlock(const WireBlock &block, uint64_t originUs) {
  // originUs must not be later than the block's first byte, because the difference is taken
  // unsigned.
  const double ms = static_cast<double>(block.firstUs - originUs) / 1000.0;
  const double wireMs = static_cast<double>(block.wireUs) / 1000.0;
  std::string hex;
  const std::span<const uint8_t> bytes(block.bytes);
  // Only complete blocks with more than 12 INF bytes are shortened: LEN 250 shows 15 bytes, then
  // "(238 more)", then the LRC.
  if (block.complete && block.bytes[2] > kShownInf) {
    hex = Hex(bytes.first(3 + kShownInf)) + " ... (" + std::to_string(block.bytes[2] - kShownInf) + " more) " +
          Hex(bytes.last(1));
  } else {
    hex = Hex(bytes);
  }
  char head[96];
  std::snprintf(head, sizeof head, "  %9.3f ms %s %7.3f ms  ", ms,
                block.direction == sim::Direction::kToReader ? "driver -> reader" : "driver <- reader", wireMs);
  return std::string(head) + hex + "\n" + std::string(47, ' ') + "[" + DescribeBlock(block) + "]";
}

}  // namespace demo
