// The PC Card bus driver at the bottom of every slot's stack: its physical device objects and
// how it answers what is passed down to it (status settable by tests, inline or from a thread).
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_internal.h"

namespace kernel {
namespace {

struct SlotBus {
  std::map<std::pair<UCHAR, int>, NTSTATUS> statuses;  // (major, minor or -1) -> status
  bool async = false;
  std::vector<std::pair<UCHAR, UCHAR>> seen;
  std::function<void(bool)> powerHook;  // what powers the card in the slot, if connected
  bool powered = true;                  // a card is powered when the bus reports it
};

// Threads completing requests as the bus's interrupt path would. Each is joined, by the next
// one started or by JoinBusCompletions, so none outlives the code it runs.
struct Completions {
  std::mutex lock;
  std::condition_variable idle;
  uint64_t nextId = 0;
  std::map<uint64_t, std::thread> running;
  std::vector<std::thread> finished;  // done with their request, not yet joined
};

struct Bus {
  std::mutex lock;
  SlotBus slots[kSlotCount];
  std::mutex driverLock;
  PDRIVER_OBJECT driver = nullptr;
  Completions completions;
};

Bus &B() { return Record<Bus>(); }

void JoinAll(std::vector<std::thread> &threads) {
  for (std::thread &t : threads) t.join();
  threads.clear();
}

// Completes `irp` from a thread of its own, at DISPATCH_LEVEL as a DPC would.
void CompleteLater(PIRP irp) {
  Completions &c = B().completions;
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    done.swap(c.finished);
    const uint64_t id = c.nextId++;
    // The thread files itself under the lock, so it finds its entry in place.
    c.running.emplace(id, std::thread([id, irp] {
                        EnterSystemThread();
                        KIRQL old;
                        KeRaiseIrql(DISPATCH_LEVEL, &old);
                        IofCompleteRequest(irp, IO_NO_INCREMENT);
                        KeLowerIrql(old);
                        Completions &mine = B().completions;
                        std::lock_guard<std::mutex> guard(mine.lock);
                        auto self = mine.running.find(id);
                        mine.finished.push_back(std::move(self->second));
                        mine.running.erase(self);
                        mine.idle.notify_all();
                      }));
  }
  JoinAll(done);
}

bool HandledPnp(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return true;
    default: return false;
  }
}

// Cuts or restores the card's power; the hook runs outside the bus lock, once per change.
void SetSlotPower(int slot, bool on) {
  std::function<void(bool)> hook;
  {
    std::lock_guard<std::mutex> guard(B().lock);
    SlotBus &s = B().slots[slot];
    if (s.powered == on) return;
    s.powered = on;
    hook = s.powerHook;
  }
  if (hook) hook(on);
}

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const int slot = Ext(device)->slot;
  const UCHAR major = stack->MajorFunction;
  const UCHAR minor = stack->MinorFunction;
  NTSTATUS status;
  bool async;
  {
    std::lock_guard<std::mutex> guard(B().lock);
    SlotBus &s = B().slots[slot];
    s.seen.emplace_back(major, minor);
    async = s.async;
    auto exact = s.statuses.find({major, minor});
    auto any = s.statuses.find({major, -1});
    if (exact != s.statuses.end()) {
      status = exact->second;
    } else if (any != s.statuses.end()) {
      status = any->second;
    } else if (major == IRP_MJ_PNP) {
      status = HandledPnp(minor) ? STATUS_SUCCESS : irp->IoStatus.Status;
    } else if (major == IRP_MJ_SYSTEM_CONTROL) {
      status = irp->IoStatus.Status;
    } else if (major == IRP_MJ_POWER || major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) {
      status = STATUS_SUCCESS;
    } else {
      status = STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  if (major == IRP_MJ_POWER) {
    if (NT_SUCCESS(status) && minor == IRP_MN_SET_POWER) {
      const POWER_STATE state = stack->Parameters.Power.State;
      if (stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(device, DevicePowerState, state);
        if (state.DeviceState == PowerDeviceD0) SetSlotPower(slot, true);
        if (state.DeviceState == PowerDeviceD3) SetSlotPower(slot, false);
      } else if (state.SystemState == PowerSystemShutdown) {
        SetSlotPower(slot, false);
      }
    }
    PoStartNextPowerIrp(irp);
  }
  irp->IoStatus.Status = status;
  if (!async) {
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  IoMarkIrpPending(irp);
  CompleteLater(irp);
  return STATUS_PENDING;
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH &d : driver->MajorFunction) d = BusDispatch;
  return STATUS_SUCCESS;
}

}  // namespace

PDRIVER_OBJECT BusDriver() {
  std::lock_guard<std::mutex> guard(B().driverLock);
  if (B().driver == nullptr) B().driver = LoadDriver(BusEntry, u"pcmcia");
  return B().driver;
}

bool BusDriverLoaded() {
  std::lock_guard<std::mutex> guard(B().driverLock);
  return B().driver != nullptr;
}

void UnloadBusDriver() {
  std::lock_guard<std::mutex> guard(B().driverLock);
  if (B().driver == nullptr) return;
  UnloadDriver(B().driver);
  B().driver = nullptr;
}

size_t BusThreadCount() {
  Completions &c = B().completions;
  std::lock_guard<std::mutex> guard(c.lock);
  return c.running.size() + c.finished.size();
}

void JoinBusCompletions() {
  Completions &c = B().completions;
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> guard(c.lock);
    c.idle.wait(guard, [&] { return c.running.empty(); });
    done.swap(c.finished);
  }
  JoinAll(done);
}

PDEVICE_OBJECT CreateBusDevice(int slot) {
  PDRIVER_OBJECT bus = BusDriver();
  ScopedContext scope(bus, nullptr);
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(
          IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
    return nullptr;
  }
  Ext(pdo)->slot = slot;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> guard(B().lock);
    B().slots[slot].powered = true;  // a card that arrives is powered by the bus
  }
  return pdo;
}

void SetBusStatus(int slot, UCHAR major, std::optional<UCHAR> minor, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(B().lock);
  B().slots[slot].statuses[{major, minor ? int{*minor} : -1}] = status;
}

void SetBusCompletesAsynchronously(int slot, bool async) {
  std::lock_guard<std::mutex> guard(B().lock);
  B().slots[slot].async = async;
}

void SetSlotPowerHook(int slot, std::function<void(bool)> hook) {
  std::lock_guard<std::mutex> guard(B().lock);
  B().slots[slot].powerHook = std::move(hook);
}

bool SlotPowered(int slot) {
  std::lock_guard<std::mutex> guard(B().lock);
  return B().slots[slot].powered;
}

std::vector<std::pair<UCHAR, UCHAR>> BusRequests(int slot) {
  std::lock_guard<std::mutex> guard(B().lock);
  return B().slots[slot].seen;
}

void ResetBus() {
  JoinBusCompletions();  // a finished thread left unjoined would count as leaked at exit
  std::lock_guard<std::mutex> guard(B().lock);
  for (SlotBus &s : B().slots) s = SlotBus{};
}

}  // namespace kernel
