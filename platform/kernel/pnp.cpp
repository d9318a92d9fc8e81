// The PnP manager's side of PC Card slots: arrival (add-device, start with resources), the
// stop and remove sequences, surprise removal, and the system's sleep and wake sequences.
#include <cstring>
#include <mutex>
#include <string>

#include "kernel_internal.h"

namespace kernel {
namespace {

// The bus's record of one slot. pdo stays null while the slot is empty. surpriseRemoved is set
// once IRP_MN_SURPRISE_REMOVAL has gone down; from then on the power sequences skip the slot, and
// LastHandleClosed sends the remove if handles were still open.
struct Slot {
  PDEVICE_OBJECT pdo = nullptr;
  bool surpriseRemoved = false;
};

struct Pnp {
  // Recursive, so a thread that already holds it for an operation can lock it again without
  // deadlocking.
  std::recursive_mutex lock;  // one PnP or system power operation at a time, as on the system
  Slot slots[kSlotCount];
};

Pnp &M() { return Record<Pnp>(); }

bool ValidSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

// A resource list with one full descriptor holding `descriptors`.
std::vector<UCHAR> BuildList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> &descriptors) {
  const size_t count = descriptors.size();
  // CM_RESOURCE_LIST already holds one full descriptor with room for one partial descriptor, so
  // only count - 1 more are added. With 3 descriptors the size is sizeof(CM_RESOURCE_LIST) + 2
  // descriptors; with 0 or 1 it is the base size alone.
  const size_t bytes = sizeof(CM_RESOURCE_LIST) + (count > 1 ? count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  // Zero-filled, so fields not set below, such as the unused parts of each descriptor, read as
  // zero.
  std::vector<UCHAR> memory(bytes, 0);
  auto *list = reinterpret_cast<PCM_RESOURCE_LIST>(memory.data());
  list->Count = 1;
  list->List[0].InterfaceType = PCMCIABus;
  list->List[0].BusNumber = 0;
  list->List[0].PartialResourceList.Version = 1;
  list->List[0].PartialResourceList.Revision = 1;
  list->List[0].PartialResourceList.Count = static_cast<ULONG>(count);
  if (count > 0) {
    std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, descriptors.data(),
                count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  }
  return memory;
}

// Sends one request to the top of the slot's stack from this thread and returns its status.
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill) {
  // The request goes to the top of the stack, and its StackSize gives every driver down to the
  // physical device object a stack location. The reference is released only after the request has
  // come back.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  PIRP irp = AllocateSystemIrp(top->StackSize, nullptr);
  // A request that no driver handles and that is passed down to the bus returns
  // STATUS_NOT_SUPPORTED.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = FirstStackLocation(irp);
  stack->MajorFunction = major;
  stack->MinorFunction = minor;
  if (fill) fill(stack);
  const NTSTATUS status = CallAndWait(top, irp);
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

// After IRP_MN_REMOVE_DEVICE: the function driver must have gone; the bus deletes its device.
void FinishRemoval(int slot) {
  // The slot reads as empty from here on, whichever way the attachment check goes. When the check
  // reports a violation, the physical device object is not deleted.
  PDEVICE_OBJECT pdo = M().slots[slot].pdo;
  M().slots[slot] = Slot{};
  if (pdo->AttachedDevice != nullptr) {
    Violate("DEVICE_NOT_REMOVED", "the function driver was still attached after IRP_MN_REMOVE_DEVICE");
    return;
  }
  ForgetInterfacesOf(pdo);
  // Deleted in the bus driver's context, because the bus driver owns the physical device object.
  ScopedContext scope(BusDriver(), pdo);
  IoDeleteDevice(pdo);
}

// The caller holds M().lock. An empty slot gets STATUS_NO_SUCH_DEVICE without sending anything.
NTSTATUS SendLocked(int slot, UCHAR minor, const SlotResources &resources) {
  PDEVICE_OBJECT pdo = M().slots[slot].pdo;
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  // These buffers live until Send returns, and Send returns only after the request has reached its
  // issuer. The resource lists the start request points at therefore stay valid while drivers read
  // them.
  std::vector<UCHAR> raw, translated;
  if (minor == IRP_MN_START_DEVICE) {
    raw = BuildList(resources.descriptors);
    // The raw and translated lists are built from the same descriptors, so a driver sees identical
    // resources in both.
    translated = BuildList(resources.descriptors);
  }
  const NTSTATUS status = Send(pdo, IRP_MJ_PNP, minor, [&](PIO_STACK_LOCATION stack) {
    if (minor == IRP_MN_START_DEVICE) {
      stack->Parameters.StartDevice.AllocatedResources = reinterpret_cast<PCM_RESOURCE_LIST>(raw.data());
      stack->Parameters.StartDevice.AllocatedResourcesTranslated =
          reinterpret_cast<PCM_RESOURCE_LIST>(translated.data());
    }
  });
  // The removal is finished whatever status the drivers returned for IRP_MN_REMOVE_DEVICE.
  if (minor == IRP_MN_REMOVE_DEVICE) FinishRemoval(slot);
  return status;
}

NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
  return Send(pdo, IRP_MJ_POWER, minor, [state](PIO_STACK_LOCATION stack) {
    stack->Parameters.Power.Type = SystemPowerState;
    stack->Parameters.Power.State.SystemState = state;
    // Working maps to PowerActionNone, Shutdown to Shutdown and Hibernate to Hibernate. Every
    // other state, such as the sleep states, maps to PowerActionSleep.
    stack->Parameters.Power.ShutdownType = state == PowerSystemWorking     ? PowerActionNone
                                           : state == PowerSystemShutdown  ? PowerActionShutdown
                                           : state == PowerSystemHibernate ? PowerActionHibernate
                                                                           : PowerActionSleep;
  });
}

}  // namespace

