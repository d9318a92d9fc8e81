// The smart card test-driver skeleton (see smartcard_test_driver.h).
#include "smartcard_test_driver.h"

#include "device_extension.h"

namespace rigtest {
namespace {

// The callbacks given to SmartcardDriverEntry, read by every routine below, so they must be set
// before any device is added; Prepare is called without a null check, while Release, Cleanup and
// Removing may be null.
const SmartcardDriverCallbacks *g_callbacks = nullptr;

SmartcardDriverExtension *ExtensionOf(PDEVICE_OBJECT DeviceObject) {
  return (SmartcardDriverExtension *)DeviceObject->DeviceExtension;
}

// Calls the Release hook only when one was given, so each teardown path can call this
// unconditionally.
VOID Release(PSMARTCARD_EXTENSION x) {
  if (g_callbacks->Release != nullptr) g_callbacks->Release(x);
}

// Capabilities are filled before Prepare, and SmartcardInitialize runs only after Prepare
// succeeds; if initialization fails, Release undoes Prepare before the device is deleted.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(DriverObject, sizeof(SmartcardDriverExtension), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE, &device);
  if (!NT_SUCCESS(status)) return status;
  SmartcardDriverExtension *ext = ExtensionOf(device);
  PSMARTCARD_EXTENSION x = &ext->Smartcard;
  FillReaderCapabilities(x);
  status = g_callbacks->Prepare(x);
  if (NT_SUCCESS(status)) {
    status = SmartcardInitialize(x);
    if (!NT_SUCCESS(status)) Release(x);
  }
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  x->OsData->DeviceObject = device;
  ext->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
  status = IoRegisterDeviceInterface(Pdo, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr, &ext->Interface);
  // Undoes setup in reverse order: the interface string if one was allocated, the library, the
  // hooks, the attachment if any, then the device. A missing lower device with a successful
  // registration still returns STATUS_UNSUCCESSFUL.
  if (!NT_SUCCESS(status) || ext->Lower == nullptr) {
    if (ext->Interface.Buffer) RtlFreeUnicodeString(&ext->Interface);
    SmartcardExit(x);
    Release(x);
    if (ext->Lower) IoDetachDevice(ext->Lower);
    IoDeleteDevice(device);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  device->Flags |= DO_BUFFERED_IO;
  // Cleared last, so the I/O manager sends requests only after setup has finished.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// A create keeps the remove lock until its close releases it, so removal waits for open handles;
// once removal has begun, a create fails with STATUS_DEVICE_REMOVED.
NTSTATUS CreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SmartcardDriverExtension *ext = ExtensionOf(DeviceObject);
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) {
    NTSTATUS status = SmartcardAcquireRemoveLock(&ext->Smartcard);
    return CompleteWith(Irp, NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_REMOVED);
  }
  SmartcardReleaseRemoveLock(&ext->Smartcard);
  return CompleteWith(Irp, STATUS_SUCCESS);
}

NTSTATUS Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (g_callbacks->Cleanup != nullptr) g_callbacks->Cleanup(DeviceObject);
  return CompleteWith(Irp, STATUS_SUCCESS);
}

// Holds the remove lock only while SmartcardDeviceControl runs; that call handles the IRP itself,
// so its status is returned unchanged.
NTSTATUS DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SmartcardDriverExtension *ext = ExtensionOf(DeviceObject);
  if (!NT_SUCCESS(SmartcardAcquireRemoveLock(&ext->Smartcard))) return CompleteWith(Irp, STATUS_DEVICE_REMOVED);
  NTSTATUS status = SmartcardDeviceControl(&ext->Smartcard, Irp);
  SmartcardReleaseRemoveLock(&ext->Smartcard);
  return status;
}

// Entered with the remove lock still held by Pnp. The wait drops that hold and blocks until every
// other holder, open handles included, has released. Only then are the interface and library torn
// down and the IRP passed down, before the device is deleted.
NTSTATUS Remove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SmartcardDriverExtension *ext = ExtensionOf(DeviceObject);
  PSMARTCARD_EXTENSION x = &ext->Smartcard;
  PDEVICE_OBJECT lower = ext->Lower;
  if (g_callbacks->Removing != nullptr) g_callbacks->Removing(x);
  SmartcardReleaseRemoveLockAndWait(x);
  IoSetDeviceInterfaceState(&ext->Interface, FALSE);
  RtlFreeUnicodeString(&ext->Interface);
  SmartcardExit(x);
  Release(x);
  IoDetachDevice(lower);
  IoSkipCurrentIrpStackLocation(Irp);
  NTSTATUS status = IofCallDriver(lower, Irp);
  IoDeleteDevice(DeviceObject);
  return status;
}

// A start marks the slot absent and enables the interface. Every minor except remove releases the
// lock and passes the IRP down unchanged.
NTSTATUS Pnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SmartcardDriverExtension *ext = ExtensionOf(DeviceObject);
  PSMARTCARD_EXTENSION x = &ext->Smartcard;
  if (!NT_SUCCESS(SmartcardAcquireRemoveLock(x))) return CompleteWith(Irp, STATUS_DEVICE_REMOVED);
  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  if (minor == IRP_MN_REMOVE_DEVICE) return Remove(DeviceObject, Irp);
  if (minor == IRP_MN_START_DEVICE) {
    x->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    IoSetDeviceInterfaceState(&ext->Interface, TRUE);
  }
  SmartcardReleaseRemoveLock(x);
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(ext->Lower, Irp);
}

NTSTATUS PowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // Lets the next power IRP be sent before this one is forwarded unchanged.
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(ExtensionOf(DeviceObject)->Lower, Irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(ExtensionOf(DeviceObject)->Lower, Irp);
}

VOID Unload(PDRIVER_OBJECT) {}

}  // namespace

// Reports zero bytes of information and returns the same status, so a dispatch routine can return
// this call directly.
NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

VOID FillReaderCapabilities(PSMARTCARD_EXTENSION x) { SlotFillReaderCapabilities(x); }

// Create and close share one routine, and system control passes straight down. Unload does nothing
// because each device is torn down at its remove.
NTSTATUS SmartcardDriverEntry(PDRIVER_OBJECT DriverObject, const SmartcardDriverCallbacks *callbacks) {
  g_callbacks = callbacks;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  DriverObject->MajorFunction[IRP_MJ_PNP] = Pnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
  DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PassDown;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

// Valid only for devices made by AddDevice, whose extension is a SmartcardDriverExtension.
PSMARTCARD_EXTENSION SmartcardOf(PDEVICE_OBJECT device) { return &ExtensionOf(device)->Smartcard; }

}  // namespace rigtest
