// Driver-side helpers for the virtual reader tests.
#include "wire_port.h"

#include "clock.h"
#include "hal.h"

namespace simtest {
namespace {

// Turns a port address into the pointer form that the HAL port macros take.
PUCHAR Port(ULONG address) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(address)); }

}  // namespace

// LEN is the INF size cut to one byte. The check byte covers NAD through INF, and Sound relies on
// Lrc over the whole block, check byte included, coming out zero. For example, Block(nad, 0xC0) is
// four bytes long.
Bytes Block(uint8_t nad, uint8_t pcb, const Bytes &inf) {
  Bytes b = {nad, pcb, static_cast<uint8_t>(inf.size())};
  b.insert(b.end(), inf.begin(), inf.end());
  b.push_back(sim::Lrc(b));
  return b;
}

// Drops the three header bytes and the trailing check byte without consulting LEN; a block shorter
// than four bytes yields nothing.
Bytes Reply::Inf() const {
  if (block.size() < 4) return {};
  return Bytes(block.begin() + 3, block.end() - 1);
}

// The LEN byte plus four must equal the received size, so a block that stopped partway is never
// sound.
bool Reply::Sound() const {
  return !timedOut && parityBytes.empty() && block.size() >= 4 && block.size() == size_t{block[2]} + 4 &&
         sim::Lrc(block) == 0;
}

uint8_t WirePort::Status() const { return READ_PORT_UCHAR(Port(base_ + 1)); }

bool WirePort::Send(const Bytes &block, uint64_t byteLimitUs) {
  // Drain what is left over, as the driver does.
  const uint64_t drainStart = kernel::ClockNowUs();
  // The do-while reads at least once, then keeps reading while data is ready, for at most 100 ms
  // of virtual clock.
  do {
    READ_PORT_UCHAR(Port(base_));
  } while ((Status() & sim::kStatusDataReady) && kernel::ClockNowUs() - drainStart < 100000);
  for (uint8_t b : block) {
    // The busy limit restarts for each byte; each poll moves the virtual clock by 5 us.
    const uint64_t start = kernel::ClockNowUs();
    while (Status() & sim::kStatusBusy) {
      if (kernel::ClockNowUs() - start > byteLimitUs) return false;
      kernel::ClockAdvanceUs(5);
    }
    WRITE_PORT_UCHAR(Port(base_), b);
  }
  return true;
}

Reply WirePort::Receive(uint64_t firstLimitUs, uint64_t interLimitUs) {
  Reply r;
  const uint64_t start = kernel::ClockNowUs();
  uint64_t last = start;
  // Only three header bytes are expected until LEN arrives, then LEN + 4 in total.
  size_t expected = 3;
  while (r.block.size() < expected) {
    const uint8_t s = Status();
    if (s & sim::kStatusDataReady) {
      r.block.push_back(READ_PORT_UCHAR(Port(base_)));
      if (r.block.size() == 1) r.firstByteUs = kernel::ClockNowUs();
      // The parity flag is read after taking the byte, so it is recorded against that byte's
      // index.
      if (Status() & sim::kStatusParityError) r.parityBytes.push_back(r.block.size() - 1);
      if (r.block.size() == 3) expected = size_t{r.block[2]} + 4;
      last = kernel::ClockNowUs();
      continue;
    }
    const uint64_t now = kernel::ClockNowUs();
    // Before the first byte the first limit counts from the start; after that, the gap limit
    // counts from the last byte.
    if (r.block.empty() ? now - start > firstLimitUs : now - last > interLimitUs) {
      r.timedOut = true;
      return r;
    }
    // Long waits for a first byte step coarsely; inside a block, finely.
    kernel::ClockAdvanceUs(r.block.empty() ? 200 : 2);
  }
  return r;
}

Reply WirePort::Exchange(const Bytes &block, uint64_t firstLimitUs, uint64_t interLimitUs) {
  // When sending fails, nothing is received and the reply is empty.
  if (!Send(block)) {
    Reply r;
    r.sendFailed = true;
    return r;
  }
  return Receive(firstLimitUs, interLimitUs);
}

bool TestLink::Resync() {
  // An S(RESYNCH) request, answered by PCB 0xE0. The reply is recorded and both sequence numbers
  // are reset whatever the outcome.
  Reply r = port_.Exchange(Block(sim::kNadToReader, 0xC0), 1000000);
  replies.push_back(r.block);
  sendSeq = recvSeq = 0;
  return r.Sound() && r.Pcb() == 0xE0;
}

std::optional<Bytes> TestLink::Command(const Bytes &command, uint64_t firstLimitUs) {
  Bytes answer;
  size_t sent = 0;
  Bytes next;
  // Cuts the next I-block of at most 254 bytes, with N(S) in bit 6 and the more bit 0x20. For
  // example, 300 bytes become 254 with more set, then 46.
  auto nextIBlock = [&] {
    const size_t n = std::min<size_t>(254, command.size() - sent);
    const bool more = command.size() - sent > 254;
    next = Block(sim::kNadToReader, static_cast<uint8_t>(sendSeq << 6 | (more ? 0x20 : 0)),
                 Bytes(command.begin() + sent, command.begin() + sent + n));
    sent += n;
    return more;
  };
  bool chainingOut = nextIBlock();
  // The guard bounds the loop against an endless run of waiting-time requests.
  for (int guard = 0; guard < 1000; ++guard) {
    Reply r = port_.Exchange(next, firstLimitUs);
    replies.push_back(r.block);
    // The block is sound, so it has at least four bytes before byte 0 is read.
    if (!r.Sound() || r.block[0] != sim::kNadFromReader) return std::nullopt;
    const uint8_t pcb = r.Pcb();
    // A waiting-time request is answered with a 0xE3 block carrying 01, then the same wait goes
    // on.
    if (pcb == 0xC3) {
      next = Block(sim::kNadToReader, 0xE3, {0x01});
      continue;
    }
    if (chainingOut) {
      // Each chained I-block must be acknowledged by an R-block naming the next send sequence.
      if (pcb != (0x80 | (sendSeq ^ 1) << 4)) return std::nullopt;
      sendSeq ^= 1;
      chainingOut = nextIBlock();
      continue;
    }
    if ((pcb & 0x80) != 0 || ((pcb >> 6) & 1) != recvSeq) return std::nullopt;
    recvSeq ^= 1;
    const Bytes inf = r.Inf();
    answer.insert(answer.end(), inf.begin(), inf.end());
    if (pcb & 0x20) {
      // The card chains its answer, so this acknowledges with N(R) set to the already toggled
      // receive sequence.
      next = Block(sim::kNadToReader, static_cast<uint8_t>(0x80 | recvSeq << 4));
      continue;
    }
    sendSeq ^= 1;
    return answer;
  }
  return std::nullopt;
}

// Gives 0xFF when the answer is too short to hold byte 3.
uint8_t AnswerStatus(const Bytes &answer) { return answer.size() > 3 ? answer[3] : 0xFF; }

Bytes AnswerData(const Bytes &answer) {
  if (answer.size() <= 4) return {};
  return Bytes(answer.begin() + 4, answer.end());
}

std::optional<Bytes> ColdReset(TestLink &link) { return link.Command({0xD0, 0xE6, 0x00, 0x1E}); }

// The TPDU follows the two-byte D0 23 prefix unchanged.
std::optional<Bytes> T0(TestLink &link, const Bytes &tpdu) {
  Bytes cmd = {0xD0, 0x23};
  cmd.insert(cmd.end(), tpdu.begin(), tpdu.end());
  return link.Command(cmd);
}

}  // namespace simtest
