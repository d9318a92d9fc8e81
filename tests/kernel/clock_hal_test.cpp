// The clock providers, the tick count they publish and the HAL's port dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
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

// A device that knows whether it is still there: a call after its release is a fault.
class Checked : public kernel::PortDevice {
 public:
  ~Checked() override { alive_ = 0; }
  UCHAR ReadPort(ULONG offset) override {
    if (alive_ != kAlive || gone.load()) late.fetch_add(1);
    reads.fetch_add(1);
    if (inner != 0) return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(inner)));
    while (hold.load()) std::this_thread::yield();
    for (int i = 0; i < dwell; ++i) turns.store(turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (gone.load()) late.fetch_add(1);  // still inside after the release returned
    return static_cast<UCHAR>(0x40 + offset);
  }
  void WritePort(ULONG, UCHAR) override {
    if (alive_ != kAlive) late.fetch_add(1);
  }
  ULONG inner = 0;  // a read is forwarded to this port through the HAL
  std::atomic<bool> hold{false};
  std::atomic<bool> gone{false};  // set once the release has returned
  int dwell = 0;                  // a read stays this many loop turns inside
  std::atomic<int> turns{0};
  std::atomic<int> reads{0};
  static inline std::atomic<int> late{0};

 private:
  static constexpr uint32_t kAlive = 0xA11FE;
  uint32_t alive_ = kAlive;  // plain: a call racing the destructor shows under the thread checker
};

PUCHAR Port(ULONG address) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(address)); }

TEST(PortRelease, WaitsForTheAccessInsideAndNothingReachesTheDeviceAfter) {
  Checked::late = 0;
  auto device = std::make_unique<Checked>();
  ASSERT_TRUE(kernel::RegisterPortDevice(0x3A0, 2, device.get()));
  device->hold = true;
  std::atomic<bool> inside{false};
  std::thread reader([&] {
    inside = true;
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x3A1)), 0x41);
  });
  while (!inside) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the read is in the device now
  std::atomic<bool> released{false};
  std::thread release([&] {
    kernel::UnregisterPortDevice(device.get());
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());  // still waiting for the read
  device->hold = false;
  release.join();
  reader.join();
  EXPECT_EQ(READ_PORT_UCHAR(Port(0x3A1)), 0xFF);
  device.reset();
  EXPECT_EQ(Checked::late.load(), 0);
}

TEST(PortRelease, NestedAccessReachesTheInnerDevice) {
  Checked outer, inner;
  outer.inner = 0x3B1;
  ASSERT_TRUE(kernel::RegisterPortDevice(0x3A0, 2, &outer));
  ASSERT_TRUE(kernel::RegisterPortDevice(0x3B0, 2, &inner));
  EXPECT_EQ(READ_PORT_UCHAR(Port(0x3A0)), 0x41);
  kernel::UnregisterPortDevice(&inner);
  EXPECT_EQ(READ_PORT_UCHAR(Port(0x3A0)), 0xFF);  // the inner port is unclaimed now
  kernel::UnregisterPortDevice(&outer);
}

// Devices come and go while other threads hammer their ports: every release waits for the
// accesses inside, so none is still in a device after its release returned. (The devices are
// kept, so a late read finds its own device's mark, not a new device in the same memory.)
TEST(PortRelease, DevicesComeAndGoUnderConstantAccess) {
  Checked::late = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> hammers;
  for (int t = 0; t < 2; ++t) {
    hammers.emplace_back([&, t] {
      while (!stop.load()) {
        (void)READ_PORT_UCHAR(Port(0x3C0 + t));
        WRITE_PORT_UCHAR(Port(0x3C0), 0x00);
      }
    });
  }
  std::vector<std::unique_ptr<Checked>> devices;
  for (int round = 0; round < 300; ++round) {
    Checked *device = devices.emplace_back(std::make_unique<Checked>()).get();
    device->dwell = 2000;
    ASSERT_TRUE(kernel::RegisterPortDevice(0x3C0, 2, device));
    // Released while a read is most likely inside.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         device->reads.load() == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    kernel::UnregisterPortDevice(device);
    device->gone = true;
  }
  stop = true;
  for (std::thread &t : hammers) t.join();
  EXPECT_EQ(Checked::late.load(), 0);
}

}  // namespace
