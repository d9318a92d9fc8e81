// Port I/O dispatch: each access is charged to the clock, then handed to the claiming device.
// The window table is read without a lock on every access (the driver polls the status
// register in tight loops); an access counts itself inside its window, and a release waits
// until no access is inside the device.
#include "hal.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "clock.h"

namespace kernel {
namespace {

constexpr int kMaxWindows = 16;

struct Window {
  std::atomic<ULONG> base{0};
  std::atomic<ULONG> count{0};
  std::atomic<PortDevice *> device{nullptr};  // null: the entry is free
  std::atomic<int> users{0};                  // accesses inside the device now
};

struct PortMap {
  std::mutex change;  // one register or release at a time
  Window windows[kMaxWindows];
  std::atomic<int> used{0};  // entries ever used; the rest are never looked at
};

// Constant-initialised and trivially destroyed: usable by late callers on other threads after
// static destruction.
constinit PortMap ports;

// Runs `access` on the device claiming `port`, or returns false when nobody claims it.
template <typename Access>
bool Dispatch(ULONG port, Access access) {
  const int used = ports.used.load();
  for (int i = 0; i < used; ++i) {
    Window &w = ports.windows[i];
    PortDevice *device = w.device.load();
    if (device == nullptr) continue;
    const ULONG offset = port - w.base.load();
    if (offset >= w.count.load()) continue;
    w.users.fetch_add(1);
    // A release that ran meanwhile has seen no user, so the device may be gone: look again.
    const bool still = w.device.load() == device;
    if (still) access(device, offset);
    w.users.fetch_sub(1);
    if (still) return true;
  }
  return false;
}

}  // namespace

bool RegisterPortDevice(ULONG base, ULONG count, PortDevice *device) {
  if (count == 0 || device == nullptr || base + count < base) return false;
  std::lock_guard<std::mutex> guard(ports.change);
  Window *free = nullptr;
  for (Window &w : ports.windows) {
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
  const int index = static_cast<int>(free - ports.windows);
  if (ports.used.load() <= index) ports.used.store(index + 1);
  return true;
}

void UnregisterPortDevice(PortDevice *device) {
  std::lock_guard<std::mutex> guard(ports.change);
  for (Window &w : ports.windows) {
    if (w.device.load() != device) continue;
    w.device.store(nullptr);
    while (w.users.load() != 0) std::this_thread::yield();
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
