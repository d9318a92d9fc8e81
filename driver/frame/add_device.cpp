// Device creation: unit number, device object, reader record, library, attachment, interface.
#include "device_extension.h"

// Takes the lowest free unit number; SLOT_MAX_READERS when both are taken.
static ULONG SlotTakeUnit(VOID) {
  // The scan starts from 0 each time, so a freed unit is reused first: with units 0 and 1 held and
  // 0 then released, the next reader gets 0 again.
  for (ULONG Unit = 0; Unit < SLOT_MAX_READERS; ++Unit) {
    if (!UnitInUse[Unit]) {
      UnitInUse[Unit] = TRUE;
      return Unit;
    }
  }
  return SLOT_MAX_READERS;
}

// What the library needs before SmartcardInitialize: the reader's capabilities and vendor
// attributes (SlotFillReaderCapabilities), the card operations, the reader record's power state.
static VOID SlotFillSmartcardExtension(PSMARTCARD_EXTENSION SmartcardExtension) {
  SlotFillReaderCapabilities(SmartcardExtension);
  SmartcardExtension->ReaderFunction[RDF_CARD_POWER] = SlotCardPower;
  SmartcardExtension->ReaderFunction[RDF_TRANSMIT] = SlotTransmit;
  SmartcardExtension->ReaderFunction[RDF_SET_PROTOCOL] = SlotSetProtocol;
  SmartcardExtension->ReaderFunction[RDF_CARD_TRACKING] = SlotCardTracking;
  SmartcardExtension->ReaderExtension->ReaderPowerState = SLOT_READER_WORKING;
}

NTSTATUS SlotAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PDEVICE_OBJECT DeviceObject = NULL;
  PDEVICE_EXTENSION DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension;
  PREADER_EXTENSION ReaderExtension;
  ULONG Unit;
  NTSTATUS Status;

  PAGED_CODE();

  Unit = SlotTakeUnit();
  if (Unit == SLOT_MAX_READERS) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  Status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_SMARTCARD, 0, TRUE, &DeviceObject);
  if (!NT_SUCCESS(Status)) {
    SmartcardLogError(DriverObject, SLOT_INSUFFICIENT_RESOURCES, NULL, 0);
    // No device exists yet for SlotRemoveDevice to give the unit back, so it is released by hand.
    UnitInUse[Unit] = FALSE;
    return Status;
  }
  DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  SmartcardExtension = &DeviceExtension->SmartcardExtension;
  // From here on SlotRemoveDevice gives the unit back.
  SmartcardExtension->VendorAttr.UnitNo = Unit;

  DeviceExtension->LegacyWdm = !IoIsWdmVersionAvailable(1, 0x10);

  // ReaderWorking starts clear, so device-control requests wait at the gate until a start opens
  // it; ReaderClosed and ReaderIdle start set because no handle is open and IoCount is 0.
  KeInitializeSpinLock(&DeviceExtension->SpinLock);
  KeInitializeEvent(&DeviceExtension->ReaderRemoved, NotificationEvent, FALSE);
  KeInitializeEvent(&DeviceExtension->ReaderWorking, NotificationEvent, FALSE);
  KeInitializeEvent(&DeviceExtension->ReaderClosed, NotificationEvent, TRUE);
  KeInitializeEvent(&DeviceExtension->ReaderIdle, NotificationEvent, TRUE);

  ReaderExtension = (PREADER_EXTENSION)ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), SLOT_POOL_TAG);
  if (ReaderExtension == NULL) {
    SmartcardLogError(DriverObject, SLOT_INSUFFICIENT_RESOURCES, NULL, 0);
    Status = STATUS_INSUFFICIENT_RESOURCES;
    goto Done;
  }
  // Zeroing leaves IoBase at 0, which a start without a port descriptor treats as no port, and
  // FirmwareVersion at 0 until the reader is read.
  RtlZeroMemory(ReaderExtension, sizeof(READER_EXTENSION));
  KeInitializeEvent(&ReaderExtension->DelayEvent, SynchronizationEvent, FALSE);
  SmartcardExtension->ReaderExtension = ReaderExtension;

  // Needs ReaderExtension attached just above, since the fill writes the reader's power state
  // through it.
  SlotFillSmartcardExtension(SmartcardExtension);

  Status = SmartcardInitialize(SmartcardExtension);
  if (!NT_SUCCESS(Status)) {
    SmartcardLogError(DriverObject, SLOT_INSUFFICIENT_RESOURCES, NULL, 0);
    goto Done;
  }
  // Written only after SmartcardInitialize succeeds, as the library's OsData record is set up
  // there.
  SmartcardExtension->OsData->DeviceObject = DeviceObject;

  DeviceExtension->AttachedDeviceObject = IoAttachDeviceToDeviceStack(DeviceObject, PhysicalDeviceObject);
  if (DeviceExtension->AttachedDeviceObject == NULL) {
    Status = STATUS_UNSUCCESSFUL;
    goto Done;
  }

  Status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_SMARTCARD_READER, NULL,
                                     &DeviceExtension->PnPDeviceName);
  // On a legacy system the symbolic link's status replaces the interface's, so only the link
  // decides whether the add goes on.
  if (DeviceExtension->LegacyWdm) {
    Status = SmartcardCreateLink(&DeviceExtension->LinkName, &DeviceExtension->PnPDeviceName);
  }
  if (!NT_SUCCESS(Status)) {
    goto Done;
  }

  DeviceObject->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // Cleared last and only on success, so the I/O manager sends the device no requests before it is
  // fully built.
  DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;

  // Returns nothing, so a missing or unusable override leaves Status at the success above.
  if (!DeviceExtension->LegacyWdm) {
    SlotReadVendorOverrides(DeviceExtension, PhysicalDeviceObject);
  }

Done:
  // Every jump here follows IoCreateDevice's success, so DeviceObject is never null; the teardown
  // also gives the unit back.
  if (!NT_SUCCESS(Status)) {
    SlotRemoveDevice(DeviceObject);
  }
  return Status;
}
