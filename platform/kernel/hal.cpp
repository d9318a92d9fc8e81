// Port I/O dispatch: each access is charged to the clock, then handed to the claiming device.
// The window table is read without a lock on every access (the driver polls the status
// register in tight loops); registering and releasing windows take a lock and a release waits
// until no access is inside the device.
//
// An access says which window it is inside in a slot of its own thread's, not in a counter every
// thread writes: the slot stays in the thread's cache, and where the host offers a process-wide
// memory barrier on demand (membarrier) the access does without a locked instruction altogether,
// the rare release paying for the ordering instead. A device's own lock-free path marks the same
// slot, so that a holder of the device's lock can wait for it in the same way.
#include "hal.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "clock.h"
#include "record.h"

namespace kernel {
namespace {

constexpr int kMaxWindows = 16;

struct Window {
  std::atomic<ULONG> base{0};
  std::atomic<ULONG> count{0};
  std::atomic<PortDevice *> device{nullptr};  // null: the entry is free
  std::atomic<int> users{0};                  // accesses inside the device now
};

// What one thread is doing at the ports. Slots of ended threads are taken again; the list only
// grows.
struct AccessSlot {
  PortAccess access;
  std::atomic<bool> taken{true};
  AccessSlot *next = nullptr;
};

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0); }

struct PortMap {
  std::mutex change;  // one register or release at a time
  Window windows[kMaxWindows];
  std::atomic<int> used{0};  // entries ever used; the rest are never looked at
  std::atomic<AccessSlot *> slots{nullptr};
  bool settled = false;  // under `change`: hal_internal::plainMarks decided
};

// Constant-initialised and trivially destroyed: no call to reach it, and usable by late callers
// on other threads after static destruction.
constinit PortMap ports;

PortMap &Ports() { return ports; }

using hal_internal::slotGeneration;
using hal_internal::threadAccess;
using hal_internal::threadSlotGeneration;

// A waiter or a release can make every thread of the process pass a full memory barrier, so an
// access may mark its slot with a plain store. Settled before the first access and the first
// register.
constinit std::atomic<bool> plainMarks{false};

// Read on every access; initial-exec for the reason given in clock.cpp. Plain values, so that
// nothing of this code has to run when a thread ends (that would pin the code in memory).
thread_local AccessSlot *threadSlot __attribute__((tls_model("initial-exec"))) = nullptr;

// Gives an ending thread's slot back, through a thread-specific key that the system deletes
// before its code may be unloaded (unlike a thread_local destructor, which would pin it).
pthread_key_t slotKey;
bool slotKeyMade = false;  // under `change`
RecordLink slotRecord;

void GiveSlotBack(void *slot) {
  std::lock_guard<std::mutex> guard(Ports().change);
  if (threadSlotGeneration != slotGeneration.load()) return;  // freed with the records meanwhile
  static_cast<AccessSlot *>(slot)->taken.store(false);
  threadSlot = nullptr;  // an access after this (a later destructor) takes a slot anew
  threadAccess = nullptr;
}

// Frees every slot with the system's records, when no access can be running.
void FreeSlots() {
  PortMap &m = Ports();
  std::lock_guard<std::mutex> guard(m.change);
  if (slotKeyMade) pthread_key_delete(slotKey);
  slotKeyMade = false;
  for (AccessSlot *s = m.slots.exchange(nullptr); s != nullptr;) {
    AccessSlot *next = s->next;
    delete s;
    s = next;
  }
  slotGeneration.fetch_add(1);
}

// Under `change`: whether accesses may mark their slots with plain stores, decided once.
void Settle(PortMap &m) {
  if (m.settled) return;
  plainMarks.store(Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0);
  m.settled = true;
}

// Makes every thread of the process pass a full memory barrier, where the host offers it.
void BarrierEverywhere() {
  if (plainMarks.load() && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    (void)Membarrier(MEMBARRIER_CMD_GLOBAL);
  }
}

AccessSlot *TakeSlot() {
  PortMap &m = Ports();
  {
    std::lock_guard<std::recursive_mutex> records(RecordsLock());
    std::lock_guard<std::mutex> guard(m.change);
    Settle(m);
    if (!slotKeyMade) {
      if (pthread_key_create(&slotKey, GiveSlotBack) != 0) std::abort();
      slotKeyMade = true;
      slotRecord.free = FreeSlots;
      KeepRecord(slotRecord);
    }
  }
  AccessSlot *mine = nullptr;
  for (AccessSlot *s = m.slots.load(); s != nullptr && mine == nullptr; s = s->next) {
    bool free = false;
    if (s->taken.compare_exchange_strong(free, true)) mine = s;
  }
  if (mine == nullptr) {
    mine = new AccessSlot;
    mine->next = m.slots.load();
    while (!m.slots.compare_exchange_weak(mine->next, mine)) {
    }
  }
  threadSlot = mine;
  threadAccess = &mine->access;
  threadSlotGeneration = slotGeneration.load();
  pthread_setspecific(slotKey, mine);
  return mine;
}

bool AnyoneInside(const Window &w) {
  for (AccessSlot *s = Ports().slots.load(); s != nullptr; s = s->next) {
    if (s->access.window.load() == &w) return true;
  }
  return false;
}

// The window this thread's last access found: the driver's loops poll the same two registers
// over and over, so the next access most likely falls in it again.
thread_local Window *lastWindow __attribute__((tls_model("initial-exec"))) = nullptr;

