// Events and waits. One dispatcher lock guards every signal state, as on the real system; a
// timed wait on the virtual clock moves the clock by its timeout instead of sleeping. On the real
// clock a waiter sleeps on its own event's signal state (a futex), so setting one event wakes
// only the threads waiting for it, and the last stretch before a deadline is spun so that a
// timeout ends when it should rather than when the host's timer gets round to it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <string>

#include "clock.h"
#include "kernel_internal.h"

namespace {

constexpr ULONG kEventMagic = 0x45564E54;                   // "EVNT"
constexpr LONGLONG kSystemTimeBase = 133000000000000000LL;  // a fixed wall time at clock zero

std::mutex &DispatcherLock() {
  static std::mutex lock;
  return lock;
}

bool CheckEvent(PRKEVENT event, const char *routine) {
  if (event == nullptr || event->Header.Initialized != kEventMagic) {
    kernel::Violate("EVENT_NOT_INITIALIZED", std::string(routine) + " on an event that KeInitializeEvent never set up");
    return false;
  }
  return true;
}

LONG LoadSignal(PRKEVENT event) { return __atomic_load_n(&event->Header.SignalState, __ATOMIC_ACQUIRE); }
void StoreSignal(PRKEVENT event, LONG value) { __atomic_store_n(&event->Header.SignalState, value, __ATOMIC_RELEASE); }

// Takes the signal if there is one; a synchronization event is consumed. Caller holds the lock.
bool TryAcquire(PRKEVENT event) {
  if (LoadSignal(event) == 0) return false;
  if (event->Header.Type == SynchronizationEvent) StoreSignal(event, 0);
  return true;
}

bool TryAcquireLocked(PRKEVENT event) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return TryAcquire(event);
}

// Sleeps while the event's signal state is 0, for at most `us` microseconds (forever: 0).
// Returns at once if the state is already set, and may return early.
void SleepOnSignal(PRKEVENT event, uint64_t us) {
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (LoadSignal(event) != 0) return;
    ++event->Header.Waiters;
  }
  timespec relative{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  syscall(SYS_futex, &event->Header.SignalState, FUTEX_WAIT_PRIVATE, 0, us == 0 ? nullptr : &relative, nullptr, 0);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  --event->Header.Waiters;
}

LONGLONG NowSystemTime() { return kSystemTimeBase + static_cast<LONGLONG>(kernel::ClockNowUs()) * 10; }

NTSTATUS WaitForEvent(PRKEVENT event, PLARGE_INTEGER Timeout) {
  const bool test = Timeout != nullptr && Timeout->QuadPart == 0;

  // The driver's polling pause: a short relative wait on an event nobody sets, on the virtual
  // clock. Skip the first look under the lock; the look after the time has passed decides.
  if (Timeout != nullptr && Timeout->QuadPart < 0 && kernel::ClockIsVirtual() && LoadSignal(event) == 0) {
    kernel::ClockAdvanceUs(static_cast<uint64_t>((-Timeout->QuadPart + 9) / 10));
    return TryAcquireLocked(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }

  if (TryAcquireLocked(event)) return STATUS_SUCCESS;
  if (test) return STATUS_TIMEOUT;

  if (Timeout == nullptr) {
    while (!TryAcquireLocked(event)) SleepOnSignal(event, 0);
    return STATUS_SUCCESS;
  }

  LONGLONG relative = Timeout->QuadPart < 0 ? -Timeout->QuadPart : Timeout->QuadPart - NowSystemTime();
  if (relative <= 0) return STATUS_TIMEOUT;
  const uint64_t us = static_cast<uint64_t>((relative + 9) / 10);

  if (kernel::ClockIsVirtual()) {
    // The whole timeout passes at once; whatever the passing time sets (the I/O timer, say)
    // still counts for this wait.
    kernel::ClockAdvanceUs(us);
    return TryAcquireLocked(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  // A look without the lock while spinning; the signal is taken under it.
  const bool acquired = kernel::ClockWaitUntilUs(
      kernel::ClockNowUs() + us, [&] { return LoadSignal(event) != 0 && TryAcquireLocked(event); },
      [&](uint64_t nap) { SleepOnSignal(event, nap); });
  return acquired ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  Event->Header.Type = static_cast<UCHAR>(Type);
  StoreSignal(Event, State ? 1 : 0);
  Event->Header.Initialized = kEventMagic;
  Event->Header.Waiters = 0;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckEvent(Event, "KeSetEvent")) return 0;
  LONG previous;
  bool sleepers;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    previous = LoadSignal(Event);
    StoreSignal(Event, 1);
    sleepers = Event->Header.Waiters > 0;
  }
  // Every sleeper looks; one of them takes a synchronization event, the others sleep again.
  if (sleepers) syscall(SYS_futex, &Event->Header.SignalState, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeClearEvent")) return;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  StoreSignal(Event, 0);
}

LONG KeResetEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeResetEvent")) return 0;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  const LONG previous = LoadSignal(Event);
  StoreSignal(Event, 0);
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeReadStateEvent")) return 0;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return LoadSignal(Event);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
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
  const NTSTATUS status = WaitForEvent(event, Timeout);
  kernel::ClockRefreshTicks();  // the waiter reads the clock next
  return status;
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
