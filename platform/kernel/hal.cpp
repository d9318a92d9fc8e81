// Port I/O dispatch: each access is charged to the clock, then handed to the claiming device.
// The window table is read without a lock on every access (the driver polls the status
// register in tight loops); registering and releasing windows take a lock and a release waits
// until no access is inside the device.
//
// An access says which window it is inside in a slot of its own thread's, not in a counter every
// thread writes: the slot stays in the thread's cache, and where the host offers a process-wide
// memory barrier on demand (membarrier) the access does without a locked instruction altogether,
// the rare release paying for the ordering instead.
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

// The window one thread is inside. Slots of ended threads are taken again; the list only grows.
struct AccessSlot {
  std::atomic<Window *> inside{nullptr};
  std::atomic<bool> taken{true};
  AccessSlot *next = nullptr;
};

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0); }

struct PortMap {
  std::mutex change;  // one register or release at a time
  Window windows[kMaxWindows];
  std::atomic<int> used{0};  // entries ever used; the rest are never looked at
  std::atomic<AccessSlot *> slots{nullptr};
  // A release can make every thread of the process pass a full memory barrier, so an access
  // may mark its slot with a plain store. Settled by the first register, before any access can
  // find a window.
  std::atomic<bool> asymmetric{false};
  bool settled = false;  // under `change`
};

// Constant-initialised and trivially destroyed: no call to reach it, and usable by late callers
// on other threads after static destruction.
constinit PortMap ports;

PortMap &Ports() { return ports; }

// The slots handed out since the system's records were last freed; a thread's slot from before
// that is gone and is never looked at again.
constinit std::atomic<unsigned> slotGeneration{1};

// Read on every access; initial-exec for the reason given in clock.cpp. Plain values, so that
// nothing of this code has to run when a thread ends (that would pin the code in memory).
thread_local AccessSlot *threadSlot __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local unsigned threadSlotGeneration __attribute__((tls_model("initial-exec"))) = 0;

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

AccessSlot *TakeSlot() {
  PortMap &m = Ports();
  {
    std::lock_guard<std::recursive_mutex> records(RecordsLock());
    std::lock_guard<std::mutex> guard(m.change);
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
  threadSlotGeneration = slotGeneration.load();
  pthread_setspecific(slotKey, mine);
  return mine;
}

bool AnyoneInside(const Window &w) {
  for (AccessSlot *s = Ports().slots.load(); s != nullptr; s = s->next) {
    if (s->inside.load() == &w) return true;
  }
  return false;
}

// The window this thread's last access found: the driver's loops poll the same two registers
// over and over, so the next access most likely falls in it again.
thread_local Window *lastWindow __attribute__((tls_model("initial-exec"))) = nullptr;

// Runs `access` on the device claiming `port`, or returns false when nobody claims it.
template <typename Access>
inline bool Dispatch(ULONG port, Access access) {
  PortMap &m = Ports();
  AccessSlot *slot = threadSlot;
  if (slot == nullptr || threadSlotGeneration != slotGeneration.load(std::memory_order_relaxed)) [[unlikely]] {
    slot = TakeSlot();
    lastWindow = nullptr;  // may be of the records freed meanwhile
  }
  // A device calling the HAL from inside an access keeps the outer window marked and counts
  // itself in the inner one.
  const bool nested = slot->inside.load(std::memory_order_relaxed) != nullptr;
  // The common case, the window of the thread's last access, in the fewest steps: the same
  // marking as below, no search.
  if (Window *w = lastWindow; w != nullptr && !nested && m.asymmetric.load(std::memory_order_relaxed)) [[likely]] {
    PortDevice *device = w->device.load();
    const ULONG offset = port - w->base.load();
    if (device != nullptr && offset < w->count.load()) {
      slot->inside.store(w, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the release's barrier does the rest
      const bool still = w->device.load() == device;
      if (still) access(device, offset);
      slot->inside.store(nullptr, std::memory_order_release);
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
    } else if (m.asymmetric.load(std::memory_order_relaxed)) {
      slot->inside.store(&w, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the release's barrier does the rest
    } else {
      slot->inside.store(&w);
    }
    // A release that ran meanwhile has seen nobody inside, so the device may be gone: look again.
    const bool still = w.device.load() == device;
    if (still) access(device, offset);
    if (nested) {
      w.users.fetch_sub(1);
    } else {
      slot->inside.store(nullptr, std::memory_order_release);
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
  if (!m.settled) {
    m.asymmetric.store(Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0);
    m.settled = true;
  }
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
    if (m.asymmetric.load() && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
      (void)Membarrier(MEMBARRIER_CMD_GLOBAL);
    }
    while (w.users.load() != 0 || AnyoneInside(w)) std::this_thread::yield();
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
