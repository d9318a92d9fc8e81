// Inner state of the virtual reader, shared by the port window (reader.cpp) and the firmware
// (firmware.cpp). Everything here is guarded by `lock`.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "card.h"
#include "clock.h"
#include "remote_card.h"
#include "sim.h"

namespace sim {

inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
inline constexpr size_t kNoIndex = std::numeric_limits<size_t>::max();

// The reader's one lock, round every port access and every control call. The driver reads the
// status register two or three times for every byte it moves and its value seldom changes, so a
// port access keeps what the register shows and until when; whoever takes the lock next may
// change the state, so taking it drops the kept value, which the holder finds as the previous one.
class StateLock {
 public:
  void lock() {
    mutex_.lock();
    previous_ = kept_;
    kept_ = {};
  }
  void unlock() { mutex_.unlock(); }

  // `status` holds from now until `untilUs` (exclusive; kNever: until the state changes).
  void KeepStatus(uint8_t status, uint64_t untilUs) { kept_ = {status, untilUs, true}; }
  // The status kept when the lock was taken, when it still holds, kept again for the next holder.
  // Reads the clock only for a status that holds until a time.
  std::optional<uint8_t> StatusStillKept() {
    if (!previous_.valid || (previous_.untilUs != kNever && kernel::ClockNowUs() >= previous_.untilUs)) {
      return std::nullopt;
    }
    kept_ = previous_;
    return previous_.status;
  }
  // When it was taken, a status was kept that held until the state changed, so nothing in the
  // state waited for a time to come (every deadline had passed).
  bool KeptForever() const { return previous_.valid && previous_.untilUs == kNever; }
  // That status.
  uint8_t PreviousStatus() const { return previous_.status; }

 private:
  struct Kept {
    uint8_t status = 0;
    uint64_t untilUs = 0;
    bool valid = false;
  };
  std::mutex mutex_;
  Kept kept_;      // what the last holder left showing
  Kept previous_;  // kept_ when the lock was taken
};

// The block the reader is putting on the data register, byte by byte.
struct Outgoing {
  Bytes bytes;
  uint64_t readyUs = 0;  // first byte readable
  size_t gapIndex = kNoIndex;
  uint64_t gapUs = 0;
  size_t parityIndex = kNoIndex;
  size_t next = 0;  // next byte the driver reads

  uint64_t ByteReadyUs(size_t k, uint32_t byteOutUs) const {
    return readyUs + k * uint64_t{byteOutUs} + (k >= gapIndex ? gapUs : 0);
  }
};

struct Reader::Impl {
  StateLock lock;
  ULONG base = 0;
  bool registered = false;
  Timing timing;
  uint8_t version[4] = {1, 2, 0, 5};

  // Slot
  std::unique_ptr<Card> card;
  bool notResetSinceInsert = false;
  uint64_t cardLeavesUs = kNever;
  bool plugged = true;

  // A card emulator's socket serving the slot and its identity (events of an endpoint on its way
  // out are ignored).
  std::unique_ptr<RemoteEndpoint> remote;
  uint64_t remoteId = 0;

  // Receiving a block from the driver
  Bytes rx;
  Bytes rxBlock;  // the last complete block; swapped with rx so neither buffer is given up
  uint64_t lastRxUs = 0;
  bool rxOverrun = false;
  uint64_t busyUntilUs = 0;  // taking the last written byte
  uint64_t workUntilUs = 0;  // working on a block (busy when busyWhileWorking)

  // Recording: waiting for a card, or given to the card in the slot; and the reader's notes
  std::shared_ptr<SessionRecorder> recorder;
  std::function<void(const std::string &)> log;
  // Puts `next` into the slot; the card that was there, its leaving recorded, goes to `old`.
  void PlaceCard(std::unique_ptr<Card> next, std::unique_ptr<Card> *old);

  // Link state
  uint8_t sendSeq = 0;  // N(S) of the reader's next I-block
  uint8_t recvSeq = 0;  // N(S) expected in the driver's next I-block
  Bytes command;        // chained command so far
  Bytes running;        // the command being executed (swapped with command, buffers kept)
  Bytes linkOut;        // scratch for the next link block
  Bytes answer;         // answer being sent, chained when longer than maxInf
  size_t answerSent = 0;
  bool chaining = false;
  Bytes lastBlock;  // last link block meant for the wire, repeated on request
  uint64_t lastBlockReadyUs = 0;
  bool waitingWtx = false;
  Bytes workAnswer;          // answer of the command being worked on
  bool cardPending = false;  // the command waits for a card emulator's answer
  uint64_t workDoneUs = 0;
  uint32_t forcedWtx = 0;

