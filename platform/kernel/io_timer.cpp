// The device I/O timer. One system-wide tick per second of the clock calls every started device
// timer at DISPATCH_LEVEL: on the timer thread with the real clock, on the thread that moved the
// virtual clock past a whole second otherwise. Starting and stopping a timer never moves the
// tick, so frequent stop/start pairs cannot keep a device from being polled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "clock.h"
#include "kernel_internal.h"

// A device's timer as the I/O manager keeps it; DeviceObject->Timer points at it from
// IoInitializeTimer until the device is deleted, so a driver can tell whether it set one up.
// A driver starts and stops it on every request, so both are atomic stores without the list's
// lock: a tick marks the timer running, then looks whether it is started; a stop clears started,
// then looks whether it runs (all sequentially consistent). Either the tick sees the stop and
// skips the call, or the stop sees the call and waits for it under the lock.
struct _IO_TIMER {
  _IO_TIMER(PDEVICE_OBJECT d, PIO_TIMER_ROUTINE r, PVOID c) : device(d), routine(r), context(c) {}
  PDEVICE_OBJECT device;
  PIO_TIMER_ROUTINE routine;
  PVOID context;
  std::atomic<bool> started{false};
  std::atomic<bool> running{false};  // from a tick's look at `started` until its call returned
  std::thread::id runningOn;         // under the lock; default id when not running
};

namespace kernel {
namespace {

constexpr uint64_t kUsPerSecond = 1000000;

using Timer = _IO_TIMER;

struct Timers {
  std::mutex lock;
  std::condition_variable idle;
  std::list<Timer> list;
  std::atomic<uint64_t> pendingTicks{0};
  std::mutex runner;  // held by the one thread running ticks

