// Port I/O dispatch: each access is charged to the clock, then handed to the claiming device.
#include "hal.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "clock.h"

namespace kernel {
namespace {

struct Window {
  ULONG count;
  PortDevice *device;
};

struct PortMap {
  std::shared_mutex lock;       // shared while a device is being called, exclusive to change
  std::map<ULONG, Window> byBase;

  // The window holding `port`, or nullptr. Caller holds `lock`.
  const Window *Find(ULONG port, ULONG *offset) const {
    auto it = byBase.upper_bound(port);
    if (it == byBase.begin()) return nullptr;
    --it;
    if (port - it->first >= it->second.count) return nullptr;
    *offset = port - it->first;
    return &it->second;
  }
};

PortMap &Ports() {
  static PortMap *map = new PortMap;
  return *map;
}

}  // namespace

bool RegisterPortDevice(ULONG base, ULONG count, PortDevice *device) {
  if (count == 0 || device == nullptr || base + count < base) return false;
  PortMap &m = Ports();
  std::unique_lock<std::shared_mutex> guard(m.lock);
  for (const auto &[otherBase, window] : m.byBase) {
    if (base < otherBase + window.count && otherBase < base + count) return false;
  }
  m.byBase.emplace(base, Window{count, device});
  return true;
}

void UnregisterPortDevice(PortDevice *device) {
  PortMap &m = Ports();
  std::unique_lock<std::shared_mutex> guard(m.lock);
  for (auto it = m.byBase.begin(); it != m.byBase.end();) {
    it = it->second.device == device ? m.byBase.erase(it) : std::next(it);
  }
}

}  // namespace kernel

UCHAR READ_PORT_UCHAR(PUCHAR Port) {
  kernel::ClockChargePortAccess();
  kernel::PortMap &m = kernel::Ports();
  std::shared_lock<std::shared_mutex> guard(m.lock);
  ULONG offset = 0;
  const kernel::Window *w = m.Find(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Port)), &offset);
  return w ? w->device->ReadPort(offset) : 0xFF;
}

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
  kernel::ClockChargePortAccess();
  kernel::PortMap &m = kernel::Ports();
  std::shared_lock<std::shared_mutex> guard(m.lock);
  ULONG offset = 0;
  const kernel::Window *w = m.Find(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Port)), &offset);
  if (w) w->device->WritePort(offset, Value);
}
