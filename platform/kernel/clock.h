// The one clock of the emulated machine, shared by the kernel stand-in and the virtual reader.
//
// Two providers: the real one follows the host's monotonic clock; the virtual one advances only
// when something spends time (a port access, a timed wait, a test stepping it), so every time
// limit of the driver can be exercised deterministically in milliseconds of wall time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace kernel {

// Selects the real provider: time follows the host's monotonic clock.
void UseRealClock();

// Selects the virtual provider, starting at `startUs` microseconds.
void UseVirtualClock(uint64_t startUs = 0);

namespace clock_internal {
inline constexpr uint64_t kNoAccess = ~uint64_t{0};
inline constexpr uint64_t kAccessUnread = kNoAccess - 1;
// Inside a port access on this thread: the access's time, or kAccessUnread until the device
// first asks for it; kNoAccess outside. Read by the device behind every access, so reaching it
// costs neither a call nor a lookup (initial-exec: see clock.cpp).
extern thread_local constinit uint64_t accessNowUs __attribute__((tls_model("initial-exec")));
extern constinit std::atomic<bool> isVirtual;
uint64_t NowOutsideAccessUs();
uint64_t ReadAccessNowUs();
void BeginVirtualPortAccess();
}  // namespace clock_internal

// True while the virtual provider is selected.
inline bool ClockIsVirtual() { return clock_internal::isVirtual.load(std::memory_order_relaxed); }

// Microseconds of emulated time since the clock was selected (plus the virtual start).
inline uint64_t ClockNowUs() {
  const uint64_t access = clock_internal::accessNowUs;
  if (access < clock_internal::kAccessUnread) [[likely]]
    return access;
  return access == clock_internal::kAccessUnread ? clock_internal::ReadAccessNowUs()
                                                 : clock_internal::NowOutsideAccessUs();
}

// A reading at most one tick of the host's clock (a few milliseconds) behind ClockNowUs() and
// never ahead of it, for a device that only needs to know whether a long stretch has passed: on
// the real clock it costs a fraction of an exact reading. Exact on the virtual clock.
uint64_t ClockCoarseNowUs();

// Spends `us` microseconds: the virtual clock advances by it; on the real clock the call returns
// once that much time has passed (see ClockWaitUntilUs).
void ClockSpendUs(uint64_t us);

// Real clock: waits until ClockNowUs() reaches `deadlineUs`, or until `ready()` (when given) is
// true, whichever comes first; returns ready()'s last answer. A sleep on this host overshoots by
// tens of microseconds, so only the stretch up to kClockSpinUs before the deadline is slept and
// the rest is spun; a wait of a few microseconds (the driver's polling pause) costs just that.
// Once a thread's waits have followed each other for a millisecond (a polling loop waiting for
// a slow reply) they sleep their whole time instead: an idle thread costs nothing, a busy
// machine wakes a sleeper sooner than it schedules a spinner, and a wait never ends early.
// `sleep(us)` sleeps for at most `us` (it may return early); null: a plain sleep.
inline constexpr uint64_t kClockSpinUs = 200;
bool ClockWaitUntilUs(uint64_t deadlineUs, const std::function<bool()> &ready,
                      const std::function<void(uint64_t us)> &sleep = nullptr);

// Brings KeTickCount up to the real clock. There is no ticker thread (it would cost processor
// time while nothing happens): a read of the count's low part calls this first, so every time
// check of driver code reads the current count; nothing else needs to (entering driver code or
// returning from a wait reads no clock). No effect on the virtual clock.
void ClockRefreshTicks();

// Virtual clock only: moves time forward by `us` (no effect on the real clock).
void ClockAdvanceUs(uint64_t us);

// What one port access costs on the virtual clock (default 1 us).
void ClockSetPortCostUs(uint32_t us);
uint32_t ClockPortCostUs();

// The HAL's bracket round one port access: charges it to the clock, and until the matching end
// ClockNowUs() on this thread answers the time of the access, one instant. On the real clock
// the access itself reads nothing: the host clock is read when the device behind it first asks
// for the time (a device whose answer does not depend on the time never pays for a reading,
// and the tick count is brought up to date by whoever reads it). That reading reuses this
// thread's last reading of the host clock when the processor's time-stamp counter says it is
// under 0.9 us old (only where the host keeps time by an invariant counter): never ahead of the
// time, never behind an earlier reading of the thread.
inline void ClockBeginPortAccess() {
  if (clock_internal::isVirtual.load(std::memory_order_relaxed)) [[unlikely]] {
    clock_internal::BeginVirtualPortAccess();
  } else {
    clock_internal::accessNowUs = clock_internal::kAccessUnread;
  }
}
inline void ClockEndPortAccess() { clock_internal::accessNowUs = clock_internal::kNoAccess; }

// Called, on the thread that moved virtual time, each time it advances from `fromUs` to `toUs`.
// The kernel stand-in's I/O timer uses this to fire as virtual seconds pass. Returns an id for
// RemoveClockObserver. Observers must not move the clock themselves.
using ClockObserver = std::function<void(uint64_t fromUs, uint64_t toUs)>;
int AddClockObserver(ClockObserver observer);
void RemoveClockObserver(int id);

// Tick count of the emulated system: 100 ns * KeQueryTimeIncrement() per tick, i.e. 10 ms.
uint64_t ClockTicks();

}  // namespace kernel
