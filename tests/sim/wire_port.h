// A small driver-side stand-in for the tests: puts blocks on the port window the way the
// driver does and collects the reader's reply, under the virtual clock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim.h"

namespace simtest {

using sim::Bytes;

// NAD PCB LEN INF LRC.
Bytes Block(uint8_t nad, uint8_t pcb, const Bytes &inf = {});

struct Reply {
  Bytes block;  // as received (partial after a time-out)
  bool timedOut = false;
  bool sendFailed = false;          // the reader stayed busy
  std::vector<size_t> parityBytes;  // indexes of bytes flagged with a parity error
  uint64_t firstByteUs = 0;         // clock at the first byte

  uint8_t Pcb() const { return block.size() > 1 ? block[1] : 0xFF; }
  Bytes Inf() const;
  bool Sound() const;  // LEN matches, LRC right, nothing flagged
};

class WirePort {
 public:
  explicit WirePort(ULONG base = sim::kDefaultPortBase) : base_(base) {}

  uint8_t Status() const;
  // Writes every byte once busy is clear; false if busy outlasts `byteLimitUs`.
  bool Send(const Bytes &block, uint64_t byteLimitUs = 100000);
  Reply Receive(uint64_t firstLimitUs = 2000000, uint64_t interLimitUs = 100000);
  Reply Exchange(const Bytes &block, uint64_t firstLimitUs = 2000000, uint64_t interLimitUs = 100000);

 private:
  ULONG base_;
};

// The driver's side of the link, enough to run whole commands: chaining both ways, WTX
// responses, sequence numbers. Records every reply block it saw.
class TestLink {
 public:
  explicit TestLink(WirePort &port) : port_(port) {}

  // Sends S(RESYNCH) and sets both sequence numbers to 0.
  bool Resync();
  // Runs one command; the reassembled answer, or nullopt on any protocol failure.
  std::optional<Bytes> Command(const Bytes &command, uint64_t firstLimitUs = 30000000);

  std::vector<Bytes> replies;        // every reply block in order
  uint8_t sendSeq = 0, recvSeq = 0;  // 0 or 1

 private:
  WirePort &port_;
};

// Reader answer helpers: status byte and data behind it.
uint8_t AnswerStatus(const Bytes &answer);
Bytes AnswerData(const Bytes &answer);

// Powers the card with a cold reset through `link`; returns the answer.
std::optional<Bytes> ColdReset(TestLink &link);

// D0 23 + TPDU.
std::optional<Bytes> T0(TestLink &link, const Bytes &tpdu);

}  // namespace simtest