CM_PARTIAL_RESOURCE_DESCRIPTOR PortDescriptor(ULONG base, ULONG length) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypePort;
  d.ShareDisposition = CmResourceShareDeviceExclusive;
  d.Flags = CM_RESOURCE_PORT_IO;
  // The 32-bit base is widened into the 64-bit physical address.
  d.u.Port.Start.QuadPart = base;
  d.u.Port.Length = length;
  return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptDescriptor(ULONG level, ULONG vector) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypeInterrupt;
  d.ShareDisposition = CmResourceShareDeviceExclusive;
  d.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
  d.u.Interrupt.Level = level;
  d.u.Interrupt.Vector = vector;
  // An affinity mask with only bit 0 set, which is the first processor.
  d.u.Interrupt.Affinity = 1;
  return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryDescriptor(ULONG start, ULONG length) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypeMemory;
  d.ShareDisposition = CmResourceShareDeviceExclusive;
  d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
  d.u.Memory.Start.QuadPart = start;
  d.u.Memory.Length = length;
  return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR DevicePrivateDescriptor(ULONG data0, ULONG data1, ULONG data2) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  // ShareDisposition and Flags stay zero for this type.
  d.Type = CmResourceTypeDevicePrivate;
  d.u.DevicePrivate.Data[0] = data0;
  d.u.DevicePrivate.Data[1] = data1;
  d.u.DevicePrivate.Data[2] = data2;
  return d;
}

