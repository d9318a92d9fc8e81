// Events and waits. One dispatcher lock guards every signal state, as on the real system; a
// timed wait on the virtual clock moves the clock by its timeout instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "clock.h"
#include "kernel_internal.h"

namespace {

constexpr ULONG kEventMagic = 0x45564E54;  // "EVNT"
constexpr LONGLONG kSystemTimeBase = 133000000000000000LL;  // a fixed wall time at clock zero

struct Dispatcher {
  std::mutex lock;
  std::condition_variable changed;
};

Dispatcher &D() {
  static Dispatcher *d = new Dispatcher;
  return *d;
}

bool CheckEvent(PRKEVENT event, const char *routine) {
  if (event == nullptr || event->Header.Initialized != kEventMagic) {
    kernel::Violate("EVENT_NOT_INITIALIZED", std::string(routine) + " on an event that KeInitializeEvent never set up");
    return false;
  }
  return true;
}

// Takes the signal if there is one; a synchronization event is consumed. Caller holds the lock.
bool TryAcquire(PRKEVENT event) {
  if (event->Header.SignalState == 0) return false;
  if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
  return true;
}

LONGLONG NowSystemTime() { return kSystemTimeBase + static_cast<LONGLONG>(kernel::ClockNowUs()) * 10; }

}  // namespace

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> guard(D().lock);
  Event->Header.Type = static_cast<UCHAR>(Type);
  Event->Header.SignalState = State ? 1 : 0;
  Event->Header.Initialized = kEventMagic;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckEvent(Event, "KeSetEvent")) return 0;
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(D().lock);
    previous = Event->Header.SignalState;
    __atomic_store_n(&Event->Header.SignalState, 1, __ATOMIC_RELEASE);
  }
  D().changed.notify_all();
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeClearEvent")) return;
  std::lock_guard<std::mutex> guard(D().lock);
  Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeResetEvent")) return 0;
  std::lock_guard<std::mutex> guard(D().lock);
  const LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeReadStateEvent")) return 0;
  std::lock_guard<std::mutex> guard(D().lock);
  return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  UNREFERENCED_PARAMETER(WaitReason);
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  PRKEVENT event = static_cast<PRKEVENT>(Object);
  const bool test = Timeout != nullptr && Timeout->QuadPart == 0;
  if (!test && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    kernel::Violate("WAIT_AT_RAISED_IRQL", "KeWaitForSingleObject with a timeout other than zero at IRQL " +
                                               std::to_string(KeGetCurrentIrql()));
  }
  if (!CheckEvent(event, "KeWaitForSingleObject")) return STATUS_SUCCESS;

  // The driver's polling pause: a short relative wait on an event nobody sets, on the virtual
  // clock. Skip the first look under the lock; the look after the time has passed decides.
  if (Timeout != nullptr && Timeout->QuadPart < 0 && kernel::ClockIsVirtual() &&
      __atomic_load_n(&event->Header.SignalState, __ATOMIC_ACQUIRE) == 0) {
    kernel::ClockAdvanceUs(static_cast<uint64_t>((-Timeout->QuadPart + 9) / 10));
    std::lock_guard<std::mutex> guard(D().lock);
    return TryAcquire(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }

  std::unique_lock<std::mutex> guard(D().lock);
  if (TryAcquire(event)) return STATUS_SUCCESS;
  if (test) return STATUS_TIMEOUT;

  if (Timeout == nullptr) {
    D().changed.wait(guard, [&] { return TryAcquire(event); });
    return STATUS_SUCCESS;
  }

  LONGLONG relative = Timeout->QuadPart < 0 ? -Timeout->QuadPart : Timeout->QuadPart - NowSystemTime();
  if (relative <= 0) return STATUS_TIMEOUT;
  const uint64_t us = static_cast<uint64_t>((relative + 9) / 10);

  if (kernel::ClockIsVirtual()) {
    // The whole timeout passes at once; whatever the passing time sets (the I/O timer, say)
    // still counts for this wait.
    guard.unlock();
    kernel::ClockAdvanceUs(us);
    guard.lock();
    return TryAcquire(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  return D().changed.wait_until(guard, deadline, [&] { return TryAcquire(event); }) ? STATUS_SUCCESS
                                                                                 : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    kernel::Violate("WAIT_AT_RAISED_IRQL", "KeDelayExecutionThread at IRQL " + std::to_string(KeGetCurrentIrql()));
  }
  LONGLONG relative = Interval->QuadPart < 0 ? -Interval->QuadPart : Interval->QuadPart - NowSystemTime();
  if (relative > 0) kernel::ClockSpendUs(static_cast<uint64_t>((relative + 9) / 10));
  return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) { kernel::ClockSpendUs(MicroSeconds); }

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = NowSystemTime(); }