  // The tick thread and the clock observer, from the first timer set up until StopTicking.
  std::mutex tickerLife;  // held through a whole start or stop
  std::mutex tickerLock;  // guards tickerStopping
  std::condition_variable tickerWake;
  std::thread ticker;
  bool tickerStopping = false;
  int observer = 0;  // 0: not following the clock
};

Timers &T() { return Record<Timers>(); }

Timer *Find(PDEVICE_OBJECT device) {
  for (Timer &t : T().list) {
    if (t.device == device) return &t;
  }
  return nullptr;
}

void TickOnce() {
  std::vector<PDEVICE_OBJECT> due;
  {
    std::lock_guard<std::mutex> guard(T().lock);
    for (const Timer &t : T().list) {
      if (t.started.load()) due.push_back(t.device);
    }
  }
  for (PDEVICE_OBJECT device : due) {
    PIO_TIMER_ROUTINE routine;
    PVOID context;
    {
      std::lock_guard<std::mutex> guard(T().lock);
      Timer *t = Find(device);
      if (t == nullptr) continue;
      t->running.store(true);
      if (!t->started.load()) {
        t->running.store(false);
        continue;
      }
      t->runningOn = std::this_thread::get_id();
      routine = t->routine;
      context = t->context;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
      ScopedContext scope(device->DriverObject, device);
      routine(device, context);
    }
    CheckIrqlRestored(DISPATCH_LEVEL, "an I/O timer routine");
    SetIrql(old);  // ticks that came due meanwhile are run by the loop above, not from here
    {
      std::lock_guard<std::mutex> guard(T().lock);
      if (Timer *t = Find(device)) {
        t->runningOn = std::thread::id();
        t->running.store(false);
      }
    }
    T().idle.notify_all();
  }
}

// Runs pending ticks unless another thread already does, or this one is at DISPATCH_LEVEL (the
// ticks then wait until it lowers its IRQL, as a DPC would).
thread_local bool isRunner = false;

void RunTicks() {
  if (isRunner || KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
  while (T().pendingTicks.load() > 0) {
    std::unique_lock<std::mutex> runner(T().runner, std::try_to_lock);
    if (!runner.owns_lock()) return;
    isRunner = true;
    uint64_t pending = T().pendingTicks.load();
    while (pending > 0) {
      if (T().pendingTicks.compare_exchange_weak(pending, pending - 1)) {
        TickOnce();
        pending = T().pendingTicks.load();
      }
    }
    isRunner = false;
  }
}

void OnClock(uint64_t fromUs, uint64_t toUs) {
  const uint64_t ticks = toUs / kUsPerSecond - fromUs / kUsPerSecond;
  if (ticks == 0 || toUs < fromUs) return;
  T().pendingTicks.fetch_add(ticks);
  RunTicks();
}

void RealTickThread() {
  EnterSystemThread();
  uint64_t lastSecond = ClockNowUs() / kUsPerSecond;
  for (;;) {
    const uint64_t now = ClockNowUs();
    const uint64_t next = (now / kUsPerSecond + 1) * kUsPerSecond;
    {
      std::unique_lock<std::mutex> guard(T().tickerLock);
      T().tickerWake.wait_for(guard, std::chrono::microseconds(ClockIsVirtual() ? 1000 : next - now),
                              [] { return T().tickerStopping; });
      if (T().tickerStopping) return;
    }
    if (ClockIsVirtual()) {
      lastSecond = ClockNowUs() / kUsPerSecond;
      continue;
    }
    const uint64_t second = ClockNowUs() / kUsPerSecond;
    if (second != lastSecond) {  // at most one tick: a late thread does not fire a burst
      lastSecond = second;
      T().pendingTicks.fetch_add(1);
      RunTicks();
    }
  }
}

void StartTicking() {
  std::lock_guard<std::mutex> guard(T().tickerLife);
  if (T().ticker.joinable()) return;
  T().observer = AddClockObserver(OnClock);
  T().ticker = std::thread(RealTickThread);
}

}  // namespace

size_t TickThreadCount() {
  std::lock_guard<std::mutex> guard(T().tickerLife);
  return T().ticker.joinable() ? 1 : 0;
}

void StopTicking() {
  std::lock_guard<std::mutex> life(T().tickerLife);
  if (!T().ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(T().tickerLock);
    T().tickerStopping = true;
  }
  T().tickerWake.notify_all();
  T().ticker.join();
  RemoveClockObserver(T().observer);
  T().observer = 0;
  std::lock_guard<std::mutex> guard(T().tickerLock);
  T().tickerStopping = false;
}

void RunDeferredTicks() { RunTicks(); }

void RemoveTimer(PDEVICE_OBJECT device) {
  std::unique_lock<std::mutex> guard(T().lock);
  Timer *t = Find(device);
  if (t == nullptr) return;
  t->started.store(false);
  const std::thread::id me = std::this_thread::get_id();
  T().idle.wait(guard, [&] {
    Timer *u = Find(device);
    return u == nullptr || u->runningOn == std::thread::id() || u->runningOn == me;
  });
  __atomic_store_n(&device->Timer, nullptr, __ATOMIC_RELEASE);
  T().list.remove_if([device](const Timer &u) { return u.device == device; });
}

}  // namespace kernel

NTSTATUS IoInitializeTimer(PDEVICE_OBJECT DeviceObject, PIO_TIMER_ROUTINE TimerRoutine, PVOID Context) {
  kernel::StartTicking();
  std::lock_guard<std::mutex> guard(kernel::T().lock);
  if (kernel::Timer *t = kernel::Find(DeviceObject)) {
    t->routine = TimerRoutine;
    t->context = Context;
    return STATUS_SUCCESS;
  }
  kernel::T().list.emplace_back(DeviceObject, TimerRoutine, Context);
  // List elements never move; a driver's start or stop finds its timer through this.
  __atomic_store_n(&DeviceObject->Timer, &kernel::T().list.back(), __ATOMIC_RELEASE);
  return STATUS_SUCCESS;
}

VOID IoStartTimer(PDEVICE_OBJECT DeviceObject) {
  if (kernel::Timer *t = __atomic_load_n(&DeviceObject->Timer, __ATOMIC_ACQUIRE)) t->started.store(true);
}

VOID IoStopTimer(PDEVICE_OBJECT DeviceObject) {
  kernel::Timer *t = __atomic_load_n(&DeviceObject->Timer, __ATOMIC_ACQUIRE);
  if (t == nullptr) return;
  t->started.store(false);
  // From another thread at PASSIVE_LEVEL a call in progress is waited for, so that what the
  // routine works on may be freed once this returns. (At raised IRQL, or on the thread that
  // runs the routine, waiting could never end.)
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL || !t->running.load()) return;
  std::unique_lock<std::mutex> guard(kernel::T().lock);
  const std::thread::id me = std::this_thread::get_id();
  kernel::T().idle.wait(guard, [&] {
    kernel::Timer *u = kernel::Find(DeviceObject);
    return u == nullptr || u->runningOn == std::thread::id() || u->runningOn == me;
  });
}
