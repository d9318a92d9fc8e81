// The driver's time limits on the real clock, where nothing keeps the tick count current but the
// reads of it: a limit never ends early, and ends within a tick or two of its time (plus what a
// busy host adds). The send loop polls a stuck reader without ever waiting, so only its own time
// checks can move the count on.
#include <chrono>

#include "link_fixture.h"

namespace linktest {
namespace {

constexpr uint64_t kUsPerMs = 1000;
// Beyond a limit: one tick of the millisecond clock counted from a start inside a tick, and the
// host's scheduling on a loaded machine.
constexpr double kLateMs = 20 + 250;

class RealClockLimits : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    kernel::UseRealClock();
  }
  void TearDown() override {
    kernel::UseVirtualClock();
    LinkTest::TearDown();
  }
};

double MsSinceSteady(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A reader that never looks at the clock, so that no reading of it on the device's side moves
// the tick count on: stuck busy, or handing out some bytes and then nothing.
class Clockless : public kernel::PortDevice {
 public:
  static constexpr ULONG kBase = 0x3C0;
  Clockless() { registered = kernel::RegisterPortDevice(kBase, 2, this); }
  ~Clockless() override { kernel::UnregisterPortDevice(this); }
  UCHAR ReadPort(ULONG offset) override {
    if (offset == READER_STATUS_REGISTER) {
      return static_cast<UCHAR>((busy ? READER_STATUS_BUSY : 0) | (next < bytes.size() ? READER_STATUS_DATA_READY : 0));
    }
    return next < bytes.size() ? bytes[next++] : 0;
  }
  void WritePort(ULONG, UCHAR) override {}
  bool registered = false;
  bool busy = false;
  Bytes bytes;
  size_t next = 0;
};

enum class Wait { kStuckBusy, kLateFirstByte, kGapInBlock };

struct Limit {
  const char *what;
  Wait wait;
  ULONG limitMs;
};

TEST_F(RealClockLimits, EveryLimitHoldsItsTimeAndNoMore) {
  const Limit limits[] = {
      {"send: reader stuck busy", Wait::kStuckBusy, 60},
      {"receive: first byte late", Wait::kLateFirstByte, 60},
      {"receive: gap inside the block", Wait::kGapInBlock, 60},
  };
  for (const Limit &l : limits) {
    SCOPED_TRACE(l.what);
    Clockless device;
    ASSERT_TRUE(device.registered);
    rx().IoBase = Clockless::kBase;
    device.busy = l.wait == Wait::kStuckBusy;
    if (l.wait == Wait::kGapInBlock) {
      const Bytes block = ReaderBlock(0x00, Counting(6));
      device.bytes.assign(block.begin(), block.begin() + 5);
    }
    Stage(DriverBlock(0x00, {1, 2, 3, 4}));
    const auto start = std::chrono::steady_clock::now();
    switch (l.wait) {
      case Wait::kStuckBusy: EXPECT_EQ(SlotPortSend(sc(), l.limitMs), STATUS_IO_TIMEOUT); break;
      case Wait::kLateFirstByte: EXPECT_EQ(SlotPortReceive(sc(), l.limitMs, 100), STATUS_IO_TIMEOUT); break;
      case Wait::kGapInBlock:
        EXPECT_EQ(SlotPortReceive(sc(), 2000, l.limitMs), STATUS_IO_TIMEOUT);
        EXPECT_EQ(rx().ReceiveLength, 5u);
        break;
    }
    const double ms = MsSinceSteady(start);
    EXPECT_GT(ms, l.limitMs);
    EXPECT_LT(ms, l.limitMs + kLateMs);
  }
  rx().IoBase = ScriptedReader::kBase;
}

// A reply within its limits, the first byte late and a gap in the block each close to the limit:
// never cut off, however seldom the count was read before.
TEST_F(RealClockLimits, AReplyInTimeIsNeverCutOff) {
  ScriptedReader::Reply reply{ReaderBlock(0x00, Counting(6)), 30 * kUsPerMs};
  reply.gapBefore = 5;
  reply.gapUs = 30 * kUsPerMs;
  reader().Present(reply);
  EXPECT_EQ(SlotPortReceive(sc(), 60, 60), STATUS_SUCCESS);
  EXPECT_EQ(rx().ReceiveLength, 10u);
}

}  // namespace
}  // namespace linktest
