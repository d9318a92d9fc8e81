// Driver entry: the dispatch table and the driver-wide unit numbers.
#include "device_extension.h"

// Static storage starts zeroed, so every unit number is free when the driver loads.
BOOLEAN UnitInUse[SLOT_MAX_READERS];

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  // Create and close share one routine, which tells them apart by the stack location's major
  // function.
  DriverObject->MajorFunction[IRP_MJ_CREATE] = SlotCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = SlotCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = SlotCleanup;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SlotDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SlotSystemControl;
  DriverObject->MajorFunction[IRP_MJ_PNP] = SlotPnP;
  DriverObject->MajorFunction[IRP_MJ_POWER] = SlotPower;
  // Called once for each physical reader the bus reports; one more is refused while both unit
  // numbers are held.
  DriverObject->DriverExtension->AddDevice = SlotAddDevice;
  DriverObject->DriverUnload = SlotUnload;
  return STATUS_SUCCESS;
}

VOID SlotUnload(PDRIVER_OBJECT DriverObject) { UNREFERENCED_PARAMETER(DriverObject); }
