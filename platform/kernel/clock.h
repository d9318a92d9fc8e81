// The one clock of the emulated machine, shared by the kernel stand-in and the virtual reader.
//
// Two providers: the real one follows the host's monotonic clock; the virtual one advances only
// when something spends time (a port access, a timed wait, a test stepping it), so every time
// limit of the driver can be exercised deterministically in milliseconds of wall time.
#pragma once

#include <cstdint>
#include <functional>

namespace kernel {

// Selects the real provider: time follows the host's monotonic clock.
void UseRealClock();

// Selects the virtual provider, starting at `startUs` microseconds.
void UseVirtualClock(uint64_t startUs = 0);

// True while the virtual provider is selected.
bool ClockIsVirtual();

// Microseconds of emulated time since the clock was selected (plus the virtual start).
uint64_t ClockNowUs();

// Spends `us` microseconds: the virtual clock advances by it; the real clock sleeps.
void ClockSpendUs(uint64_t us);

// Virtual clock only: moves time forward by `us` (no effect on the real clock).
void ClockAdvanceUs(uint64_t us);

// What one port access costs on the virtual clock (default 1 us).
void ClockSetPortCostUs(uint32_t us);
uint32_t ClockPortCostUs();

// Charges one port access to the clock (called by the HAL on every port read or write).
void ClockChargePortAccess();

// Called, on the thread that moved virtual time, each time it advances from `fromUs` to `toUs`.
// The kernel stand-in's I/O timer uses this to fire as virtual seconds pass. Returns an id for
// RemoveClockObserver. Observers must not move the clock themselves.
using ClockObserver = std::function<void(uint64_t fromUs, uint64_t toUs)>;
int AddClockObserver(ClockObserver observer);
void RemoveClockObserver(int id);

// Tick count of the emulated system: 100 ns * KeQueryTimeIncrement() per tick, i.e. 10 ms.
uint64_t ClockTicks();

}  // namespace kernel
