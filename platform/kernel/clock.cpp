// Real and virtual clock providers and the kernel tick count they keep current.
#include "clock.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <time.h>

#include "ke_time.h"
#include "record.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define SLOTRW_COUNTER_CLOCK 1
#endif

KSYSTEM_TIME KeTickCount;

namespace kernel {

// Read by every port access (ClockBeginPortAccess); atomics with constant initialisation need no
// construction and outlive static destruction.
constinit std::atomic<bool> clock_internal::isVirtual{false};

namespace {

constexpr uint64_t kUsPerTick = 10000;

struct ClockState {
  std::atomic<uint64_t> virtualNowUs{0};
  std::atomic<uint32_t> portCostUs{1};
  std::chrono::steady_clock::time_point realStart;
  std::mutex tickWriter;  // one writer of KeTickCount at a time
  std::mutex calibrationLock;
  uint64_t calibrationTicks = 0;  // counter and clock at the first reading since the clock was selected
  uint64_t calibrationUs = 0;
  bool calibrating = false;
  std::mutex observersLock;
  // Replaced as a whole on change, so each advance only takes a reference to the current set.
  std::shared_ptr<const std::map<int, ClockObserver>> observers = std::make_shared<std::map<int, ClockObserver>>();
  int nextObserverId = 1;
  ClockState();
  // Freed with the system's records: what lives outside it starts afresh as well.
  ~ClockState();
};

using clock_internal::isVirtual;
// Outside ClockState for the same reason as isVirtual.
constinit std::atomic<uint64_t> publishedTicks{0};  // what KeTickCount holds
// Port accesses (RealPortNowUs): counter ticks within which a thread's last reading of the host
// clock is used again; 0 until the counter's rate is known, and for good when the counter cannot
// be trusted. The rate is taken from the readings of the first stretch.
constinit std::atomic<uint64_t> reuseTicks{0};
// ClockState::realStart in nanoseconds of the host's monotonic clock, for the coarse clock: a
// write window reads it for every byte, which the record's lookup would cost as much again. 0
// while there is no ClockState.
constinit std::atomic<int64_t> realStartNs{0};

void SetRealStart(ClockState &s) {
  s.realStart = std::chrono::steady_clock::now();
  realStartNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(s.realStart.time_since_epoch()).count());
}

ClockState &State() { return Record<ClockState>(); }

ClockState::ClockState() { SetRealStart(*this); }

ClockState::~ClockState() {
  realStartNs.store(0);
  isVirtual.store(false);
  publishedTicks.store(0);
  reuseTicks.store(0);
  KeTickCount.High2Time.store(0);
  KeTickCount.LowPart.store(0);
  KeTickCount.High1Time.store(0);
}

thread_local int observerDepth = 0;

// Polling streaks of short waits (ClockWaitUntilUs).
constexpr uint64_t kStreakGapUs = 100;    // a longer pause between waits starts a new streak
constexpr uint64_t kSpinStreakUs = 1000;  // how long a streak may spin
thread_local uint64_t streakStartUs = 0;
thread_local uint64_t streakEndUs = 0;

// Read on every port access. Inside pcscd this code is a loaded module, where a thread-local
// variable otherwise costs a call to find it each time; these few bytes come from the space the
// C library keeps for such modules.
#define SLOTRW_HOT_TLS __attribute__((tls_model("initial-exec")))

using clock_internal::accessNowUs;
using clock_internal::kNoAccess;

// This thread's last reading of the host clock and the counter just before it.
thread_local uint64_t lastReadingTicks SLOTRW_HOT_TLS = 0;
thread_local uint64_t lastReadingUs SLOTRW_HOT_TLS = 0;

// How long a reading serves later port accesses on the same thread, and how long the counter's
// rate is watched before that.
constexpr uint64_t kReuseNs = 900;
constexpr uint64_t kCalibrationUs = 20000;

#ifdef SLOTRW_COUNTER_CLOCK
// The time-stamp counter stands in for the host clock only where the host itself keeps time by
// it: a rate that never changes (invariant counter) and the kernel's clock source being it, which
// the kernel gives up when the processors' counters disagree.
bool CounterTrusted() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) || (edx & (1u << 8)) == 0) return false;
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return static_cast<bool>(source >> name) && name == "tsc";
}

uint64_t Counter() { return __rdtsc(); }
#else
bool CounterTrusted() { return false; }
uint64_t Counter() { return 0; }
#endif

