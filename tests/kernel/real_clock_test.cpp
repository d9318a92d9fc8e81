// The real clock without a ticker thread, and waits on it: the tick count is current whenever
// driver code may look at it, timeouts never end early, and a set wakes the waiters of that event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "clock.h"
#include "wdm.h"

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

LARGE_INTEGER Relative100ns(LONGLONG units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

class RealClockTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::UseRealClock(); }
  void TearDown() override { kernel::UseVirtualClock(); }
};

// Nothing refreshes the count while the process only sleeps or makes port accesses; reading it,
// a wait or a query brings it up to date first.
TEST_F(RealClockTest, TickCountIsCurrentWheneverTheMachineActs) {
  PUCHAR unclaimed = reinterpret_cast<PUCHAR>(0x3F0);
  std::this_thread::sleep_for(milliseconds(35));
  EXPECT_EQ(READ_PORT_UCHAR(unclaimed), 0xFF);
  EXPECT_LT(KeTickCount.LowPart.LoadAsWritten(), 3u);  // a port access reads no clock
  EXPECT_GE(KeTickCount.LowPart.load(), 3u);
  std::this_thread::sleep_for(milliseconds(20));
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_GE(KeTickCount.LowPart.load(), 5u);
  std::this_thread::sleep_for(milliseconds(20));
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_GE(ticks.LowPart, 7u);
  EXPECT_EQ(KeTickCount.LowPart.load(), ticks.LowPart);
}

TEST_F(RealClockTest, TickCountNeverGoesBackWithManyRefreshers) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> refreshers;
  for (int i = 0; i < 4; ++i) {
    refreshers.emplace_back([&] {
      while (!stop.load()) kernel::ClockRefreshTicks();
    });
  }
  ULONG last = 0;
  bool backwards = false;
  for (const auto until = Steady::now() + milliseconds(60); Steady::now() < until;) {
    const ULONG now = KeTickCount.LowPart.load();
    backwards |= now < last;
    last = now;
  }
  stop.store(true);
  for (std::thread &t : refreshers) t.join();
  EXPECT_FALSE(backwards);
  kernel::ClockRefreshTicks();
  EXPECT_GE(KeTickCount.LowPart.load(), std::max<ULONG>(last, 6));  // 60 ms have passed at least
}

// The driver's 1 us polling pause and other short waits: never shorter than asked.
TEST_F(RealClockTest, ShortWaitsAndStallsLastAtLeastTheirTime) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER oneUs = Relative100ns(10);
  const uint64_t start = kernel::ClockNowUs();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &oneUs), STATUS_TIMEOUT);
  EXPECT_GE(kernel::ClockNowUs() - start, 1000u);
  for (ULONG us : {1u, 150u, 250u, 3000u}) {
    const uint64_t before = kernel::ClockNowUs();
    KeStallExecutionProcessor(us);
    EXPECT_GE(kernel::ClockNowUs() - before, us);
    LARGE_INTEGER wait = Relative100ns(LONGLONG{us} * 10);
    const uint64_t waited = kernel::ClockNowUs();
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
    EXPECT_GE(kernel::ClockNowUs() - waited, us);
  }
}

struct WakeCase {
  EVENT_TYPE type;
  int woken;  // of two waiters, by one set
};

TEST_F(RealClockTest, OneSetWakesTheWaitersOfThatEventOnly) {
  for (const WakeCase c : {WakeCase{NotificationEvent, 2}, WakeCase{SynchronizationEvent, 1}}) {
    SCOPED_TRACE(c.type);
    KEVENT target, other;
    KeInitializeEvent(&target, c.type, FALSE);
    KeInitializeEvent(&other, c.type, FALSE);
    std::atomic<int> woken{0}, otherWoken{0}, timedOut{0};
    // Timeouts far beyond the test: a waiter ends only when an event is set for it.
    auto waiter = [&](KEVENT *event, std::atomic<int> *count) {
      LARGE_INTEGER timeout = Relative100ns(600LL * 10000000);
      if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
        ++*count;
      else
        ++timedOut;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(waiter, &target, &woken);
    threads.emplace_back(waiter, &target, &woken);
    threads.emplace_back(waiter, &other, &otherWoken);
    std::this_thread::sleep_for(milliseconds(50));
    KeSetEvent(&target, IO_NO_INCREMENT, FALSE);
    for (const auto until = Steady::now() + std::chrono::seconds(10);
         woken.load() < c.woken && Steady::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(50));  // room for a wrong extra wake to show
    EXPECT_EQ(woken.load(), c.woken);
    EXPECT_EQ(otherWoken.load(), 0);
    // Release whoever still waits.
    if (c.woken < 2) KeSetEvent(&target, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(otherWoken.load(), 1);
    EXPECT_EQ(timedOut.load(), 0);
  }
}

TEST_F(RealClockTest, WaitWithoutTimeoutEndsOnTheSet) {
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(KeReadStateEvent(&e), 0);  // taken by the wait
}

// Records the clock as the device sees it during each access.
class Stamper : public kernel::PortDevice {
 public:
  UCHAR ReadPort(ULONG) override {
    seen = kernel::ClockNowUs();
    return 0;
  }
  void WritePort(ULONG, UCHAR) override { seen = kernel::ClockNowUs(); }
  uint64_t seen = 0;
};

// A port access may reuse a very recent reading of the host clock; it must never hand out a time
// ahead of the clock, behind the thread's earlier readings, or from before a pause.
TEST_F(RealClockTest, PortAccessTimeFollowsTheClock) {
  constexpr ULONG kBase = 0x3E0;
  auto run = [&](Stamper &device, ULONG base) {
    PUCHAR p = reinterpret_cast<PUCHAR>(base);
    uint64_t last = 0;
    // Long enough for any reuse to be switched on partway through.
    for (const auto until = Steady::now() + milliseconds(60); Steady::now() < until;) {
      for (int i = 0; i < 200; ++i) {
        const uint64_t before = kernel::ClockNowUs();
        if (i % 2) {
          WRITE_PORT_UCHAR(p, 0);
        } else {
          (void)READ_PORT_UCHAR(p);
        }
        const uint64_t after = kernel::ClockNowUs();
        ASSERT_LE(before, device.seen);
        ASSERT_LE(device.seen, after);
        ASSERT_LE(last, device.seen);
        last = device.seen;
      }
      for (int i = 0; i < 200; ++i) {  // back to back, nothing else reads the clock
        (void)READ_PORT_UCHAR(p);
        ASSERT_LE(last, device.seen);
        last = device.seen;
      }
      // After a pause the access sees the time after it, however close the accesses before were.
      const uint64_t beforePause = device.seen;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      (void)READ_PORT_UCHAR(p);
      ASSERT_GE(device.seen, beforePause + 300);
      last = device.seen;
    }
  };
  Stamper mine, other;
  ASSERT_TRUE(kernel::RegisterPortDevice(kBase, 1, &mine));
  ASSERT_TRUE(kernel::RegisterPortDevice(kBase + 1, 1, &other));
  std::thread second([&] { run(other, kBase + 1); });
  run(mine, kBase);
  second.join();
  kernel::UnregisterPortDevice(&mine);
  kernel::UnregisterPortDevice(&other);
}

}  // namespace
