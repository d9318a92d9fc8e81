// Timed waits and the device I/O timer on the virtual clock (and briefly on the real one).
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace {

LARGE_INTEGER Relative100ns(LONGLONG units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

class Waits : public KernelTest {};

TEST_F(Waits, TimedWaitOnTheVirtualClockMovesTimeByItsTimeout) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER oneMicrosecond = Relative100ns(10);
  LARGE_INTEGER twoSeconds = Relative100ns(20000000);
  const uint64_t start = kernel::ClockNowUs();
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &oneMicrosecond), STATUS_TIMEOUT);
  EXPECT_EQ(kernel::ClockNowUs() - start, 1u);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &twoSeconds), STATUS_TIMEOUT);
  EXPECT_EQ(kernel::ClockNowUs() - start, 2000001u);
  // A signalled event ends the wait at once: no time passes.
  KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &twoSeconds), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ClockNowUs() - start, 2000001u);
}

TEST_F(Waits, ZeroTimeoutOnlyTestsAndSynchronizationEventsAreConsumed) {
  KEVENT sync, notify;
  KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
  KeInitializeEvent(&notify, NotificationEvent, TRUE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  const uint64_t start = kernel::ClockNowUs();
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ClockNowUs(), start);
  // A zero-timeout test is allowed at DISPATCH_LEVEL.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeLowerIrql(old);
}

TEST_F(Waits, AbsoluteTimeoutsCountFromTheSystemTime) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER deadline;
  deadline.QuadPart = now.QuadPart + 5000;  // 500 us from now
  const uint64_t start = kernel::ClockNowUs();
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
  EXPECT_EQ(kernel::ClockNowUs() - start, 500u);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);  // past
  EXPECT_EQ(kernel::ClockNowUs() - start, 500u);
}

TEST_F(Waits, NoTimeoutWaitsForAnotherThreadWithoutMovingTheClock) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(kernel::ClockNowUs(), 0u);
}

TEST_F(Waits, DelaysAndStallsSpendVirtualTime) {
  LARGE_INTEGER hundredUs = Relative100ns(1000);
  const uint64_t start = kernel::ClockNowUs();
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &hundredUs), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ClockNowUs() - start, 100u);
  KeStallExecutionProcessor(50);
  EXPECT_EQ(kernel::ClockNowUs() - start, 150u);
  LARGE_INTEGER before, after;
  KeQuerySystemTime(&before);
  kernel::ClockAdvanceUs(7);
  KeQuerySystemTime(&after);
  EXPECT_EQ(after.QuadPart - before.QuadPart, 70);
}

TEST_F(Waits, RealClockWaitsReallyPass) {
  kernel::UseRealClock();
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER twentyMs = Relative100ns(200000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &twentyMs), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  kernel::UseVirtualClock(0);
}

class IoTimer : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    kernel::ClockAdvanceUs(300000);  // t = 0.3 s: the device starts off the whole second
    Populate(0);                     // the test driver starts its timer at start
    td::Seen().timerCalls = 0;
  }
  int Calls() { return td::Seen().timerCalls.load(); }
};

TEST_F(IoTimer, FiresOnEveryWholeSecondAtDispatchLevel) {
  kernel::ClockAdvanceUs(699999);  // t = 0.999999
  EXPECT_EQ(Calls(), 0);
  kernel::ClockAdvanceUs(1);  // t = 1.0
  EXPECT_EQ(Calls(), 1);
  kernel::ClockAdvanceUs(3000000);  // three seconds at once: three ticks
  EXPECT_EQ(Calls(), 4);
  EXPECT_EQ(td::Seen().timerWrongIrql.load(), 0);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IoTimer, StoppingAndStartingKeepsThePhase) {
  PDEVICE_OBJECT device = kernel::SlotTopDevice(0);
  kernel::ClockAdvanceUs(700000);  // t = 1.0: first tick
  ASSERT_EQ(Calls(), 1);
  // A request every 0.4 s stops and restarts the timer; the tick at each whole second stays.
  for (int i = 0; i < 10; ++i) {
    IoStopTimer(device);
    kernel::ClockAdvanceUs(100000);
    IoStartTimer(device);
    kernel::ClockAdvanceUs(300000);
  }
  // t = 5.0: the ticks at 2, 3, 4 and 5 s each found the timer running. Had each start begun a
  // new second of its own, no 0.3 s running window would ever have reached a tick.
  EXPECT_EQ(Calls(), 5);
  IoStopTimer(device);
  kernel::ClockAdvanceUs(5000000);
  EXPECT_EQ(Calls(), 5);
}

