// The millisecond clock, SlotPortSend, SlotPortReceive and the time limits of SlotPortExchange,
// against exact reader bytes on the virtual clock.
#include "link_fixture.h"

namespace linktest {
namespace {

constexpr uint64_t kUsPerMs = 1000;
// Virtual time 6 ms before the 32-bit millisecond clock wraps (429496729 ticks of 10 ms).
constexpr uint64_t kJustBeforeWrapUs = uint64_t{429496729} * 10000;

using ClockTest = LinkTest;

TEST_F(ClockTest, CountsTenMillisecondsPerTickAndWrapsAt32Bits) {
  kernel::UseVirtualClock(123 * 10000 + 9999);
  EXPECT_EQ(SlotClockMs(), 1230u);

  kernel::UseVirtualClock(kJustBeforeWrapUs);
  const ULONG before = SlotClockMs();
  EXPECT_EQ(before, 4294967290u);
  kernel::ClockAdvanceUs(20 * kUsPerMs);
  const ULONG after = SlotClockMs();
  EXPECT_EQ(after, 14u);
  EXPECT_EQ(after - before, 24u - 4u);  // the unsigned difference ignores the wrap
}

using PortSendTest = LinkTest;

TEST_F(PortSendTest, EmptyBlockOnlyDrainsWithOneBlindRead) {
  rx().SendLength = 0;
  EXPECT_EQ(SlotPortSend(sc(), 100), STATUS_SUCCESS);
  EXPECT_EQ(reader().DataReads(), 1u);
  EXPECT_EQ(reader().Writes(), 0u);
}

TEST_F(PortSendTest, StaleBytesAreDrainedBeforeTheBlock) {
  ScriptedReader::Reply stale;
  stale.bytes = {0x21, 0x00, 0x01, 0x99, 0xB9};
  reader().Present(stale);
  const Bytes block = DriverBlock(0x00, {0xD0, 0xC0});
  Stage(block);
  EXPECT_EQ(SlotPortSend(sc(), 100), STATUS_SUCCESS);
  EXPECT_EQ(reader().DataReads(), 5u);
  ASSERT_EQ(reader().Blocks().size(), 1u);
  EXPECT_EQ(reader().Blocks()[0], block);
}

TEST_F(PortSendTest, DrainGivesUpAfterOneHundredMilliseconds) {
  ScriptedReader::Reply flood;
  flood.bytes = Bytes(200000, 0x55);
  reader().Present(flood);
  rx().SendLength = 0;
  EXPECT_EQ(SlotPortSend(sc(), 100), STATUS_SUCCESS);
  EXPECT_EQ(MsSince(0), 100u);
  EXPECT_GT(reader().Pending(), 0u);  // the rest stays in the reader
}

TEST_F(PortSendTest, ReaderStuckBusyFailsTheByteAfterMoreThanTheLimit) {
  const Bytes block = DriverBlock(0x00, {0xD0, 0xE6, 0x00, 0x1E});
  Stage(block);
  reader().BusyAfterWrites(3);
  EXPECT_EQ(SlotPortSend(sc(), 100), STATUS_IO_TIMEOUT);
  EXPECT_EQ(reader().Unfinished(), Bytes(block.begin(), block.begin() + 3));
  const uint64_t ms = MsSince(0);
  EXPECT_GT(ms, 100u);
  EXPECT_LE(ms, 110u);
}

TEST_F(PortSendTest, ZeroByteLimitFailsAsSoonAsTheClockTicks) {
  Stage(DriverBlock(0x00));
  reader().BusyAfterWrites(0);
  EXPECT_EQ(SlotPortSend(sc(), 0), STATUS_IO_TIMEOUT);
  EXPECT_EQ(MsSince(0), 10u);
  EXPECT_EQ(reader().Writes(), 0u);
}

TEST_F(PortSendTest, NothingBehindThePortWindowDrainsThenTimesOut) {
  reader().ForceStatus(0xFF);
  Stage(DriverBlock(0x00));
  EXPECT_EQ(SlotPortSend(sc(), 100), STATUS_IO_TIMEOUT);
  EXPECT_EQ(reader().Writes(), 0u);
  // 100 ms of draining, then more than 100 ms on the busy bit of the first byte.
  const uint64_t ms = MsSince(0);
  EXPECT_GT(ms, 200u);
  EXPECT_LE(ms, 220u);
  EXPECT_GT(reader().DataReads(), 1000u);
}

TEST_F(PortSendTest, LengthBeyondTheBufferIsRefusedBeforeAnyPortAccess) {
  rx().SendLength = SLOT_BUFFER_SIZE + 1;
  EXPECT_EQ(SlotPortSend(sc(), 100), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(reader().DataReads(), 0u);
  EXPECT_EQ(reader().Writes(), 0u);
}

using PortReceiveTest = LinkTest;

TEST_F(PortReceiveTest, BlocksOfEveryLengthFitTheBuffer) {
  for (size_t len : {0u, 1u, 254u, 255u}) {
    SCOPED_TRACE(len);
    const Bytes block = ReaderBlock(0x00, Counting(len, 7));
    reader().Present({block});
    ASSERT_EQ(SlotPortReceive(sc(), 2000, 100), STATUS_SUCCESS);
    EXPECT_EQ(rx().ReceiveLength, len + 4);
    EXPECT_EQ(Answer(), block);
  }
}

TEST_F(PortReceiveTest, ParityErrorOnAnyByteStillReadsTheWholeBlock) {
  const Bytes block = ReaderBlock(0x40, Counting(10));
  for (size_t bad : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, block.size() - 1}) {
    SCOPED_TRACE(bad);
    ScriptedReader::Reply reply{block};
    reply.parity = {bad};
    reader().Present(reply);
    EXPECT_EQ(SlotPortReceive(sc(), 2000, 100), STATUS_PARITY_ERROR);
    EXPECT_EQ(rx().ReceiveLength, block.size());
    EXPECT_EQ(Answer(), block);
    EXPECT_EQ(reader().Pending(), 0u);
  }
}

TEST_F(PortReceiveTest, FirstByteLimitIsExceededOnlyWhenStrictlyGreater) {
  struct Case {
    uint64_t delayUs;
    NTSTATUS status;
  };
  // The clock reads 2000 from 2000 ms to 2009.999 ms: still within the limit.
  for (Case c : {Case{2009 * kUsPerMs, STATUS_SUCCESS}, Case{2011 * kUsPerMs, STATUS_IO_TIMEOUT}}) {
    SCOPED_TRACE(c.delayUs);
    kernel::UseVirtualClock(0);
    kernel::ClockSetPortCostUs(20);
    reader().Present({ReaderBlock(0x00), c.delayUs});
    rx().ReceiveLength = 77;
    EXPECT_EQ(SlotPortReceive(sc(), 2000, 100), c.status);
    if (c.status == STATUS_IO_TIMEOUT) {
      EXPECT_EQ(rx().ReceiveLength, 0u);
      EXPECT_EQ(MsSince(0), 2010u);
    } else {
      EXPECT_EQ(rx().ReceiveLength, 4u);
    }
  }
}

TEST_F(PortReceiveTest, GapInsideABlockIsMeasuredFromTheLastIdlePoll) {
  struct Case {
    size_t gapBefore;
    uint64_t gapMs;
    NTSTATUS status;
    ULONG length;
  };
  const Bytes block = ReaderBlock(0x00, Counting(6));
  const Case cases[] = {
      {5, 95, STATUS_SUCCESS, 10},   // body gap within the limit
      {5, 105, STATUS_SUCCESS, 10},  // the clock still reads 100: not more than the limit
      {5, 115, STATUS_IO_TIMEOUT, 5}, {1, 115, STATUS_IO_TIMEOUT, 1},  // inside the header
      {2, 115, STATUS_IO_TIMEOUT, 2},                                  // before LEN
      {3, 115, STATUS_IO_TIMEOUT, 3},                                  // right after LEN
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.gapBefore << "/" << c.gapMs);
    kernel::UseVirtualClock(0);
    ScriptedReader::Reply reply{block};
    reply.gapBefore = c.gapBefore;
    reply.gapUs = c.gapMs * kUsPerMs;
    reader().Present(reply);
    EXPECT_EQ(SlotPortReceive(sc(), 2000, 100), c.status);
    EXPECT_EQ(rx().ReceiveLength, c.length);
    EXPECT_EQ(Answer(), Bytes(block.begin(), block.begin() + c.length));
  }
}

TEST_F(PortReceiveTest, LateFirstByteDoesNotEatIntoTheGapAllowance) {
  // The first byte comes after 1.5 s; the second 50 ms later must still be within 100 ms.
  ScriptedReader::Reply reply{ReaderBlock(0x00, {1, 2})};
  reply.delayUs = 1500 * kUsPerMs;
  reply.gapBefore = 1;
  reply.gapUs = 50 * kUsPerMs;
  kernel::ClockSetPortCostUs(20);
  reader().Present(reply);
  EXPECT_EQ(SlotPortReceive(sc(), 2000, 100), STATUS_SUCCESS);
  EXPECT_EQ(rx().ReceiveLength, 6u);
}

TEST_F(PortReceiveTest, PausesOnlyWhileTheFirstByteIsAwaited) {
  // Port accesses cost 3 us, so every 1 us step of the clock is one pause of an idle poll.
  // Only the 20 ms before the first byte may be spent in pauses; a gap later in the block,
  // inside the prologue or the body, is polled without giving the processor away.
  constexpr uint64_t kCostUs = 3;
  constexpr uint64_t kDelayUs = 20 * kUsPerMs;
  for (size_t gapBefore : {size_t{1}, size_t{5}}) {
    SCOPED_TRACE(gapBefore);
    kernel::UseVirtualClock(0);
    kernel::ClockSetPortCostUs(kCostUs);
    size_t pauses = 0;
    const int observer = kernel::AddClockObserver([&](uint64_t from, uint64_t to) {
      if (to - from == 1) ++pauses;
    });
    ScriptedReader::Reply reply{ReaderBlock(0x00, Counting(6))};
    reply.delayUs = kDelayUs;
    reply.gapBefore = gapBefore;
    reply.gapUs = 60 * kUsPerMs;
    reader().Present(reply);
    const NTSTATUS status = SlotPortReceive(sc(), 2000, 100);
    kernel::RemoveClockObserver(observer);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // One pause per idle poll before the first byte, and none after it.
    EXPECT_NEAR(static_cast<double>(pauses), static_cast<double>(kDelayUs / (kCostUs + 1)), 2.0);
  }
}

TEST_F(PortReceiveTest, ClockWrapDuringTheWaitIsHarmless) {
  kernel::UseVirtualClock(kJustBeforeWrapUs);
  reader().Present({ReaderBlock(0x00, {9}), 50 * kUsPerMs});
  EXPECT_EQ(SlotPortReceive(sc(), 100, 100), STATUS_SUCCESS);
  EXPECT_EQ(rx().ReceiveLength, 5u);

  kernel::UseVirtualClock(kJustBeforeWrapUs);
  EXPECT_EQ(SlotPortReceive(sc(), 100, 100), STATUS_IO_TIMEOUT);
  EXPECT_EQ((kernel::ClockNowUs() - kJustBeforeWrapUs) / kUsPerMs, 110u);
}

using PortExchangeTest = LinkTest;

// Virtual milliseconds a block with no answer waits under `timing`.
uint64_t SilentWaitMs(PSMARTCARD_EXTENSION sc, ULONG timing, NTSTATUS *status) {
  const uint64_t start = kernel::ClockNowUs();
  *status = SlotPortExchange(sc, timing);
  return (kernel::ClockNowUs() - start) / kUsPerMs;
}

TEST_F(PortExchangeTest, FirstByteLimitsOfEachTimingKind) {
  struct Case {
    const char *name;
    Bytes block;
    ULONG timing;
    ULONG bwt;
    UCHAR wtx;
    uint64_t limitMs;
  };
  const Case cases[] = {
      {"command", DriverBlock(0x00, {0xD0, 0xC0}), SLOT_TIMING_COMMAND, 0, 0, 2000},
      {"card exchange", DriverBlock(0x00, {0xD0, 0x23, 0x00}), SLOT_TIMING_COMMAND, 0, 0, 30000},
      // The shortest block that counts: 6 bytes, 0x23 at offset 4.
      {"card exchange, 6 bytes", DriverBlock(0x00, {0xD0, 0x23}), SLOT_TIMING_COMMAND, 0, 0, 30000},
      // 0x23 at offset 4 of a 5-byte block does not count: the block is too short.
      {"short 0x23", Bytes{0x12, 0x00, 0x01, 0xD0, 0x23}, SLOT_TIMING_COMMAND, 0, 0, 2000},
      {"resync", DriverBlock(0xC0), SLOT_TIMING_RESYNC, 0, 0, 1000},
      {"T=1 with WTX", MakeBlock(0x00, 0x00, {1}), SLOT_TIMING_CARD_T1, 1600000, 3, 4800},
      {"T=1 without WTX", MakeBlock(0x00, 0x00, {1}), SLOT_TIMING_CARD_T1, 1600000, 0, 1600},
  };
  kernel::ClockSetPortCostUs(200);  // long silent waits in few polls
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Stage(c.block);
    sc()->CardCapabilities.T1.BWT = c.bwt;
    sc()->CardCapabilities.T1.CWT = 60000;
    sc()->T1.Wtx = c.wtx;
    NTSTATUS status;
    const uint64_t ms = SilentWaitMs(sc(), c.timing, &status);
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    EXPECT_GT(ms, c.limitMs);
    EXPECT_LE(ms, c.limitMs + 20);
    EXPECT_EQ(reader().Blocks().back(), c.block);
  }
}

