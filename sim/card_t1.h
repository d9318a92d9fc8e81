// The card side of the T=1 block protocol (ISO/IEC 7816-3): chaining both ways, IFS and WTX
// S-blocks, resynchronisation and error recovery.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "sim.h"

namespace sim {

class CardT1 {
 public:
  // Runs one complete command APDU into `response` (the card's own buffer, whose room it may
  // keep) and sets the time it took; false when the answer comes later, through Answered.
  using Runner = std::function<bool(const Bytes &apdu, Bytes *response, uint64_t *workUs)>;

  // A block the card sends and how long after the terminal's block it starts. The block is the
  // card's own buffer, good until its next call: every APDU passes here, and a block of its own
  // would cost allocations on each.
  struct Reply {
    std::span<const uint8_t> block;
    uint64_t delayUs = 0;
  };

  // After an ATR: sequence numbers 0, IFSD 32, the card's IFSC and block waiting time.
  void Reset(uint8_t ifsc, uint64_t bwtUs);

  // Handles one block from the terminal and returns the card's answer to it.
  Reply OnBlock(const Bytes &block, const Runner &run);

  // The answer to the APDU a runner left for later, as the first block of the response; none
  // (and the exchange dropped) when `response` is nullopt.
  Reply Answered(std::optional<Bytes> response);
  // Between a runner that left its answer for later and Answered, the card hears no block.
  bool Working() const { return mode_ == Mode::kWorking; }

  uint8_t Ifsd() const { return ifsd_; }

  // The card's own delay before any block it sends (default 200 us).
  void SetTurnaroundUs(uint64_t us) { turnaroundUs_ = us; }

 private:
  enum class Mode { kIdle, kReceiving, kSending, kWaitingWtx, kWorking };

  // Builds a block into out_; `remember` makes it the block a repeat request gets.
  Reply Send(uint8_t pcb, std::span<const uint8_t> inf, uint64_t delayUs, bool remember = true);
  Reply SendRError(uint8_t code);
  Reply SendChunk(uint64_t delayUs);
  Reply Resend();

  Mode mode_ = Mode::kIdle;
  uint8_t ns_ = 0;  // N(S) of the card's next I-block
  uint8_t nr_ = 0;  // N(S) expected in the terminal's next I-block
  uint8_t ifsc_ = 32;
  uint8_t ifsd_ = 32;
  uint64_t bwtUs_ = 1600000;
  Bytes command_;   // chained command so far
  Bytes response_;  // response being sent
  size_t sent_ = 0;
  Bytes lastBlock_;
  Bytes out_;  // the block being sent
  bool lastWasIBlock_ = false;
  uint8_t lastIBlockNs_ = 0;
  uint64_t turnaroundUs_ = 200;
  uint64_t workLeftUs_ = 0;  // time still needed before the response once WTX was asked
};

}  // namespace sim