TEST_F(IoTimer, TickCrossedAtDispatchLevelWaitsUntilTheIrqlDrops) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  kernel::ClockAdvanceUs(800000);  // crosses t = 1.0 while this thread holds a spin lock
  EXPECT_EQ(Calls(), 0);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(Calls(), 1);
}

TEST_F(IoTimer, TimedWaitSeesAnEventSetByTheTimerWhileItsTimePasses) {
  static KEVENT fired;
  KeInitializeEvent(&fired, NotificationEvent, FALSE);
  PDEVICE_OBJECT device = kernel::SlotTopDevice(0);
  IoInitializeTimer(
      device, [](PDEVICE_OBJECT, PVOID) { KeSetEvent(&fired, IO_NO_INCREMENT, FALSE); }, nullptr);
  LARGE_INTEGER twoSeconds = Relative100ns(20000000);
  EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, &twoSeconds), STATUS_SUCCESS);
  IoInitializeTimer(device, td::TimerRoutine, td::ExtensionOf(0));
}

TEST_F(IoTimer, UnsetTimerStartAndStopDoNothing) {
  PDEVICE_OBJECT lone;
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lone), STATUS_SUCCESS);
  IoStartTimer(lone);
  IoStopTimer(lone);
  kernel::ClockAdvanceUs(2000000);
  EXPECT_EQ(Calls(), 2);  // only the slot's device
  IoDeleteDevice(lone);
}

// Timers run one after the other within a tick: one stopped by an earlier device's routine in
// that same tick is not called any more.
TEST_F(IoTimer, TimerStoppedByAnotherDevicesRoutineInTheSameTickDoesNotFire) {
  static PDEVICE_OBJECT victim;
  static std::atomic<int> victimCalls;
  victimCalls = 0;
  PDEVICE_OBJECT stopper;
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stopper), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &victim), STATUS_SUCCESS);
  ASSERT_EQ(IoInitializeTimer(
                stopper, [](PDEVICE_OBJECT, PVOID) { IoStopTimer(victim); }, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(IoInitializeTimer(
                victim, [](PDEVICE_OBJECT, PVOID) { victimCalls++; }, nullptr),
            STATUS_SUCCESS);
  IoStartTimer(stopper);
  IoStartTimer(victim);
  kernel::ClockAdvanceUs(700000);  // t = 1.0
  EXPECT_EQ(Calls(), 1);           // the slot's own timer still ran
  EXPECT_EQ(victimCalls.load(), 0);
  IoStopTimer(stopper);
  IoStartTimer(victim);
  kernel::ClockAdvanceUs(1000000);
  EXPECT_EQ(victimCalls.load(), 1);
  IoDeleteDevice(victim);
  IoDeleteDevice(stopper);
}

TEST_F(IoTimer, DeviceObjectShowsWhetherItsTimerWasSetUp) {
  PDEVICE_OBJECT lone;
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lone), STATUS_SUCCESS);
  EXPECT_EQ(lone->Timer, nullptr);
  std::atomic<int> first{0}, second{0};
  auto count = [](PDEVICE_OBJECT, PVOID context) { static_cast<std::atomic<int> *>(context)->fetch_add(1); };
  ASSERT_EQ(IoInitializeTimer(lone, count, &first), STATUS_SUCCESS);
  struct _IO_TIMER *timer = lone->Timer;
  EXPECT_NE(timer, nullptr);
  // Setting it up again (a restart) keeps the one timer and takes the new context.
  ASSERT_EQ(IoInitializeTimer(lone, count, &second), STATUS_SUCCESS);
  EXPECT_EQ(lone->Timer, timer);
  IoStartTimer(lone);
  kernel::ClockAdvanceUs(1000000);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  IoDeleteDevice(lone);  // takes the timer with it: no further calls
  kernel::ClockAdvanceUs(2000000);
  EXPECT_EQ(second.load(), 1);
}

TEST_F(IoTimer, RealClockTicksFromTheTimerThread) {
  kernel::UseRealClock();
  const auto start = std::chrono::steady_clock::now();
  while (Calls() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(Calls(), 1);
  EXPECT_EQ(td::Seen().timerWrongIrql.load(), 0);
  kernel::UseVirtualClock(0);
}

}  // namespace
