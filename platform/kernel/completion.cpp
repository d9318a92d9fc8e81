// Passing a request down (IofCallDriver) and completing it back up (IofCompleteRequest).
#include <cstring>
#include <string>
#include <thread>

#include "irp_header.h"

namespace kernel {
void PushDispatching(DispatchingEntry &entry);
void PopDispatching();
void PushRoutineFrame(RoutineFrame &frame);
void PopRoutineFrame();
}  // namespace kernel

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "IofCallDriver");
  if (header == nullptr) return STATUS_INVALID_PARAMETER;
  if (header->state.load() == kernel::IrpState::kCompleted) {
    kernel::Violate("IRP_SENT_AFTER_COMPLETION", "IofCallDriver with a request that was already completed");
    return STATUS_INVALID_PARAMETER;
  }
  if (Irp->CurrentLocation <= 1) {
    kernel::Violate("NO_MORE_IRP_STACK_LOCATIONS", "IofCallDriver with no stack location left for device type " +
                                                       std::to_string(DeviceObject->DeviceType));
    return STATUS_INVALID_PARAMETER;
  }
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  kernel::ReferenceDevice(DeviceObject);
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
  kernel::DispatchWatch *watch;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    header->devices.push_back(DeviceObject);
    watch = kernel::AddWatch(header, Irp->CurrentLocation);
  }
  const KIRQL irql = KeGetCurrentIrql();
  kernel::DispatchingEntry dispatching{Irp};
  kernel::PushDispatching(dispatching);
  NTSTATUS status;
  {
    kernel::ScopedContext context(driver, DeviceObject);
    status = dispatch(DeviceObject, Irp);
  }
  kernel::PopDispatching();
  kernel::CheckIrqlRestored(irql, "a dispatch routine");
  kernel::WatchReturned(watch, status);  // the request itself may be gone by now
  kernel::ReleaseWatch(watch);
  return status;
}

VOID IoMarkIrpPending(PIRP Irp) {
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "IoMarkIrpPending");
  if (header == nullptr) return;
  kernel::WatchMarked(header, Irp->CurrentLocation);
}