// Learns the counter's rate from two readings kCalibrationUs apart (the first one after the
// real clock was selected), then lets port accesses use readings again.
void Calibrate(uint64_t ticks, uint64_t us) {
  static const bool trusted = CounterTrusted();
  if (!trusted) return;
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.calibrationLock);
  if (reuseTicks.load() != 0) return;
  if (!s.calibrating || us < s.calibrationUs || ticks < s.calibrationTicks) {
    s.calibrating = true;
    s.calibrationTicks = ticks;
    s.calibrationUs = us;
    return;
  }
  if (us - s.calibrationUs < kCalibrationUs) return;
  const uint64_t ticksPerUs = (ticks - s.calibrationTicks) / (us - s.calibrationUs + 1);
  reuseTicks.store(std::max<uint64_t>(1, ticksPerUs * kReuseNs / 1000));
}

// Caller holds tickWriter.
void StoreTicks(uint64_t ticks) {
  publishedTicks.store(ticks);
  const LONG high = static_cast<LONG>(ticks >> 32);
  KeTickCount.High2Time.store(high);
  KeTickCount.LowPart.store(static_cast<ULONG>(ticks));
  KeTickCount.High1Time.store(high);
}

void PublishTicks(uint64_t nowUs) {
  std::lock_guard<std::mutex> guard(State().tickWriter);
  StoreTicks(nowUs / kUsPerTick);
}

uint64_t RealNowUs() {
  // The counter is read first, so a reading is never older than its counter value says.
  const uint64_t ticks = Counter();
  auto elapsed = std::chrono::steady_clock::now() - State().realStart;
  const auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  lastReadingTicks = ticks;
  lastReadingUs = us;
  if (reuseTicks.load(std::memory_order_relaxed) == 0) Calibrate(ticks, us);
  return us;
}

// The time of a port access. The driver's polling loops make one every few tens of
// nanoseconds, and a reading of the host clock costs as much as the rest of the access; so a
// reading made less than kReuseNs earlier on this thread (by the counter) is used again. The
// answer is at most that much behind an exact reading (less than the clock's microsecond),
// never ahead of the time, and never earlier than this thread's readings before it.
uint64_t RealPortNowUs() {
  const uint64_t reuse = reuseTicks.load(std::memory_order_relaxed);
  if (reuse != 0 && Counter() - lastReadingTicks < reuse) return lastReadingUs;
  return RealNowUs();
}

// Real clock: publishes `ticks`, taken from a reading of RealNowUs() (RefreshTicksAt).
__attribute__((noinline)) void PublishNewTicks(uint64_t ticks) {
  std::lock_guard<std::mutex> guard(State().tickWriter);
  // Two threads may race here with different readings: the count never goes back.
  if (ticks > publishedTicks.load() && !isVirtual.load()) StoreTicks(ticks);
}

// Real clock: publishes the ticks of `nowUs`, a reading of RealNowUs(). Every port access comes
// here and a new tick is due once in 10 ms, so the common case is one comparison.
inline void RefreshTicksAt(uint64_t nowUs) {
  const uint64_t ticks = nowUs / kUsPerTick;
  if (ticks > publishedTicks.load(std::memory_order_relaxed)) [[unlikely]]
    PublishNewTicks(ticks);
}

void RefreshTicks() {
  if (!isVirtual.load(std::memory_order_relaxed)) RefreshTicksAt(RealNowUs());
}

void Notify(uint64_t fromUs, uint64_t toUs) {
  if (observerDepth > 0) return;  // time spent inside an observer is not reported again
  std::shared_ptr<const std::map<int, ClockObserver>> current;
  {
    std::lock_guard<std::mutex> guard(State().observersLock);
    current = State().observers;
  }
  if (current->empty()) return;
  ++observerDepth;
  for (auto &entry : *current) entry.second(fromUs, toUs);
  --observerDepth;
}

struct Boot {
  Boot() { PublishTicks(0); }
} boot;

}  // namespace

void UseRealClock() {
  ClockState &s = State();
  {
    // Readings from before count from another start: none is used again, and the counter's
    // rate is learnt anew (by then every earlier reading is too old to be used).
    std::lock_guard<std::mutex> guard(s.calibrationLock);
    reuseTicks.store(0);
    s.calibrating = false;
  }
  lastReadingTicks = lastReadingUs = 0;
  SetRealStart(s);
  isVirtual.store(false);
  PublishTicks(0);
}

void UseVirtualClock(uint64_t startUs) {
  ClockState &s = State();
  isVirtual.store(true);
  s.virtualNowUs.store(startUs);
  PublishTicks(startUs);
}

thread_local constinit uint64_t clock_internal::accessNowUs SLOTRW_HOT_TLS = clock_internal::kNoAccess;

