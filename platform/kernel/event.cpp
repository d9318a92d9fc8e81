// Events and waits. A signal state is one atomic word: setting, clearing and reading an event
// are single atomic operations, and a synchronization event is consumed by one, so two waiters
// can never both take one signal. A timed wait on the virtual clock moves the clock by
// its timeout instead of sleeping. On the real clock a waiter sleeps on its own event's signal
// state (a futex), so setting one event wakes only the threads waiting for it, and the last
// stretch before a deadline is spun so that a timeout ends when it should rather than when the
// host's timer gets round to it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "clock.h"
#include "kernel_internal.h"

namespace {

constexpr ULONG kEventMagic = 0x45564E54;                   // "EVNT"
constexpr LONGLONG kSystemTimeBase = 133000000000000000LL;  // a fixed wall time at clock zero

bool CheckEvent(PRKEVENT event, const char *routine) {
  if (event == nullptr || __atomic_load_n(&event->Header.Initialized, __ATOMIC_ACQUIRE) != kEventMagic) {
    kernel::Violate("EVENT_NOT_INITIALIZED", std::string(routine) + " on an event that KeInitializeEvent never set up");
    return false;
  }
  return true;
}

// The signal state word: bit 0 is the signal, the rest counts the threads asleep on the word.
// One word, so that a setter learns whether anyone sleeps from the very operation that sets the
// signal: once the signal is visible a waiter may return and its event go out of scope, and the
// setter touches the event's memory no more (the wake names only its address).
constexpr LONG kSignal = 1;
constexpr LONG kSleeper = 2;

LONG LoadSignal(PRKEVENT event) { return __atomic_load_n(&event->Header.SignalState, __ATOMIC_SEQ_CST) & kSignal; }

// Takes the signal if there is one; a synchronization event is consumed.
bool TryAcquire(PRKEVENT event) {
  if (LoadSignal(event) == 0) return false;
  if (event->Header.Type != SynchronizationEvent) return true;
  return (__atomic_fetch_and(&event->Header.SignalState, ~kSignal, __ATOMIC_SEQ_CST) & kSignal) != 0;
}

// Sleeps while the event's signal is clear, for at most `us` microseconds (forever: 0). Returns
// at once if the signal is set, and may return early. The sleeper counts itself in with the
// same operation that looks at the signal: either a setter sees the sleeper and wakes it, or
// the sleeper sees the signal; the futex refuses to sleep once the word has changed.
void SleepOnSignal(PRKEVENT event, uint64_t us) {
  const LONG word = __atomic_add_fetch(&event->Header.SignalState, kSleeper, __ATOMIC_SEQ_CST);
  if ((word & kSignal) == 0) {
    timespec relative{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    syscall(SYS_futex, &event->Header.SignalState, FUTEX_WAIT_PRIVATE, word, us == 0 ? nullptr : &relative, nullptr, 0);
  }
  __atomic_sub_fetch(&event->Header.SignalState, kSleeper, __ATOMIC_SEQ_CST);
}

LONGLONG NowSystemTime() { return kSystemTimeBase + static_cast<LONGLONG>(kernel::ClockNowUs()) * 10; }

NTSTATUS WaitForEvent(PRKEVENT event, PLARGE_INTEGER Timeout) {
  const bool test = Timeout != nullptr && Timeout->QuadPart == 0;

  // The driver's polling pause: a short relative wait on an event nobody sets, on the virtual
  // clock. Skip the first look; the look after the time has passed decides.
  if (Timeout != nullptr && Timeout->QuadPart < 0 && kernel::ClockIsVirtual() && LoadSignal(event) == 0) {
    kernel::ClockAdvanceUs(static_cast<uint64_t>((-Timeout->QuadPart + 9) / 10));
    return TryAcquire(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }

  if (TryAcquire(event)) return STATUS_SUCCESS;
  if (test) return STATUS_TIMEOUT;

  if (Timeout == nullptr) {
    while (!TryAcquire(event)) SleepOnSignal(event, 0);
    return STATUS_SUCCESS;
  }

  LONGLONG relative = Timeout->QuadPart < 0 ? -Timeout->QuadPart : Timeout->QuadPart - NowSystemTime();
  if (relative <= 0) return STATUS_TIMEOUT;
  const uint64_t us = static_cast<uint64_t>((relative + 9) / 10);

  if (kernel::ClockIsVirtual()) {
    // The whole timeout passes at once; whatever the passing time sets (the I/O timer, say)
    // still counts for this wait.
    kernel::ClockAdvanceUs(us);
    return TryAcquire(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  const bool acquired = kernel::ClockWaitUntilUs(
      kernel::ClockNowUs() + us, [&] { return TryAcquire(event); }, [&](uint64_t nap) { SleepOnSignal(event, nap); });
  return acquired ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace

void kernel::WaitForSignal(PRKEVENT event) {
  while (!TryAcquire(event)) SleepOnSignal(event, 0);
}

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header.Type = static_cast<UCHAR>(Type);
  __atomic_store_n(&Event->Header.SignalState, State ? kSignal : 0, __ATOMIC_SEQ_CST);
  // Published last: a thread that sees the event set up sees its type and state too.
  __atomic_store_n(&Event->Header.Initialized, kEventMagic, __ATOMIC_RELEASE);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckEvent(Event, "KeSetEvent")) return 0;
  const LONG word = __atomic_fetch_or(&Event->Header.SignalState, kSignal, __ATOMIC_SEQ_CST);
  // Every sleeper looks; one of them takes a synchronization event, the others sleep again.
  if (word >= kSleeper)
    syscall(SYS_futex, &Event->Header.SignalState, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return word & kSignal;
}

VOID KeClearEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeClearEvent")) return;
  __atomic_fetch_and(&Event->Header.SignalState, ~kSignal, __ATOMIC_SEQ_CST);
}

LONG KeResetEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeResetEvent")) return 0;
  return __atomic_fetch_and(&Event->Header.SignalState, ~kSignal, __ATOMIC_SEQ_CST) & kSignal;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  if (!CheckEvent(Event, "KeReadStateEvent")) return 0;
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
  return WaitForEvent(event, Timeout);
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