  // Time
  // The latest time the port window has read from the clock; never ahead of the time.
  uint64_t knownUs = 0;
  // The time of a port access at which the state waits for no time to come: the time last read
  // when the answer depends on no time (a reading of the host clock costs more than the rest of
  // the access), else a reading.
  uint64_t ReadTime();
  uint64_t WriteTime();
  uint64_t ExactTime();

  // Wire
  std::optional<Outgoing> tx;
  uint8_t lastData = 0;
  bool parityLatch = false;

  // Faults
  std::deque<Fault> faults;
  uint64_t stuckBusyUntilUs = 0;
  std::optional<uint8_t> presenceBits;  // bits 0x20 and 0x80 as the status register shows them
  uint64_t presenceUntilUs = 0;
  uint64_t slowCardUs = 0;

  // Modelled wire time
  WireTime wire;
  uint64_t blockInUs = 0;      // when the last driver block was complete
  uint64_t blockInCostUs = 0;  // its bytes at the reader's pace

  // Trace
  // A ring once full (every port access records a byte): the oldest entry at traceHead.
  std::vector<TraceEntry> trace;
  size_t traceHead = 0;
  uint64_t traceCount = 0;  // entries ever recorded
  // Long enough for the last few dozen long commands both ways; reserved when the reader is
  // made, so the trace never asks for memory on the byte path and what it holds stays bounded.
  size_t traceLimit = kDefaultTraceLimit;
  // The recorded entries, oldest first.
  std::vector<TraceEntry> OrderedTrace() const;

  // Applies what time has done (a card pulled out halfway through a command).
  void Advance(uint64_t now);
  bool Busy(uint64_t now) const;
  bool DataReady(uint64_t now) const;
  uint8_t Status(uint64_t now);
  // The first time after `now` at which Status() may answer differently, state unchanged.
  uint64_t StatusHoldsUntil(uint64_t now) const;
  // Keeps what a status read at `now` answers, for the status reads that follow.
  void KeepStatus(uint64_t now);
  // The same after a data read, when the lock found a status kept for good: only the data and
  // parity bits can have changed since, and only the next byte's time is still to come.
  void KeepStatusAfterDataRead(uint64_t now);
  UCHAR ReadRegister(ULONG offset, uint64_t now);
  void WriteRegister(ULONG offset, UCHAR value, uint64_t now);
  void Record(uint64_t now, Direction d, uint8_t value, bool parity);

  // Firmware (firmware.cpp)
  void OnBlock(const Bytes &block, bool damaged, uint64_t now);
  void ResetLink();
  // The card leaves the slot; a command waiting for it ends as with a card pulled.
  void TakeCardOut(uint64_t now);
  // A card emulator's answer to the command waiting for it (nullopt: it stayed silent).
  void OnRemoteAnswer(uint64_t session, std::optional<Bytes> response);

  // Takes the first scripted fault of `kind`, if any.
  std::optional<Fault> TakeFault(FaultKind kind);
  bool HasFault(FaultKind kind) const;

 private:
  void OnLinkBlock(const Bytes &block, uint64_t now);
  void OnCardBlock(const Bytes &block, uint64_t now);
  void Emit(std::span<const uint8_t> block, uint64_t readyUs, bool link);
  void EmitLink(uint8_t pcb, std::span<const uint8_t> inf, uint64_t readyUs);
  void Repeat(uint64_t now);
  void SendAnswerChunk(uint64_t readyUs);
  void ScheduleWork(uint64_t now);
  void RunCommand(uint64_t now);
  void FinishCommand(Bytes answer, uint64_t now, uint64_t durationUs);
  Bytes Execute(const Bytes &cmd, uint64_t now, uint64_t *durationUs);
  Bytes CardCommand(uint8_t ins, const Bytes &cmd, uint64_t now, uint64_t *durationUs);
  void PullCardAt(uint64_t us);
};

}  // namespace sim
