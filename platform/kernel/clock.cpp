// Real and virtual clock providers and the kernel tick count they keep current.
#include "clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ke_time.h"
#include "record.h"

KSYSTEM_TIME KeTickCount;

namespace kernel {
namespace {

constexpr uint64_t kUsPerTick = 10000;

struct ClockState {
  std::atomic<bool> isVirtual{false};
  std::atomic<uint64_t> virtualNowUs{0};
  std::atomic<uint32_t> portCostUs{1};
  std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
  std::mutex tickWriter;  // one writer of KeTickCount at a time
  std::atomic<uint64_t> publishedTicks{0};  // what KeTickCount holds
  std::mutex observersLock;
  // Replaced as a whole on change, so each advance only takes a reference to the current set.
  std::shared_ptr<const std::map<int, ClockObserver>> observers = std::make_shared<std::map<int, ClockObserver>>();
  int nextObserverId = 1;
};

ClockState &State() { return Record<ClockState>(); }

thread_local int observerDepth = 0;

// Polling streaks of short waits (ClockWaitUntilUs).
constexpr uint64_t kStreakGapUs = 100;     // a longer pause between waits starts a new streak
constexpr uint64_t kSpinStreakUs = 1000;  // how long a streak may spin
thread_local uint64_t streakStartUs = 0;
thread_local uint64_t streakEndUs = 0;

constexpr uint64_t kNoAccess = ~uint64_t{0};
thread_local uint64_t accessNowUs = kNoAccess;  // inside a port access: its time

// Caller holds tickWriter.
void StoreTicks(uint64_t ticks) {
  State().publishedTicks.store(ticks);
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
  auto elapsed = std::chrono::steady_clock::now() - State().realStart;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Real clock: publishes the ticks of `nowUs`, a reading of RealNowUs().
void RefreshTicksAt(uint64_t nowUs) {
  ClockState &s = State();
  const uint64_t ticks = nowUs / kUsPerTick;
  if (ticks <= s.publishedTicks.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(s.tickWriter);
  // Two threads may race here with different readings: the count never goes back.
  if (ticks > s.publishedTicks.load() && !s.isVirtual.load()) StoreTicks(ticks);
}

void RefreshTicks() {
  if (!State().isVirtual.load(std::memory_order_relaxed)) RefreshTicksAt(RealNowUs());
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
  s.realStart = std::chrono::steady_clock::now();
  s.isVirtual.store(false);
  PublishTicks(0);
}

void UseVirtualClock(uint64_t startUs) {
  ClockState &s = State();
  s.isVirtual.store(true);
  s.virtualNowUs.store(startUs);
  PublishTicks(startUs);
}

bool ClockIsVirtual() { return State().isVirtual.load(); }

uint64_t ClockNowUs() {
  if (accessNowUs != kNoAccess) return accessNowUs;
  ClockState &s = State();
  return s.isVirtual.load() ? s.virtualNowUs.load() : RealNowUs();
}

void ClockAdvanceUs(uint64_t us) {
  ClockState &s = State();
  if (!s.isVirtual.load() || us == 0) return;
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

void ClockChargePortAccess() {
  if (ClockIsVirtual()) {
    ClockAdvanceUs(State().portCostUs.load());
  } else {
    RefreshTicks();
  }
}

void ClockBeginPortAccess() {
  accessNowUs = kNoAccess;  // a nested access (a device calling the HAL) reads the clock anew
  if (ClockIsVirtual()) {
    ClockAdvanceUs(State().portCostUs.load());
    accessNowUs = State().virtualNowUs.load();
  } else {
    const uint64_t now = RealNowUs();
    RefreshTicksAt(now);
    accessNowUs = now;
  }
}

void ClockEndPortAccess() { accessNowUs = kNoAccess; }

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
  kernel::ClockRefreshTicks();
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
