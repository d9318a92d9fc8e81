// The test driver: plain kernel-style routines over the stand-in.
#include "test_driver.h"

#include <cstring>
#include <string>

namespace td {
namespace {

// One record shared by every routine of the driver and handed to tests through Seen(); its
// failAddDevice and requestPowerOnSystemIrps fields steer AddDevice and Power.
Record record;

// Returns the status it stored, so dispatch routines can return Complete(...) directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The event is set only when the lower driver returned pending, since only then does the caller
// wait. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the IRP stays with this
// driver and must be completed again.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for it to come back, still owned by this driver.
NTSTATUS CallLowerAndWait(Extension *ext, PIRP irp) {
  // A stack event is enough because, when the request pends, this frame waits until the completion
  // routine has signalled.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The lower driver gets the same parameters, and the completion routine is set in its location.
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The routine runs on success, error and cancel alike, so the wait always ends.
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  // Power requests must go down through PoCallDriver, and every other request through
  // IofCallDriver.
  NTSTATUS status = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER ? PoCallDriver(ext->lower, irp)
                                                                                     : IofCallDriver(ext->lower, irp);
  // Without pending, the returned status is final and the completion routine ran without
  // signalling, so there is nothing to wait for.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

// Runs with the cancel spin lock held. It clears held only if it still points at this IRP, and
// releases the lock before completing.
VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  auto *ext = static_cast<Extension *>(device->DeviceExtension);
  if (ext->held == irp) ext->held = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  record.Add("cancelled");
  Complete(irp, STATUS_CANCELLED, 0);
}

// Takes the held request out under the cancel spin lock; NULL when the cancel routine has it.
PIRP TakeHeld(Extension *ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = ext->held;
  if (irp != nullptr) {
    // held is cleared even when the cancel routine owns the IRP; CancelHeld then finds it already
    // gone and skips its own clear.
    ext->held = nullptr;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) irp = nullptr;  // being cancelled
  }
  IoReleaseCancelSpinLock(irql);
  return irp;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // Lets a test make adding the device fail before anything is created.
  if (record.failAddDevice) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto *ext = static_cast<Extension *>(device->DeviceExtension);
  ext->self = device;
  KeInitializeSpinLock(&ext->lock);
  ext->scratch = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
  if (ext->scratch == nullptr) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  status = IoRegisterDeviceInterface(pdo, &kInterface, nullptr, &ext->interfaceName);
  // Each failure undoes the earlier steps in reverse order. When registration succeeded but
  // attaching gave null, the status would still read success, hence STATUS_UNSUCCESSFUL.
  if (!NT_SUCCESS(status) || ext->lower == nullptr) {
    if (ext->lower != nullptr) IoDetachDevice(ext->lower);
    ExFreePool(ext->scratch);
    IoDeleteDevice(device);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // Cleared only once the device is fully set up.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Called on remove: completes any held request with STATUS_DELETE_PENDING, stops the timer,
// disables the interface, and frees the name and scratch.
void Teardown(Extension *ext) {
  if (PIRP held = TakeHeld(ext)) Complete(held, STATUS_DELETE_PENDING, 0);
  IoStopTimer(ext->self);
  IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
  RtlFreeUnicodeString(&ext->interfaceName);
  ExFreePool(ext->scratch);
  ext->scratch = nullptr;
}

void ReadResources(Extension *ext, PIO_STACK_LOCATION stack) {
  // Reset first, so a start without a port leaves portBase 0, which Pnp treats as a failure.
  ext->portBase = 0;
  ext->portLength = 0;
  ext->descriptorCount = 0;
  PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
  PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
  if (translated == nullptr || translated->Count == 0) return;
  const CM_PARTIAL_RESOURCE_LIST &list = translated->List[0].PartialResourceList;
  ext->descriptorCount = list.Count;
  for (ULONG i = 0; i < list.Count; ++i) {
    // Only port descriptors of the first list count; with several, the last one wins.
    if (list.PartialDescriptors[i].Type != CmResourceTypePort) continue;
    ext->portBase = list.PartialDescriptors[i].u.Port.Start.LowPart;
    ext->portLength = list.PartialDescriptors[i].u.Port.Length;
  }
  // True only when the raw resources are one list whose descriptors are byte-for-byte those of the
  // translated list.
  ext->rawMatchesTranslated = raw != nullptr && raw->Count == 1 &&
                              raw->List[0].PartialResourceList.Count == list.Count &&
                              std::memcmp(raw->List[0].PartialResourceList.PartialDescriptors, list.PartialDescriptors,
                                          list.Count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)) == 0;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto *ext = static_cast<Extension *>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = stack->MinorFunction;
  record.Add("pnp:" + std::to_string(minor));
  NTSTATUS status;
  // Every minor code is recorded as "pnp:" plus its number before it is handled.
  switch (minor) {
    case IRP_MN_START_DEVICE:
      // The lower stack starts first. The IRP is still held afterwards, so its stack location and
      // resources can be read.
      status = CallLowerAndWait(ext, irp);
      if (NT_SUCCESS(status)) {
        ReadResources(ext, stack);
        if (ext->portBase == 0) {
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
          IoSetDeviceInterfaceState(&ext->interfaceName, TRUE);
          IoInitializeTimer(device, TimerRoutine, ext);
          IoStartTimer(device);
        }
      }
      return Complete(irp, status, irp->IoStatus.Information);
    // Teardown runs before the request goes down. lower is saved in a local because ext lives in
    // the extension that IoDeleteDevice frees.
    case IRP_MN_REMOVE_DEVICE: {
      Teardown(ext);
      IoSkipCurrentIrpStackLocation(irp);
      PDEVICE_OBJECT lower = ext->lower;
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return IofCallDriver(lower, irp);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      // Only the interface is disabled here; everything else is released on the later remove.
      IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
      IoSkipCurrentIrpStackLocation(irp);
      return IofCallDriver(ext->lower, irp);
    default: status = CallLowerAndWait(ext, irp); return Complete(irp, status, irp->IoStatus.Information);
  }
}

VOID PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  record.powerCompletions++;
  record.lastPowerCompletionStatus = status->Status;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
  auto *ext = static_cast<Extension *>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool system = stack->Parameters.Power.Type == SystemPowerState;
  const ULONG state = system ? static_cast<ULONG>(stack->Parameters.Power.State.SystemState)
                             : static_cast<ULONG>(stack->Parameters.Power.State.DeviceState);
  record.Add(std::string("power:") + (system ? "sys:" : "dev:") +
             (stack->MinorFunction == IRP_MN_QUERY_POWER ? "query:" : "set:") + std::to_string(state));
  // For a system set-power request, and when a test asks for it, the driver requests the matching
  // device state (D0 for working, D3 otherwise) and waits for it before passing the system request
  // down.
  if (system && stack->MinorFunction == IRP_MN_SET_POWER && record.requestPowerOnSystemIrps) {
    POWER_STATE wanted;
    wanted.DeviceState = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    if (PoRequestPowerIrp(device, IRP_MN_SET_POWER, wanted, PowerRequestDone, &done, nullptr) == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
  }
  if (!system && stack->MinorFunction == IRP_MN_SET_POWER)
    PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
  // The next power IRP is started before this one is skipped down the stack.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  // One routine serves create, cleanup and close, telling them apart by the major code.
  record.Add(major == IRP_MJ_CREATE ? "create" : major == IRP_MJ_CLEANUP ? "cleanup" : "close");
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  auto *ext = static_cast<Extension *>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
      // With input 10 and output 4, this completes as too small with Information 0.
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return Complete(irp, STATUS_SUCCESS, in);  // the system buffer already holds the input
    case kHold: {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      // Only one request is held at a time; a second one gets STATUS_DEVICE_BUSY.
      if (ext->held != nullptr) {
        IoReleaseCancelSpinLock(irql);
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
      }
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, CancelHeld);
      // Already cancelled: if the routine just set is taken back, this driver completes the
      // request itself. Otherwise CancelHeld has it, and held is set for it to clear. Either way
      // STATUS_PENDING is returned, since the IRP was marked pending.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        IoReleaseCancelSpinLock(irql);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
      }
      ext->held = irp;
      IoReleaseCancelSpinLock(irql);
      return STATUS_PENDING;
    }
    case kRelease: {
      PIRP held = TakeHeld(ext);
      if (held != nullptr) {
        // The held request gets one byte when its output buffer has room, and nothing otherwise.
        if (IoGetCurrentIrpStackLocation(held)->Parameters.DeviceIoControl.OutputBufferLength >= 1) {
          static_cast<UCHAR *>(held->AssociatedIrp.SystemBuffer)[0] = 0x5A;
          Complete(held, STATUS_SUCCESS, 1);
        } else {
          Complete(held, STATUS_SUCCESS, 0);
        }
      }
      return Complete(irp, held ? STATUS_SUCCESS : STATUS_NOT_FOUND, 0);
    }
    // Reports 100 bytes more than the output buffer holds.
    case kOverReport: return Complete(irp, STATUS_SUCCESS, out + 100);
    // With input 10 and output 4, this gives STATUS_BUFFER_OVERFLOW with Information 4.
    case kEchoPart: return Complete(irp, out < in ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, out < in ? out : in);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS SystemControl(PDEVICE_OBJECT device, PIRP irp) {
  record.Add("wmi");
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(static_cast<Extension *>(device->DeviceExtension)->lower, irp);
}

VOID Unload(PDRIVER_OBJECT) { record.Add("unload"); }

}  // namespace

Record &Seen() { return record; }

VOID TimerRoutine(PDEVICE_OBJECT, PVOID) {
  // Counts every call, and separately those not at DISPATCH_LEVEL.
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) record.timerWrongIrql++;
  record.timerCalls++;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = Pnp;
  driver->MajorFunction[IRP_MJ_POWER] = Power;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SystemControl;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

Extension *ExtensionOf(int slot) {
  PDEVICE_OBJECT top = kernel::SlotTopDevice(slot);
  // Null when the slot is empty or when nothing is attached above the physical device; otherwise
  // the top device's extension is taken to be this driver's.
  if (top == nullptr || top == kernel::SlotPhysicalDevice(slot)) return nullptr;
  return static_cast<Extension *>(top->DeviceExtension);
}

}  // namespace td
