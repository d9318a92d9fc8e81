// The card test driver (see card_rig.h).
#include "card_rig.h"

#include <string.h>

namespace card_rig {
namespace {

const ULONG kTag = 0x64726143;  // "Card"

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// The port window of the virtual reader the tests create (its default address).
constexpr ULONG kIoBase = 0x2E0;

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(DriverObject, sizeof(RigExtension), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto *ext = (RigExtension *)device->DeviceExtension;
  auto *reader = (PREADER_EXTENSION)ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), kTag);
  if (reader == nullptr) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = InitSmartcard(&ext->Smartcard, reader, kIoBase);
  if (!NT_SUCCESS(status)) {
    ExFreePool(reader);
    IoDeleteDevice(device);
    return status;
  }
  ext->Smartcard.OsData->DeviceObject = device;
  ext->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
  status = IoRegisterDeviceInterface(Pdo, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr, &ext->Interface);
  if (!NT_SUCCESS(status) || ext->Lower == nullptr) {
    if (ext->Interface.Buffer) RtlFreeUnicodeString(&ext->Interface);
    SmartcardExit(&ext->Smartcard);
    ExFreePool(reader);
    if (ext->Lower) IoDetachDevice(ext->Lower);
    IoDeleteDevice(device);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS CreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto *ext = (RigExtension *)DeviceObject->DeviceExtension;
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) {
    NTSTATUS status = SmartcardAcquireRemoveLock(&ext->Smartcard);
    return CompleteWith(Irp, NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_REMOVED);
  }
  SmartcardReleaseRemoveLock(&ext->Smartcard);
  return CompleteWith(Irp, STATUS_SUCCESS);
}

NTSTATUS Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SlotCleanupNotification(DeviceObject);
  return CompleteWith(Irp, STATUS_SUCCESS);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto *ext = (RigExtension *)DeviceObject->DeviceExtension;
  if (!NT_SUCCESS(SmartcardAcquireRemoveLock(&ext->Smartcard))) return CompleteWith(Irp, STATUS_DEVICE_REMOVED);
  NTSTATUS status = SmartcardDeviceControl(&ext->Smartcard, Irp);
  SmartcardReleaseRemoveLock(&ext->Smartcard);
  return status;
}

NTSTATUS Pnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto *ext = (RigExtension *)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION x = &ext->Smartcard;
  if (!NT_SUCCESS(SmartcardAcquireRemoveLock(x))) return CompleteWith(Irp, STATUS_DEVICE_REMOVED);
  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  PDEVICE_OBJECT lower = ext->Lower;
  if (minor == IRP_MN_REMOVE_DEVICE) {
    SlotRemoveNotification(x);
    SmartcardReleaseRemoveLockAndWait(x);
    IoSetDeviceInterfaceState(&ext->Interface, FALSE);
    RtlFreeUnicodeString(&ext->Interface);
    PREADER_EXTENSION reader = x->ReaderExtension;
    SmartcardExit(x);
    ExFreePool(reader);
    IoDetachDevice(lower);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IofCallDriver(lower, Irp);
    IoDeleteDevice(DeviceObject);
    return status;
  }
  if (minor == IRP_MN_START_DEVICE) {
    x->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    IoSetDeviceInterfaceState(&ext->Interface, TRUE);
  }
  SmartcardReleaseRemoveLock(x);
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(lower, Irp);
}

NTSTATUS PowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto *ext = (RigExtension *)DeviceObject->DeviceExtension;
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(ext->Lower, Irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto *ext = (RigExtension *)DeviceObject->DeviceExtension;
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(ext->Lower, Irp);
}

VOID Unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS InitSmartcard(PSMARTCARD_EXTENSION x, PREADER_EXTENSION reader, ULONG ioBase) {
  RtlZeroMemory(reader, sizeof(*reader));
  reader->IoBase = ioBase;
  reader->ReaderPowerState = SLOT_READER_WORKING;
  KeInitializeEvent(&reader->DelayEvent, SynchronizationEvent, FALSE);
  x->Version = SMCLIB_VERSION;
  x->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  x->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_PCMCIA;
  x->ReaderCapabilities.CLKFrequency.Default = x->ReaderCapabilities.CLKFrequency.Max = 3571;
  x->ReaderCapabilities.DataRate.Default = x->ReaderCapabilities.DataRate.Max = 9600;
  x->ReaderCapabilities.MaxIFSD = 254;
  x->SmartcardRequest.BufferSize = x->SmartcardReply.BufferSize = 288;
  x->ReaderExtension = reader;
  x->ReaderFunction[RDF_CARD_POWER] = SlotCardPower;
  x->ReaderFunction[RDF_TRANSMIT] = SlotTransmit;
  x->ReaderFunction[RDF_SET_PROTOCOL] = SlotSetProtocol;
  x->ReaderFunction[RDF_CARD_TRACKING] = SlotCardTracking;
  return SmartcardInitialize(x);
}

NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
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

PSMARTCARD_EXTENSION Smartcard(PDEVICE_OBJECT device) {
  return &((RigExtension *)device->DeviceExtension)->Smartcard;
}

}  // namespace card_rig
