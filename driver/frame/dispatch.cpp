// Requests through a handle: open and close, cleanup, device control with its gate, and
// system control.
#include "device_extension.h"

VOID SlotOpenGate(PDEVICE_EXTENSION DeviceExtension) {
  KIRQL Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
  DeviceExtension->SleepPending = FALSE;
  KeSetEvent(&DeviceExtension->ReaderWorking, IO_NO_INCREMENT, FALSE);
  KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
}

VOID SlotCountOut(PDEVICE_EXTENSION DeviceExtension) {
  KIRQL Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
  DeviceExtension->IoCount--;
  if (DeviceExtension->IoCount <= 0) {
    KeSetEvent(&DeviceExtension->ReaderIdle, IO_NO_INCREMENT, FALSE);
  }
  KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
}

// Counts the request in. The first of a burst waits until the gate is open; while a sleep
// drains the requests in flight, every new one waits. The gate is looked at again under the
// lock after each wait, so a stop or sleep agreed meanwhile holds the request back as well.
static VOID SlotPassGate(PDEVICE_EXTENSION DeviceExtension) {
  KIRQL Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
  while ((DeviceExtension->IoCount == 0 || DeviceExtension->SleepPending) &&
         KeReadStateEvent(&DeviceExtension->ReaderWorking) == 0) {
    KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
    KeWaitForSingleObject(&DeviceExtension->ReaderWorking, Executive, KernelMode, FALSE, NULL);
    Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
  }
  DeviceExtension->IoCount++;
  KeClearEvent(&DeviceExtension->ReaderIdle);
  KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
}

static NTSTATUS SlotCompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// The firmware version as the vendor attribute reports it, in the layout of IfdVersion.
static ULONG SlotFirmwareVersionValue(PREADER_EXTENSION ReaderExtension) {
  PUCHAR Version = ReaderExtension->FirmwareVersion;
  return ((ULONG)(Version[SLOT_VERSION_MAJOR_BYTE] & 0x0F) << 24) |
         ((ULONG)(Version[SLOT_VERSION_MINOR_HIGH_BYTE] & 0x0F) << 20) |
         ((ULONG)(Version[SLOT_VERSION_MINOR_LOW_BYTE] & 0x0F) << 16) |
         (ULONG)(Version[SLOT_VERSION_BUILD_BYTE] & 0x0F);
}

// TRUE for a get-attribute request that asks for the firmware version.
static BOOLEAN SlotAsksFirmwareVersion(PIO_STACK_LOCATION Stack, PUCHAR Buffer) {
  ULONG Attribute;
  if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SMARTCARD_GET_ATTRIBUTE ||
      Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) || Buffer == NULL) {
    return FALSE;
  }
  Attribute = (ULONG)Buffer[0] | (ULONG)Buffer[1] << 8 | (ULONG)Buffer[2] << 16 | (ULONG)Buffer[3] << 24;
  return Attribute == SLOT_ATTR_FIRMWARE_VERSION;
}

NTSTATUS SlotDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension = &DeviceExtension->SmartcardExtension;
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  PUCHAR Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  NTSTATUS Status;

  // The remove-lock reference is taken before the gate, so that removal, which opens the gate,
  // waits for the requests it lets go until they have been refused and are out of the driver.
  if (!NT_SUCCESS(SmartcardAcquireRemoveLock(SmartcardExtension))) {
    return SlotCompleteRequest(Irp, STATUS_DEVICE_REMOVED, 0);
  }
  SlotPassGate(DeviceExtension);

  if (KeReadStateEvent(&DeviceExtension->ReaderRemoved) != 0) {
    Status = SlotCompleteRequest(Irp, STATUS_DEVICE_REMOVED, 0);
  } else if (SlotAsksFirmwareVersion(Stack, Buffer)) {
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
      Status = SlotCompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    } else {
      ULONG Value = SlotFirmwareVersionValue(SmartcardExtension->ReaderExtension);
      Buffer[0] = (UCHAR)Value;
      Buffer[1] = (UCHAR)(Value >> 8);
      Buffer[2] = (UCHAR)(Value >> 16);
      Buffer[3] = (UCHAR)(Value >> 24);
      Status = SlotCompleteRequest(Irp, STATUS_SUCCESS, sizeof(ULONG));
    }
  } else {
    // The poll stays away from the reader while the library runs a card operation.
    if (DeviceObject->Timer != NULL) {
      IoStopTimer(DeviceObject);
    }
    Status = SmartcardDeviceControl(SmartcardExtension, Irp);
    if (DeviceObject->Timer != NULL) {
      IoStartTimer(DeviceObject);
    }
  }
  // Counted out before the reference goes: once it has, removal may tear the device down.
  SlotCountOut(DeviceExtension);
  SmartcardReleaseRemoveLock(SmartcardExtension);
  return Status;
}

NTSTATUS SlotCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension = &DeviceExtension->SmartcardExtension;
  NTSTATUS Status;
  KIRQL Irql;

  PAGED_CODE();

  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) {
    if (!NT_SUCCESS(SmartcardAcquireRemoveLock(SmartcardExtension))) {
      Status = STATUS_DEVICE_REMOVED;
    } else {
      // Test and clear in one step, so two opens at once cannot both find the reader closed.
      Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
      if (KeReadStateEvent(&DeviceExtension->ReaderClosed) != 0) {
        KeClearEvent(&DeviceExtension->ReaderClosed);
        Status = STATUS_SUCCESS;
      } else {
        Status = STATUS_UNSUCCESSFUL;
      }
      KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
      if (!NT_SUCCESS(Status)) {
        SmartcardReleaseRemoveLock(SmartcardExtension);
      }
    }
  } else {
    // The handle's reference goes last: removal may be waiting for it, and the close request
    // must be finished by then.
    KeSetEvent(&DeviceExtension->ReaderClosed, IO_NO_INCREMENT, FALSE);
    SlotCompleteRequest(Irp, STATUS_SUCCESS, 0);
    SmartcardReleaseRemoveLock(SmartcardExtension);
    return STATUS_SUCCESS;
  }
  return SlotCompleteRequest(Irp, Status, 0);
}

NTSTATUS SlotCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SlotCleanupNotification(DeviceObject);
  return SlotCompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS SlotSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(DeviceExtension->AttachedDeviceObject, Irp);
}
