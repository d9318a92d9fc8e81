// A reader that plays exact, scripted bytes behind the port window and records every block the
// driver writes, so the link's wire behaviour can be checked byte for byte on the virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "hal.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

// Builds a block: NAD, PCB, LEN, INF and the LRC over all of them.
Bytes MakeBlock(uint8_t nad, uint8_t pcb, const Bytes &inf = {});

// A reader block (NAD 0x21).
inline Bytes ReaderBlock(uint8_t pcb, const Bytes &inf = {}) { return MakeBlock(0x21, pcb, inf); }

// A driver block (NAD 0x12), as the driver is expected to write it.
inline Bytes DriverBlock(uint8_t pcb, const Bytes &inf = {}) { return MakeBlock(0x12, pcb, inf); }

// Bytes 0, 1, 2, ... n-1 (mod 256), for long payloads.
Bytes Counting(size_t n, uint8_t first = 0);

class ScriptedReader : public kernel::PortDevice {
 public:
  // One reply: its bytes and how they come out.
  struct Reply {
    Reply() = default;
    Reply(Bytes replyBytes, uint64_t delay = 0) : bytes(std::move(replyBytes)), delayUs(delay) {}
    Bytes bytes;
    uint64_t delayUs = 0;         // from the moment it is released to its first byte
    size_t gapBefore = SIZE_MAX;  // this byte comes gapUs after the one before it
    uint64_t gapUs = 0;
    std::set<size_t> parity;  // bytes that arrive with a parity error
  };

  static constexpr ULONG kBase = 0x3E0;

  ScriptedReader();
  ~ScriptedReader() override;
  ScriptedReader(const ScriptedReader &) = delete;
  ScriptedReader &operator=(const ScriptedReader &) = delete;

  // Queues a reply, released when the driver has written its next complete block. A block that
  // finds the queue empty gets no answer at all.
  void Queue(Reply reply);
  void Queue(Bytes bytes, uint64_t delayUs = 0);

  // Makes a reply available right now (plus its delay), without waiting for a block.
  void Present(Reply reply);

  // The status register reads this value whatever happens (0xFF: nothing behind the window).
  void ForceStatus(uint8_t value);

  // Holds BUSY once the driver has written `writes` bytes in total.
  void BusyAfterWrites(size_t writes);

  // Complete blocks the driver wrote, in order, and the bytes of a block still unfinished.
  std::vector<Bytes> Blocks() const;
  Bytes Unfinished() const;
  // Virtual time (us) at which each complete block's last byte was written.
  std::vector<uint64_t> BlockTimes() const;
  size_t DataReads() const;
  size_t Writes() const;
  // Reply bytes not read by the driver.
  size_t Pending() const;

  UCHAR ReadPort(ULONG offset) override;
  void WritePort(ULONG offset, UCHAR value) override;

 private:
  struct Out {
    uint8_t value;
    bool parity;
    uint64_t gapUs;  // wait after the previous byte was taken
  };
  void Release(const Reply &reply);  // caller holds lock_

  mutable std::mutex lock_;
  std::deque<Reply> script_;
  std::deque<Out> out_;
  uint64_t frontReadyUs_ = 0;
  bool parityLatched_ = false;
  bool forced_ = false;
  uint8_t forcedStatus_ = 0;
  size_t busyAfter_ = SIZE_MAX;
  size_t writes_ = 0;
  size_t dataReads_ = 0;
  Bytes current_;
  std::vector<Bytes> blocks_;
  std::vector<uint64_t> blockTimes_;
};

}  // namespace linktest