// The sequence is add-device at PASSIVE_LEVEL in the driver's context, then start with the given
// resources. When the start fails, a remove follows, which empties the slot again. The status
// returned is the start's, not the remove's.
NTSTATUS PopulateSlot(int slot, PDRIVER_OBJECT driver, const SlotResources &resources) {
  if (!ValidSlot(slot) || driver == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // A slot that is already populated is left untouched, and no device is created.
  if (M().slots[slot].pdo != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  PDEVICE_OBJECT pdo = CreateBusDevice(slot);
  if (pdo == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A driver without an add-device routine fails here, and the new physical device object is
  // deleted below.
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (driver->DriverExtension->AddDevice != nullptr) {
    ScopedContext scope(driver, nullptr);
    status = driver->DriverExtension->AddDevice(driver, pdo);
  }
  CheckIrqlRestored(PASSIVE_LEVEL, "an add-device routine");
  // An add-device routine that reports success but attaches nothing counts as failed.
  if (NT_SUCCESS(status) && pdo->AttachedDevice == nullptr) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    if (pdo->AttachedDevice != nullptr) {
      Violate("ADD_DEVICE_FAILED_BUT_ATTACHED", "an add-device routine failed but left a device attached");
      return status;
    }
    ScopedContext scope(BusDriver(), pdo);
    IoDeleteDevice(pdo);
    return status;
  }
  if (pdo->AttachedDevice->Flags & DO_DEVICE_INITIALIZING) {
    // Reported, but the sequence goes on and the device is still started.
    Violate("DEVICE_STILL_INITIALIZING", "the add-device routine did not clear DO_DEVICE_INITIALIZING");
  }
  // Recorded before the start, because SendLocked looks up the device by its slot.
  M().slots[slot].pdo = pdo;
  status = SendLocked(slot, IRP_MN_START_DEVICE, resources);
  if (!NT_SUCCESS(status)) SendLocked(slot, IRP_MN_REMOVE_DEVICE, {});
  return status;
}

PDEVICE_OBJECT SlotPhysicalDevice(int slot) {
  if (!ValidSlot(slot)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  return M().slots[slot].pdo;
}

PDEVICE_OBJECT SlotTopDevice(int slot) {
  PDEVICE_OBJECT pdo = SlotPhysicalDevice(slot);
  // Unlike Send, this takes no reference on the returned device, and the lock is not held once
  // SlotPhysicalDevice returns.
  return pdo ? IoGetAttachedDevice(pdo) : nullptr;
}

NTSTATUS SendPnp(int slot, UCHAR minor, const SlotResources &resources) {
  if (!ValidSlot(slot)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  return SendLocked(slot, minor, resources);
}

NTSTATUS SendSystemControl(int slot) {
  if (!ValidSlot(slot)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  PDEVICE_OBJECT pdo = M().slots[slot].pdo;
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  // Minor 0 with nothing filled in; the status preset in Send applies if nobody handles it.
  return Send(pdo, IRP_MJ_SYSTEM_CONTROL, 0, nullptr);
}

NTSTATUS RemoveSlot(int slot) {
  if (!ValidSlot(slot)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // When the query is refused, the slot's stack gets a cancel, unless the slot was empty and there
  // is nothing to cancel. The query's status is returned.
  const NTSTATUS query = SendLocked(slot, IRP_MN_QUERY_REMOVE_DEVICE, {});
  if (!NT_SUCCESS(query)) {
    if (query != STATUS_NO_SUCH_DEVICE) SendLocked(slot, IRP_MN_CANCEL_REMOVE_DEVICE, {});
    return query;
  }
  return SendLocked(slot, IRP_MN_REMOVE_DEVICE, {});
}

// The sequence is query-stop, stop, then a start with the new resources. If the stop fails, no
// restart follows, and the stop's status is returned.
NTSTATUS RebalanceSlot(int slot, const SlotResources &resources) {
  if (!ValidSlot(slot)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  const NTSTATUS query = SendLocked(slot, IRP_MN_QUERY_STOP_DEVICE, {});
  if (!NT_SUCCESS(query)) {
    if (query != STATUS_NO_SUCH_DEVICE) SendLocked(slot, IRP_MN_CANCEL_STOP_DEVICE, {});
    return query;
  }
  const NTSTATUS stop = SendLocked(slot, IRP_MN_STOP_DEVICE, {});
  if (!NT_SUCCESS(stop)) return stop;
  return SendLocked(slot, IRP_MN_START_DEVICE, resources);
}

NTSTATUS SurpriseRemoveSlot(int slot) {
  if (!ValidSlot(slot)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  PDEVICE_OBJECT pdo = M().slots[slot].pdo;
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS status = SendLocked(slot, IRP_MN_SURPRISE_REMOVAL, {});
  // Set whatever status the surprise removal returned. With handles open, the remove waits for
  // LastHandleClosed; with none open, it is sent now.
  M().slots[slot].surpriseRemoved = true;
  if (Ext(pdo)->openHandles.load() == 0) SendLocked(slot, IRP_MN_REMOVE_DEVICE, {});
  return status;
}

// Called when the last handle to a slot's stack has been closed.
void LastHandleClosed(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // Scans every slot because only the device is known. FinishRemoval clears the slot, so the
  // remove is not sent twice.
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (M().slots[slot].pdo == pdo && M().slots[slot].surpriseRemoved) SendLocked(slot, IRP_MN_REMOVE_DEVICE, {});
  }
}

// Each live slot is queried in slot order. If slots 0 and 1 agree and slot 2 refuses, 0 and 1 get
// SET_POWER Working, while 2 and later slots get nothing, and slot 2's status is returned. If all
// agree, each gets SET_POWER with the state, every one of them is sent even after a failure, and
// the first failure is returned.
NTSTATUS SystemSleep(SYSTEM_POWER_STATE state) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  std::vector<PDEVICE_OBJECT> queried;
  for (Slot &s : M().slots) {
    if (s.pdo == nullptr || s.surpriseRemoved) continue;
    const NTSTATUS status = SendPower(s.pdo, IRP_MN_QUERY_POWER, state);
    if (!NT_SUCCESS(status)) {
      // The system stays up: those that agreed are told that it keeps working.
      for (PDEVICE_OBJECT pdo : queried) SendPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking);
      return status;
    }
    queried.push_back(s.pdo);
  }
  NTSTATUS result = STATUS_SUCCESS;
  for (PDEVICE_OBJECT pdo : queried) {
    const NTSTATUS status = SendPower(pdo, IRP_MN_SET_POWER, state);
    if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
  }
  return result;
}

NTSTATUS SystemWake() {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  NTSTATUS result = STATUS_SUCCESS;
  // Every live slot is told Working even after one fails; the first failure is the result.
  for (Slot &s : M().slots) {
    if (s.pdo == nullptr || s.surpriseRemoved) continue;
    const NTSTATUS status = SendPower(s.pdo, IRP_MN_SET_POWER, PowerSystemWorking);
    if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
  }
  return result;
}

void ResetSystem() {
  ResetEventLog();
  ResetPool();
  ResetPower();
  ResetBus();
  ResetRegistry();
  ResetSettings();
}

}  // namespace kernel
