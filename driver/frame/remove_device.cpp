// Device teardown, for a failed creation as for the removal of a reader.
#include "device_extension.h"

VOID SlotRemoveDevice(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_EXTENSION DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension;

  if (DeviceObject == NULL) {
    return;
  }
  DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  SmartcardExtension = &DeviceExtension->SmartcardExtension;

  if (DeviceExtension->PnPDeviceName.Buffer != NULL) {
    IoSetDeviceInterfaceState(&DeviceExtension->PnPDeviceName, FALSE);
  }

  if (SmartcardExtension->VendorAttr.UnitNo < SLOT_MAX_READERS) {
    UnitInUse[SmartcardExtension->VendorAttr.UnitNo] = FALSE;
  }

  if (SmartcardExtension->OsData != NULL) {
    SlotRemoveNotification(SmartcardExtension);
    SmartcardReleaseRemoveLockAndWait(SmartcardExtension);
    // A request that was still in the library when the poll was stopped for removal starts it
    // again on its way out; none is left now, so stop it for good (and wait for a poll still
    // running) before what it reads goes.
    if (DeviceObject->Timer != NULL) {
      IoStopTimer(DeviceObject);
    }
    // A tracking request that passed the removed-check before removal and waited in the library
    // behind another card operation was stored only after the take-out above; nothing would
    // ever complete it once the library is gone. No request is left to store one now.
    SlotRemoveNotification(SmartcardExtension);
    SmartcardExit(SmartcardExtension);
  }

  if (DeviceExtension->PnPDeviceName.Buffer != NULL) {
    RtlFreeUnicodeString(&DeviceExtension->PnPDeviceName);
  }

  if (DeviceExtension->LinkName.Buffer != NULL) {
    IoDeleteSymbolicLink(&DeviceExtension->LinkName);
    RtlFreeUnicodeString(&DeviceExtension->LinkName);
  }

  if (SmartcardExtension->ReaderExtension != NULL) {
    ExFreePool(SmartcardExtension->ReaderExtension);
    SmartcardExtension->ReaderExtension = NULL;
  }

  if (DeviceExtension->AttachedDeviceObject != NULL) {
    IoDetachDevice(DeviceExtension->AttachedDeviceObject);
    DeviceExtension->AttachedDeviceObject = NULL;
  }

  IoDeleteDevice(DeviceObject);
}