namespace kernel {
namespace {

void ViolateCompletedTwice(PIRP irp) {
  Violate("IRP_COMPLETED_TWICE", "IofCompleteRequest of a request that is already completed (major " +
                                     std::to_string(reinterpret_cast<PIO_STACK_LOCATION>(irp + 1)->MajorFunction) +
                                     ")");
}

// Takes the request from its owner into completion; false (after a finding) if it was
// completed already.
bool TakeForCompletion(IrpHeader *header) {
  PIRP irp = header->Irp();
  // A completion routine that returns STATUS_MORE_PROCESSING_REQUIRED gives the request back
  // to its driver, which may be woken from inside the routine and complete it again before the
  // routine has returned: wait for the routine to finish before judging.
  for (;;) {
    IrpState expected = IrpState::kOwned;
    if (header->state.compare_exchange_strong(expected, IrpState::kCompleting)) break;
    if (expected == IrpState::kInRoutine) {
      RoutineFrame *frame = FindRoutineFrame(header);
      if (frame == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (!frame->completed) {
        // The running routine completes its request itself; it must then return
        // STATUS_MORE_PROCESSING_REQUIRED, which is checked when it returns.
        frame->completed = true;
        header->state.store(IrpState::kCompleting);
        break;
      }
    }
    ViolateCompletedTwice(irp);
    return false;
  }
  if (irp->CurrentLocation > irp->StackCount) {
    // No stack location left: the request already went all the way up to its issuer, whose
    // routine kept it. Completing it again is a second completion.
    header->state.store(IrpState::kOwned);
    ViolateCompletedTwice(irp);
    return false;
  }
  return true;
}

// What a completing driver must have put right first.
void CheckCompletable(PIRP irp) {
  // IoCancelIrp may be exchanging the routine on another thread right now: read it as atomically
  // as it is written.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    Violate("COMPLETED_WITH_CANCEL_ROUTINE", "IofCompleteRequest of a request whose cancel routine is still set");
    IoSetCancelRoutine(irp, nullptr);
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    Violate("COMPLETED_WITH_STATUS_PENDING", "IofCompleteRequest with IoStatus.Status STATUS_PENDING");
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    Violate("IRQL_NOT_LESS_OR_EQUAL", "IofCompleteRequest above DISPATCH_LEVEL");
  }
}

// Runs the completion routine of the location just left, for the driver above it (none at the
// issuer). False when completion stops here: the routine kept the request, freed it, or
// completed it again itself, which carried it on.
bool RunCompletionRoutine(IrpHeader *header, PIO_COMPLETION_ROUTINE routine, PVOID context, bool atIssuer) {
  PIRP irp = header->Irp();
  PDEVICE_OBJECT upper = atIssuer ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
  const KIRQL irql = KeGetCurrentIrql();
  NTSTATUS result;
  header->state.store(IrpState::kInRoutine);
  RoutineFrame frame{header};
  PushRoutineFrame(frame);
  {
    ScopedContext scope(upper ? upper->DriverObject : nullptr, upper);
    result = routine(upper, irp, context);
  }
  PopRoutineFrame();
  CheckIrqlRestored(irql, "a completion routine");
  if (frame.completed && result != STATUS_MORE_PROCESSING_REQUIRED) {
    Violate("IRP_COMPLETED_TWICE",
            "a completion routine completed its request and did not return STATUS_MORE_PROCESSING_REQUIRED");
  }
  if (frame.freed) {
    // Freed inside the routine: the memory goes with the outermost routine of this thread.
    if (RoutineFrame *outer = FindRoutineFrame(header)) {
      outer->freed = true;
    } else {
      DestroyIrp(header);
    }
    return false;
  }
  if (frame.completed) return false;
  if (result == STATUS_MORE_PROCESSING_REQUIRED) {
    header->state.store(IrpState::kOwned);  // nothing touches the request after this
    return false;
  }
  if (irp->PendingReturned && !atIssuer && (IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED) == 0) {
    Violate("PENDING_RETURNED_NOT_PROPAGATED",
            "a completion routine let its request go on up without IoMarkIrpPending although the lower driver "
            "returned it pending");
  }
  header->state.store(IrpState::kCompleting);
  return true;
}

// Completion leaves the current stack location for the one above; false when it stops there.
bool CompleteLocation(IrpHeader *header) {
  PIRP irp = header->Irp();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
  WatchFinalized(header, irp->CurrentLocation, irp->PendingReturned);
  const UCHAR control = stack->Control;
  PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
  PVOID context = stack->Context;
  stack->Control = 0;
  stack->CompletionRoutine = nullptr;
  stack->Context = nullptr;
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;

  const NTSTATUS status = irp->IoStatus.Status;
  const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                             (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
  const bool atIssuer = irp->CurrentLocation > irp->StackCount;
  if (invoke) return RunCompletionRoutine(header, routine, context, atIssuer);
  if (irp->PendingReturned && !atIssuer) {
    IoMarkIrpPending(irp);  // the driver above returned STATUS_PENDING on this request's behalf
  }
  return true;
}

// Completion has reached the request's issuer.
void FinishAtIssuer(IrpHeader *header) {
  header->state.store(IrpState::kCompleted);
  CheckPowerStarts(header);
  ReleaseIrpDevices(header);
  if (header->finisher) {
    IrpFinisher finisher = header->finisher;
    finisher(header->Irp());  // may free the request: nothing touches it after this
  }
}

}  // namespace
}  // namespace kernel

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "IofCompleteRequest");
  if (header == nullptr) return;
  if (!kernel::TakeForCompletion(header)) return;
  kernel::CheckCompletable(Irp);
  while (Irp->CurrentLocation <= Irp->StackCount) {
    if (!kernel::CompleteLocation(header)) return;
  }
  kernel::FinishAtIssuer(header);
}
