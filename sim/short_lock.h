// The reader's state lock. A port access holds it for a few field updates, hundreds of thousands
// of times a second, while a control call (a test, the control socket) takes it now and then; a
// futex mutex pays a second atomic exchange on every release to find sleepers it almost never
// has. Here taking costs one exchange and releasing a plain store. A waiter spins briefly, then
// gives its processor away until the holder is done (a trace copy may hold it for a while), so
// nothing spins for long and an idle reader costs nothing.
#pragma once

#include <atomic>
#include <thread>

namespace sim {

class ShortLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }

  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 100;
  std::atomic<bool> held_{false};
};

}  // namespace sim
