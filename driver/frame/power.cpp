// Power: the driver owns its device's power policy. It asks for D3 when the system sleeps or
// shuts down and for D0 when it works again; the card is powered down before D3 and the link's
// sequence bits start afresh on the way to D0.
#include "device_extension.h"

// Lets the power manager send the next request, then hands this one down unchanged.
static NTSTATUS SlotPassPowerDown(PDEVICE_EXTENSION DeviceExtension, PIRP Irp) {
  SmartcardReleaseRemoveLock(&DeviceExtension->SmartcardExtension);
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(DeviceExtension->AttachedDeviceObject, Irp);
}

// Asks for a device power state for this device, waits until that request has been through
// the stack, then passes the system request down (reporting system working when waking).
static NTSTATUS SlotAskDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, DEVICE_POWER_STATE State) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  POWER_STATE PowerState;
  KEVENT Event;
  NTSTATUS Status;

  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  PowerState.DeviceState = State;
  Status = PoRequestPowerIrp(DeviceObject, IRP_MN_SET_POWER, PowerState, SlotPowerRequestComplete, &Event, NULL);
  if (Status != STATUS_PENDING) {
    SmartcardReleaseRemoveLock(&DeviceExtension->SmartcardExtension);
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
  }
  KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
  SmartcardReleaseRemoveLock(&DeviceExtension->SmartcardExtension);
  if (State == PowerDeviceD0) {
    POWER_STATE Working;
    Working.SystemState = PowerSystemWorking;
    PoSetPowerState(DeviceObject, SystemPowerState, Working);
  }
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(DeviceExtension->AttachedDeviceObject, Irp);
}

// Closes the gate and waits until no device-control request is in the library any more, so
// that the card power-down cannot run on the link while a card operation uses it.
static VOID SlotDrainRequests(PDEVICE_EXTENSION DeviceExtension) {
  KIRQL Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
  DeviceExtension->SleepPending = TRUE;
  KeClearEvent(&DeviceExtension->ReaderWorking);
  KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
  KeWaitForSingleObject(&DeviceExtension->ReaderIdle, Executive, KernelMode, FALSE, NULL);
}

static NTSTATUS SlotDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, DEVICE_POWER_STATE State) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension = &DeviceExtension->SmartcardExtension;
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  POWER_STATE PowerState;

  if (State == PowerDeviceD0) {
    ReaderExtension->SendSequence = 0;
    ReaderExtension->ReceiveSequence = 0;
    if (SmartcardExtension->ReaderCapabilities.CurrentState >= SCARD_PRESENT) {
      SlotUpdateCardState(SmartcardExtension, FALSE);
    }
    // The remove lock stays taken until the bus has powered the slot (SlotPowerUpCompletion).
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SlotPowerUpCompletion, DeviceExtension, TRUE, TRUE, TRUE);
    return PoCallDriver(DeviceExtension->AttachedDeviceObject, Irp);
  }
  if (State == PowerDeviceD3) {
    // D3 is reported only once no card operation runs any more: until then the reader works.
    SlotDrainRequests(DeviceExtension);
    PowerState.DeviceState = PowerDeviceD3;
    PoSetPowerState(DeviceObject, DevicePowerState, PowerState);
    if (SmartcardExtension->ReaderCapabilities.CurrentState > SCARD_PRESENT) {
      SmartcardExtension->MinorIoControlCode = SCARD_POWER_DOWN;
      (VOID) SlotCardPower(SmartcardExtension);
      SlotUpdateCardState(SmartcardExtension, FALSE);
    }
    ReaderExtension->ReaderPowerState = SLOT_READER_POWERED_DOWN;
  }
  return SlotPassPowerDown(DeviceExtension, Irp);
}

static NTSTATUS SlotSystemSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, SYSTEM_POWER_STATE State) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PREADER_EXTENSION ReaderExtension = DeviceExtension->SmartcardExtension.ReaderExtension;
  POWER_STATE PowerState;

  if (State == PowerSystemWorking) {
    if (ReaderExtension->ReaderPowerState == SLOT_READER_WORKING) {
      SlotOpenGate(DeviceExtension);
      return SlotPassPowerDown(DeviceExtension, Irp);
    }
    return SlotAskDevicePower(DeviceObject, Irp, PowerDeviceD0);
  }
  if (State >= PowerSystemSleeping1 && State <= PowerSystemShutdown) {
    if (ReaderExtension->ReaderPowerState == SLOT_READER_POWERED_DOWN) {
      return SlotPassPowerDown(DeviceExtension, Irp);
    }
    PowerState.SystemState = PowerSystemSleeping3;
    PoSetPowerState(DeviceObject, SystemPowerState, PowerState);
    return SlotAskDevicePower(DeviceObject, Irp, PowerDeviceD3);
  }
  return SlotPassPowerDown(DeviceExtension, Irp);
}

static NTSTATUS SlotSystemQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, SYSTEM_POWER_STATE State) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  KIRQL Irql;

  if (State < PowerSystemSleeping1 || State > PowerSystemShutdown) {
    return SlotPassPowerDown(DeviceExtension, Irp);
  }
  Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
  if (DeviceExtension->IoCount == 0) {
    KeClearEvent(&DeviceExtension->ReaderWorking);
    KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
    return SlotPassPowerDown(DeviceExtension, Irp);
  }
  // Busy: agreed at once and not passed down; the D3 request waits for the requests in flight.
  KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
  SmartcardReleaseRemoveLock(&DeviceExtension->SmartcardExtension);
  PoStartNextPowerIrp(Irp);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS SlotPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS Status;

  Status = SmartcardAcquireRemoveLock(&DeviceExtension->SmartcardExtension);
  if (!NT_SUCCESS(Status)) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
  }

  if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == DevicePowerState) {
    return SlotDevicePower(DeviceObject, Irp, Stack->Parameters.Power.State.DeviceState);
  }
  if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == SystemPowerState) {
    return SlotSystemSetPower(DeviceObject, Irp, Stack->Parameters.Power.State.SystemState);
  }
  if (Stack->MinorFunction == IRP_MN_QUERY_POWER && Stack->Parameters.Power.Type == SystemPowerState) {
    return SlotSystemQueryPower(DeviceObject, Irp, Stack->Parameters.Power.State.SystemState);
  }
  return SlotPassPowerDown(DeviceExtension, Irp);
}

NTSTATUS SlotPowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)Context;

  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  DeviceExtension->SmartcardExtension.ReaderExtension->ReaderPowerState = SLOT_READER_WORKING;
  SmartcardReleaseRemoveLock(&DeviceExtension->SmartcardExtension);
  PoSetPowerState(DeviceObject, DevicePowerState, IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State);
  PoStartNextPowerIrp(Irp);
  SlotOpenGate(DeviceExtension);
  return STATUS_SUCCESS;
}

VOID SlotPowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  UNREFERENCED_PARAMETER(IoStatus);
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
}
