// Executive: spin locks and per-thread IRQL, events with several waiters, interlocked operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"
#include "kernel_control.h"
#include "wdm.h"

namespace {

TEST(SpinLock, ExcludesOtherThreadsAndRaisesOnlyTheHoldersIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // deliberately not atomic: the lock alone protects it
  std::atomic<int> wrongIrql{0};
  std::mutex doneLock;
  std::condition_variable doneSignal;
  int done = 0;
  std::vector<std::thread> threads;
  // Four threads doing 5000 increments each must sum to 20000. Any lost update shows the lock let
  // two threads in at once.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // While the lock is held, the caller's saved IRQL must be passive and its current one
        // dispatch; after release it must be passive again.
        if (old != PASSIVE_LEVEL || KeGetCurrentIrql() != DISPATCH_LEVEL) wrongIrql++;
        ++counter;
        KeReleaseSpinLock(&lock, old);
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) wrongIrql++;
      }
      std::lock_guard<std::mutex> guard(doneLock);
      ++done;
      // Only the test's own thread waits, so notify_one is enough.
      doneSignal.notify_one();
    });
  }
  {
    // A release that does not give the lock back leaves the others spinning for ever; they can
    // be neither joined nor left behind, so the process ends here, naming the fault.
    std::unique_lock<std::mutex> guard(doneLock);
    if (!doneSignal.wait_for(guard, std::chrono::seconds(60), [&] { return done == 4; })) {
      std::fprintf(stderr, "SpinLock: %d of 4 threads still spin after 60 s: a release did not free the lock\n",
                   4 - done);
      std::fflush(stderr);
      std::abort();
    }
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(wrongIrql.load(), 0);
  // A released lock reads 0, as KeInitializeSpinLock left it.
  EXPECT_EQ(lock, 0u);
}

TEST(SpinLock, AtDpcLevelFormsLeaveTheIrqlAlone) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  // KfAcquireSpinLock raises to dispatch and returns the old IRQL. The AtDpcLevel forms expect
  // dispatch already and neither raise nor lower, so only the last release brings this thread back
  // to passive.
  KIRQL old = KfAcquireSpinLock(&a);
  KeAcquireSpinLockAtDpcLevel(&b);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLockFromDpcLevel(&b);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KfReleaseSpinLock(&a, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, IsTrackedPerThread) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KIRQL other = 99;
  // A new thread starts at passive even though this one sits at dispatch.
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // The IRQL is lowered again so later tests on this thread start at passive.
  KeLowerIrql(old);
}

TEST(Events, NotificationWakesEveryWaiterSynchronizationWakesOne) {
  kernel::UseVirtualClock(0);
  KEVENT notification, synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
      woken++;
    });
  }
  // One set releases all three waiters.
  KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(KeReadStateEvent(&notification), 1);  // stays set

  std::atomic<int> passed{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&] {
      KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr);
      passed++;
    });
  }
  KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
  while (passed.load() < 1) std::this_thread::yield();
  // The pause gives the second racer time to slip through if one set wrongly woke two.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passed.load(), 1);  // one set lets one waiter through, and the event is clear again
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
  // The second set lets the remaining racer through, so both threads can be joined.
  KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
  for (auto &t : racers) t.join();
  EXPECT_EQ(passed.load(), 2);
}

TEST(Events, SetAndResetReportThePreviousState) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  // Each call reports the state before it: the event starts signalled, so set and the first reset
  // return 1, then the second reset and the next set return 0.
  EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&e), 1);
  EXPECT_EQ(KeResetEvent(&e), 0);
  EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
  KeClearEvent(&e);
  EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST(Interlocked, OperationsReturnWhatTheirNamesPromise) {
  volatile LONG v = 5;
  // Traced: 5 becomes 7 (returning 5), then 8, then 7, and adding 3 returns 7 and leaves 10.
  // Compare-exchange takes target, new value, comparand and returns the old value: 9 fails against
  // 10, while 10 matches and stores 1.
  EXPECT_EQ(InterlockedExchange(&v, 7), 5);
  EXPECT_EQ(InterlockedIncrement(&v), 8);
  EXPECT_EQ(InterlockedDecrement(&v), 7);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 7);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 10);  // no match: unchanged
  EXPECT_EQ(v, 10);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 10), 10);
  EXPECT_EQ(v, 1);
  int a = 0, b = 0;
  PVOID volatile p = &a;
  // p moves from &a to &b, and the comparison against &b matches, so null is stored and &b
  // returned.
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &b);
  EXPECT_EQ(p, nullptr);
}

TEST(Settings, WdmVersionIsComparedAsMajorThenMinor) {
  kernel::SetWdmVersion(1, 0x10);
  // Availability needs the same major and a minor no higher than the set one: 1.0x05 and 1.0x10
  // pass, 1.0x20 and 2.0x00 do not.
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x05));
  EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x20));
  EXPECT_FALSE(IoIsWdmVersionAvailable(2, 0x00));
  kernel::SetWdmVersion(1, 0x00);  // an older system: the legacy path
  EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x10));
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x00));
  // This restores 1.0x10 so later tests do not run against the legacy setting.
  kernel::SetWdmVersion(1, 0x10);
}

}  // namespace