inline AccessSlot *ThisThreadSlot() {
  AccessSlot *slot = threadSlot;
  if (slot == nullptr || threadSlotGeneration != slotGeneration.load(std::memory_order_relaxed)) [[unlikely]] {
    slot = TakeSlot();
    lastWindow = nullptr;  // may be of the records freed meanwhile
  }
  return slot;
}

// Sets a mark of this thread's slot: a plain store where the waiter's barrier does the rest.
template <typename T>
inline void Mark(std::atomic<T> &mark, T value) {
  if (plainMarks.load(std::memory_order_relaxed)) [[likely]] {
    mark.store(value, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the waiter's barrier does the rest
  } else {
    mark.store(value);
  }
}

// Runs `access` on the device claiming `port`, or returns false when nobody claims it.
template <typename Access>
inline bool Dispatch(ULONG port, Access access) {
  PortMap &m = Ports();
  AccessSlot *slot = ThisThreadSlot();
  // A device calling the HAL from inside an access keeps the outer window marked and counts
  // itself in the inner one.
  std::atomic<const void *> &inside = slot->access.window;
  const bool nested = inside.load(std::memory_order_relaxed) != nullptr;
  // The common case, the window of the thread's last access, in the fewest steps: the same
  // marking as below, no search.
  if (Window *w = lastWindow; w != nullptr && !nested && plainMarks.load(std::memory_order_relaxed)) [[likely]] {
    PortDevice *device = w->device.load();
    const ULONG offset = port - w->base.load();
    if (device != nullptr && offset < w->count.load()) {
      inside.store(w, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the release's barrier does the rest
      const bool still = w->device.load() == device;
      if (still) access(device, offset);
      inside.store(nullptr, std::memory_order_release);
      if (still) return true;
    }
  }
  const int used = m.used.load();
  for (int i = 0; i < used; ++i) {
    Window &w = m.windows[i];
    PortDevice *device = w.device.load();
    if (device == nullptr) continue;
    const ULONG offset = port - w.base.load();
    if (offset >= w.count.load()) continue;
    if (nested) {
      w.users.fetch_add(1);
    } else {
      Mark<const void *>(inside, &w);
    }
    // A release that ran meanwhile has seen nobody inside, so the device may be gone: look again.
    const bool still = w.device.load() == device;
    if (still) access(device, offset);
    if (nested) {
      w.users.fetch_sub(1);
    } else {
      inside.store(nullptr, std::memory_order_release);
    }
    if (still) {
      lastWindow = &w;
      return true;
    }
  }
  return false;
}

}  // namespace

bool RegisterPortDevice(ULONG base, ULONG count, PortDevice *device) {
  if (count == 0 || device == nullptr || base + count < base) return false;
  PortMap &m = Ports();
  std::lock_guard<std::mutex> guard(m.change);
  Settle(m);
  Window *free = nullptr;
  for (Window &w : m.windows) {
    if (w.device.load() == nullptr) {
      if (free == nullptr && w.users.load() == 0) free = &w;
      continue;
    }
    const ULONG otherBase = w.base.load(), otherCount = w.count.load();
    if (base < otherBase + otherCount && otherBase < base + count) return false;
  }
  if (free == nullptr) return false;
  free->base.store(base);
  free->count.store(count);
  free->device.store(device);
  const int index = static_cast<int>(free - m.windows);
  if (m.used.load() <= index) m.used.store(index + 1);
  return true;
}

void UnregisterPortDevice(PortDevice *device) {
  PortMap &m = Ports();
  std::lock_guard<std::mutex> guard(m.change);
  for (Window &w : m.windows) {
    if (w.device.load() != device) continue;
    w.device.store(nullptr);
    // Every access that marked its slot before now is seen marked below; every later one sees
    // the window empty.
    BarrierEverywhere();
    while (w.users.load() != 0 || AnyoneInside(w)) std::this_thread::yield();
  }
}

namespace hal_internal {

// The slots handed out since the system's records were last freed; a thread's slot from before
// that is gone and is never looked at again.
constinit std::atomic<unsigned> slotGeneration{1};
thread_local constinit unsigned threadSlotGeneration __attribute__((tls_model("initial-exec"))) = 0;
thread_local constinit PortAccess *threadAccess __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace hal_internal

void WaitForPortAccess(const PortAccess *access, const void *window) {
  // An access of a slot freed with the system's records meanwhile is over.
  AccessSlot *slot = Ports().slots.load();
  while (slot != nullptr && &slot->access != access) slot = slot->next;
  if (slot == nullptr) return;
  // As for a release: an access marked before the barrier is seen marked below, a later one sees
  // the change.
  BarrierEverywhere();
  while (access->window.load(std::memory_order_acquire) == window && !access->parked.load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

}  // namespace kernel

UCHAR READ_PORT_UCHAR(PUCHAR Port) {
  kernel::ClockBeginPortAccess();
  UCHAR value = 0xFF;
  kernel::Dispatch(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Port)),
                   [&](kernel::PortDevice *device, ULONG offset) { value = device->ReadPort(offset); });
  kernel::ClockEndPortAccess();
  return value;
}

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
  kernel::ClockBeginPortAccess();
  kernel::Dispatch(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Port)),
                   [&](kernel::PortDevice *device, ULONG offset) { device->WritePort(offset, Value); });
  kernel::ClockEndPortAccess();
}
