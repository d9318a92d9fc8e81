// The driver's reader link against an arbitrary reader: every byte it answers and every status
// register value it shows come from the fuzz input. Reader commands go through the command
// layer, which runs the block protocol (chaining, acknowledgements, WTX, retries,
// resynchronisation) over the port routines. Each command must end with an answer that fits
// ReceiveBlock or a clean error, in bounded time on the virtual clock.
//
// Input: a mode byte, then the commands to issue and the reader's side.
//   raw mode: after the command list every status read and data read takes the next input byte.
//   block mode: once the driver has written a whole block, the reader answers with the next
//   block of the input (control byte, NAD, PCB, LEN, INF), its LRC made right unless the control
//   byte says otherwise, possibly with a parity error flagged on one byte.
// A reader with nothing left to say is silent while the clock runs on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "clock.h"
#include "hal.h"
#include "kernel_control.h"
#include "reader_link.h"

namespace {

constexpr ULONG kBase = 0x3E0;
constexpr int kMaxCommands = 6;

class ArbitraryReader : public kernel::PortDevice {
 public:
  ArbitraryReader(FuzzedDataProvider &in, bool blockMode) : in_(in), blockMode_(blockMode) {}

  UCHAR ReadPort(ULONG offset) override {
    if (!blockMode_) {
      if (in_.remaining_bytes() == 0) return Silent(offset);
      return in_.ConsumeIntegral<UCHAR>();
    }
    if (offset == 1) {
      if (reply_.empty()) return Silent(offset);
      return UCHAR(0x01 | (parityAt_ == 0 && lastRead_ ? 0x10 : 0));
    }
    if (reply_.empty()) return 0xFF;
    const UCHAR b = reply_.front();
    reply_.pop_front();
    lastRead_ = true;
    if (parityAt_ >= 0) --parityAt_;
    return b;
  }

  void WritePort(ULONG offset, UCHAR value) override {
    if (!blockMode_ || offset != 0) return;
    written_.push_back(value);
    if (written_.size() >= 4 && written_.size() == size_t(written_[2]) + 4) {
      written_.clear();
      NextReply();
    }
  }

 private:
  UCHAR Silent(ULONG offset) {
    // Ten of these make the inter-byte limit, 200 the first-byte limit.
    kernel::ClockAdvanceUs(10000);
    return offset == 1 ? 0x00 : 0xFF;
  }

  void NextReply() {
    reply_.clear();
    lastRead_ = false;
    parityAt_ = -1;
    if (in_.remaining_bytes() == 0) return;
    const UCHAR control = in_.ConsumeIntegral<UCHAR>();
    std::vector<UCHAR> block;
    block.push_back(in_.ConsumeIntegral<UCHAR>());  // NAD
    block.push_back(in_.ConsumeIntegral<UCHAR>());  // PCB
    const UCHAR len = in_.ConsumeIntegral<UCHAR>();
    block.push_back(len);
    const std::vector<UCHAR> inf = in_.ConsumeBytes<UCHAR>(len);
    block.insert(block.end(), inf.begin(), inf.end());
    UCHAR lrc = 0;
    for (UCHAR b : block) lrc ^= b;
    block.push_back((control & 0x01) ? UCHAR(lrc ^ 0x5A) : lrc);
    if (control & 0x02) parityAt_ = control >> 2;
    reply_.assign(block.begin(), block.end());
  }

  FuzzedDataProvider &in_;
  bool blockMode_;
  std::vector<UCHAR> written_;
  std::deque<UCHAR> reply_;
  int parityAt_ = -1;
  bool lastRead_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = [] {
    kernel::UseVirtualClock(0);
    kernel::ClockSetPortCostUs(1);
    return true;
  }();
  (void)once;
  FuzzedDataProvider in(data, size);
  const bool blockMode = in.ConsumeBool();
  struct Command {
    ULONG number;
    std::vector<UCHAR> payload;
  };
  std::vector<Command> commands;
  const int count = in.ConsumeIntegralInRange<int>(1, kMaxCommands);
  for (int i = 0; i < count; ++i) {
    Command c;
    c.number = in.ConsumeIntegralInRange<ULONG>(0, 9);  // 9: not a command
    if (c.number == SLOT_CMD_CARD_EXCHANGE || c.number == SLOT_CMD_SET_PROTOCOL) {
      c.payload = in.ConsumeBytes<UCHAR>(in.ConsumeIntegralInRange<size_t>(0, SLOT_BUFFER_SIZE));
    }
    commands.push_back(std::move(c));
  }

  ArbitraryReader reader(in, blockMode);
  if (!kernel::RegisterPortDevice(kBase, 2, &reader)) __builtin_trap();
  auto rx = std::make_unique<READER_EXTENSION>();
  auto sc = std::make_unique<SMARTCARD_EXTENSION>();
  rx->IoBase = kBase;
  rx->ReaderPowerState = SLOT_READER_WORKING;
  KeInitializeEvent(&rx->DelayEvent, SynchronizationEvent, FALSE);
  sc->ReaderExtension = rx.get();
  for (const Command &c : commands) {
    if (!c.payload.empty()) memcpy(rx->SendBlock, c.payload.data(), c.payload.size());
    rx->SendLength = ULONG(c.payload.size());
    const NTSTATUS status = SlotReaderCommand(c.number, sc.get());
    if (rx->ReceiveLength > SLOT_BUFFER_SIZE) __builtin_trap();
    const bool tooBig = c.payload.size() + 2 > SLOT_BUFFER_SIZE;
    if (status != STATUS_SUCCESS && !tooBig && (rx->SendSequence != 0 || rx->ReceiveSequence != 0)) {
      // After any failure the link is resynchronised: both sequence bits are 0.
      __builtin_trap();
    }
  }
  kernel::UnregisterPortDevice(&reader);
  return 0;
}
