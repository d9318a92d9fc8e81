// The held card-tracking request: making it cancellable, and its endings by cancellation,
// cleanup and removal. Each path takes the request out of OsData->NotificationIrp and clears
// its cancel routine under the cancel spin lock, so exactly one of them completes it.
#include "held_request.h"

// The platform calls cancel routines without a result.
static VOID SlotCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  (VOID) SlotCancelNotification(DeviceObject, Irp);
}

NTSTATUS SlotCardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
  KIRQL Irql;
  PIRP Irp;

  IoAcquireCancelSpinLock(&Irql);
  Irp = SmartcardExtension->OsData->NotificationIrp;
  if (Irp == NULL) {
    // Cleanup or removal took it out and completed it before it reached us.
    IoReleaseCancelSpinLock(Irql);
    return STATUS_PENDING;
  }
  IoSetCancelRoutine(Irp, SlotCancelRoutine);
  // Cancelled before the routine was in place: that cancellation found nothing to call, and
  // the request would otherwise wait for the next card event.
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    SmartcardExtension->OsData->NotificationIrp = NULL;
    IoReleaseCancelSpinLock(Irql);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(Irql);
  return STATUS_PENDING;
}

NTSTATUS SlotCancelNotification(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PSMARTCARD_EXTENSION SmartcardExtension = (PSMARTCARD_EXTENSION)DeviceObject->DeviceExtension;

  // Once the library has gone (removal) there is no record to take the request out of, but the
  // request is still ours to complete.
  if (SmartcardExtension->OsData != NULL && SmartcardExtension->OsData->NotificationIrp == Irp) {
    SmartcardExtension->OsData->NotificationIrp = NULL;
  }
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_CANCELLED;
}

VOID SlotCleanupNotification(PDEVICE_OBJECT DeviceObject) {
  PSMARTCARD_EXTENSION SmartcardExtension = (PSMARTCARD_EXTENSION)DeviceObject->DeviceExtension;
  KIRQL Irql;
  PIRP Irp;

  if (SmartcardExtension->OsData == NULL) {
    return;
  }
  IoAcquireCancelSpinLock(&Irql);
  Irp = SmartcardExtension->OsData->NotificationIrp;
  if (Irp == NULL) {
    IoReleaseCancelSpinLock(Irql);
    return;
  }
  IoSetCancelRoutine(Irp, NULL);
  // The cancel routine releases the lock at the level recorded in the request.
  Irp->CancelIrql = Irql;
  (VOID) SlotCancelNotification(DeviceObject, Irp);
}

VOID SlotCompleteHeldRequest(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status, BOOLEAN CancelWins) {
  KIRQL Irql;
  PIRP Irp;
  BOOLEAN Cancelled;

  IoAcquireCancelSpinLock(&Irql);
  Irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&SmartcardExtension->OsData->NotificationIrp, NULL);
  if (Irp == NULL) {
    IoReleaseCancelSpinLock(Irql);
    return;
  }
  IoSetCancelRoutine(Irp, NULL);
  // IoCancelIrp sets Cancel under the cancel spin lock, so it is read before letting go of it.
  Cancelled = Irp->Cancel;
  IoReleaseCancelSpinLock(Irql);
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = CancelWins && Cancelled ? STATUS_CANCELLED : Status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
}

VOID SlotRemoveNotification(PSMARTCARD_EXTENSION SmartcardExtension) {
  if (SmartcardExtension->OsData == NULL) {
    return;
  }
  SlotCompleteHeldRequest(SmartcardExtension, STATUS_SUCCESS, FALSE);
}