uint64_t clock_internal::NowOutsideAccessUs() {
  ClockState &s = State();
  return isVirtual.load() ? s.virtualNowUs.load() : RealNowUs();
}

void ClockAdvanceUs(uint64_t us) {
  ClockState &s = State();
  if (!isVirtual.load() || us == 0) return;
  const uint64_t from = s.virtualNowUs.fetch_add(us);
  const uint64_t to = from + us;
  if (from / kUsPerTick != to / kUsPerTick) PublishTicks(s.virtualNowUs.load());
  Notify(from, to);
}

void ClockSpendUs(uint64_t us) {
  if (ClockIsVirtual()) {
    ClockAdvanceUs(us);
  } else if (us > 0) {
    ClockWaitUntilUs(RealNowUs() + us, nullptr);
  }
}

bool ClockWaitUntilUs(uint64_t deadlineUs, const std::function<bool()> &ready,
                      const std::function<void(uint64_t us)> &sleep) {
  // Waits that follow each other closely are one polling streak (the driver waiting for a
  // reply). Spinning is for its first stretch only: a reply that takes longer gets the
  // processor back by a wake-up, which on a busy machine comes sooner than the turn of a thread
  // that has spun through its share, and an overshoot of a sleep is small beside it.
  const uint64_t start = RealNowUs();
  if (start - streakEndUs > kStreakGapUs) streakStartUs = start;
  const bool spin = start - streakStartUs < kSpinStreakUs;
  bool done = false;
  for (;;) {
    if (ready && ready()) {
      done = true;
      break;
    }
    const uint64_t now = RealNowUs();
    if (now >= deadlineUs) break;
    const uint64_t left = deadlineUs - now;
    if (left > kClockSpinUs || !spin) {
      const uint64_t nap = spin ? left - kClockSpinUs : left;
      if (sleep) {
        sleep(nap);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(nap));
      }
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  streakEndUs = RealNowUs();
  RefreshTicksAt(streakEndUs);
  return done;
}

void ClockRefreshTicks() { RefreshTicks(); }

void ClockSetPortCostUs(uint32_t us) { State().portCostUs.store(us); }
uint32_t ClockPortCostUs() { return State().portCostUs.load(); }

void clock_internal::BeginVirtualPortAccess() {
  accessNowUs = kNoAccess;  // a nested access (a device calling the HAL) reads the clock anew
  ClockAdvanceUs(State().portCostUs.load());
  accessNowUs = State().virtualNowUs.load();
}

uint64_t clock_internal::ReadAccessNowUs() {
  // The reading below never consults accessNowUs: a nested access gets a time of its own.
  const uint64_t now = RealPortNowUs();
  RefreshTicksAt(now);
  accessNowUs = now;
  return now;
}

uint64_t ClockCoarseNowUs() {
  if (isVirtual.load(std::memory_order_relaxed)) return State().virtualNowUs.load();
  // The coarse clock is the host's monotonic clock as of its last tick, on the same scale.
  int64_t startNs = realStartNs.load(std::memory_order_relaxed);
  if (startNs == 0) {
    (void)State();  // makes the record, and with it the start
    startNs = realStartNs.load();
  }
  timespec coarse;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0) return RealNowUs();
  const int64_t sinceStartNs = int64_t{coarse.tv_sec} * 1'000'000'000 + coarse.tv_nsec - startNs;
  return sinceStartNs <= 0 ? 0 : static_cast<uint64_t>(sinceStartNs) / 1000;
}

int AddClockObserver(ClockObserver observer) {
  std::lock_guard<std::mutex> guard(State().observersLock);
  const int id = State().nextObserverId++;
  auto next = std::make_shared<std::map<int, ClockObserver>>(*State().observers);
  next->emplace(id, std::move(observer));
  State().observers = std::move(next);
  return id;
}

void RemoveClockObserver(int id) {
  std::lock_guard<std::mutex> guard(State().observersLock);
  auto next = std::make_shared<std::map<int, ClockObserver>>(*State().observers);
  next->erase(id);
  State().observers = std::move(next);
}

uint64_t ClockTicks() { return ClockNowUs() / kUsPerTick; }

}  // namespace kernel

ULONG KeQueryTimeIncrement() { return 100000; }

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // Reading the low part brings the count up to date.
  for (;;) {
    const LONG high1 = KeTickCount.High1Time.load();
    const ULONG low = KeTickCount.LowPart.load();
    const LONG high2 = KeTickCount.High2Time.load();
    if (high1 == high2) {
      TickCount->LowPart = low;
      TickCount->HighPart = high1;
      return;
    }
    YieldProcessor();
  }
}