TEST_F(PortExchangeTest, CardT1InterByteLimitHasAFloorOfFiveTicks) {
  struct Case {
    ULONG cwtUs;
    uint64_t gapMs;
    NTSTATUS status;
  };
  const Case cases[] = {
      {3000, 95, STATUS_SUCCESS},                                   // 3 ms is below 5 x 10 ms: 100 ms applies
      {3000, 115, STATUS_IO_TIMEOUT}, {60000, 55, STATUS_SUCCESS},  // 60 ms is taken as it is
      {60000, 75, STATUS_IO_TIMEOUT}, {50000, 45, STATUS_SUCCESS},  // exactly the floor: 50 ms is taken as it is
      {50000, 65, STATUS_IO_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cwtUs << "/" << c.gapMs);
    sc()->CardCapabilities.T1.BWT = 1000000;
    sc()->CardCapabilities.T1.CWT = c.cwtUs;
    Stage(MakeBlock(0x00, 0x00, {0xAA}));
    ScriptedReader::Reply reply{MakeBlock(0x00, 0x00, {1, 2, 3})};
    reply.gapBefore = 4;
    reply.gapUs = c.gapMs * kUsPerMs;
    reader().Queue(reply);
    EXPECT_EQ(SlotPortExchange(sc(), SLOT_TIMING_CARD_T1), c.status);
  }
}

TEST_F(PortExchangeTest, SendFailureSkipsTheReceive) {
  Stage(DriverBlock(0x00, {0xD0, 0xC0}));
  reader().BusyAfterWrites(0);
  reader().Queue(ReaderBlock(0x00));
  rx().ReceiveLength = 42;
  EXPECT_EQ(SlotPortExchange(sc(), SLOT_TIMING_COMMAND), STATUS_IO_TIMEOUT);
  EXPECT_EQ(rx().ReceiveLength, 42u);
}

TEST_F(PortExchangeTest, UnknownTimingKindSendsNothing) {
  Stage(DriverBlock(0x00));
  EXPECT_EQ(SlotPortExchange(sc(), 3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reader().DataReads(), 0u);
  EXPECT_EQ(reader().Writes(), 0u);
}

}  // namespace
}  // namespace linktest
