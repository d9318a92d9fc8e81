// Cancellation: the one system-wide cancel spin lock and IoCancelIrp.
#include "irp_header.h"

namespace {
// The single lock that every cancel routine and IoCancelIrp share.
KSPIN_LOCK cancelSpinLock = 0;
}  // namespace

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KfAcquireSpinLock(&cancelSpinLock); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KfReleaseSpinLock(&cancelSpinLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
  if (kernel::LiveHeader(Irp, "IoCancelIrp") == nullptr) return FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set under the lock even with no routine installed, so code checking the flag later
  // sees the request cancelled; FALSE then only means no routine ran.
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine uses this saved IRQL to release the lock.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  {
    kernel::ScopedContext scope(device ? device->DriverObject : nullptr, device);
    routine(device, Irp);  // releases the cancel spin lock
  }
  kernel::CheckIrqlRestored(irql, "a cancel routine");
  return TRUE;
}
