// The clock providers, the tick count they publish and the HAL's port dispatch.
#include <gtest/gtest.h>

#include <vector>

#include "clock.h"
#include "wdm.h"

namespace {

class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock();
    kernel::ClockSetPortCostUs(1);
  }
  void TearDown() override { kernel::ClockSetPortCostUs(1); }
};

TEST_F(VirtualClock, TickCountFollowsVirtualTimeInTenMillisecondTicks) {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, 0);
  kernel::ClockAdvanceUs(9999);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, 0);
  kernel::ClockAdvanceUs(1);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, 1);
  EXPECT_EQ(KeQueryTimeIncrement(), 100000u);
}

TEST_F(VirtualClock, HighPartOfTickCountIsPublished) {
  kernel::UseVirtualClock((uint64_t{1} << 32) * 10000 + 30000);
  EXPECT_EQ(KeTickCount.High1Time.load(), 1);
  EXPECT_EQ(KeTickCount.High2Time.load(), 1);
  EXPECT_EQ(KeTickCount.LowPart.load(), 3u);
}

TEST_F(VirtualClock, ObserversSeeEachAdvanceButNotTheirOwn) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  int id = kernel::AddClockObserver([&](uint64_t from, uint64_t to) {
    seen.emplace_back(from, to);
    kernel::ClockAdvanceUs(5);  // spent inside the observer: not reported again
  });
  kernel::ClockAdvanceUs(100);
  kernel::ClockSpendUs(50);
  kernel::RemoveClockObserver(id);
  kernel::ClockAdvanceUs(1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(uint64_t{0}, uint64_t{100}));
  EXPECT_EQ(seen[1], std::make_pair(uint64_t{105}, uint64_t{155}));
  EXPECT_EQ(kernel::ClockNowUs(), 161u);
}

class Latch : public kernel::PortDevice {
 public:
  UCHAR ReadPort(ULONG offset) override { return static_cast<UCHAR>(value + offset); }
  void WritePort(ULONG offset, UCHAR v) override { value = static_cast<UCHAR>(v - offset); }
  UCHAR value = 0x10;
};

TEST_F(VirtualClock, PortsDispatchByAddressAndCostTime) {
  Latch a, b;
  ASSERT_TRUE(kernel::RegisterPortDevice(0x300, 2, &a));
  ASSERT_TRUE(kernel::RegisterPortDevice(0x302, 2, &b));
  EXPECT_FALSE(kernel::RegisterPortDevice(0x301, 2, &b));  // overlaps both
  kernel::ClockSetPortCostUs(7);
  const uint64_t before = kernel::ClockNowUs();
  WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x303), 0x45);
  EXPECT_EQ(b.value, 0x44);
  EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x301)), 0x11);
  EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x304)), 0xFF);  // unclaimed
  EXPECT_EQ(kernel::ClockNowUs() - before, 21u);
  kernel::UnregisterPortDevice(&a);
  kernel::UnregisterPortDevice(&b);
  EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x300)), 0xFF);
}

TEST(RealClock, TickCountAdvancesOnItsOwn) {
  kernel::UseRealClock();
  const ULONG start = KeTickCount.LowPart.load();
  for (int i = 0; i < 200 && KeTickCount.LowPart.load() == start; ++i) kernel::ClockSpendUs(1000);
  EXPECT_NE(KeTickCount.LowPart.load(), start);
  EXPECT_FALSE(kernel::ClockIsVirtual());
}

}  // namespace
