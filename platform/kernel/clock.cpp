// Real and virtual clock providers and the kernel tick count they keep current.
#include "clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ke_time.h"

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
  std::mutex observersLock;
  // Replaced as a whole on change, so each advance only takes a reference to the current set.
  std::shared_ptr<const std::map<int, ClockObserver>> observers = std::make_shared<std::map<int, ClockObserver>>();
  int nextObserverId = 1;
};

// Never destroyed: the ticker thread and late callers may outlive static destruction.
ClockState &State() {
  static ClockState *state = new ClockState;
  return *state;
}

thread_local int observerDepth = 0;

void PublishTicks(uint64_t nowUs) {
  ClockState &s = State();
  const uint64_t ticks = nowUs / kUsPerTick;
  std::lock_guard<std::mutex> guard(s.tickWriter);
  const LONG high = static_cast<LONG>(ticks >> 32);
  KeTickCount.High2Time.store(high);
  KeTickCount.LowPart.store(static_cast<ULONG>(ticks));
  KeTickCount.High1Time.store(high);
}

uint64_t RealNowUs() {
  auto elapsed = std::chrono::steady_clock::now() - State().realStart;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Keeps KeTickCount current while the real provider is selected, as the clock interrupt would.
void StartTicker() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        if (!State().isVirtual.load()) PublishTicks(RealNowUs());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
  });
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
  Boot() {
    PublishTicks(0);
    StartTicker();
  }
} boot;

}  // namespace

void UseRealClock() {
  ClockState &s = State();
  s.realStart = std::chrono::steady_clock::now();
  s.isVirtual.store(false);
  PublishTicks(0);
  StartTicker();
}

void UseVirtualClock(uint64_t startUs) {
  ClockState &s = State();
  s.isVirtual.store(true);
  s.virtualNowUs.store(startUs);
  PublishTicks(startUs);
}

bool ClockIsVirtual() { return State().isVirtual.load(); }

uint64_t ClockNowUs() {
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
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

void ClockSetPortCostUs(uint32_t us) { State().portCostUs.store(us); }
uint32_t ClockPortCostUs() { return State().portCostUs.load(); }

void ClockChargePortAccess() {
  if (ClockIsVirtual()) ClockAdvanceUs(State().portCostUs.load());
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
