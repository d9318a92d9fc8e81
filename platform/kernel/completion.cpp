// Passing a request down (IofCallDriver) and completing it back up (IofCompleteRequest).
#include <cstring>
#include <string>
#include <thread>

#include "irp_header.h"

namespace kernel {
void CheckPowerStarts(IrpHeader *header);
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
    kernel::Violate("NO_MORE_IRP_STACK_LOCATIONS",
                    "IofCallDriver with no stack location left for device type " +
                        std::to_string(DeviceObject->DeviceType));
    return STATUS_INVALID_PARAMETER;
  }
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  kernel::ReferenceDevice(DeviceObject);
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    header->devices.push_back(DeviceObject);
  }
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
  auto watch = std::make_shared<kernel::DispatchWatch>();
  watch->location = Irp->CurrentLocation;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    header->watches.push_back(watch);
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
  return status;
}

namespace kernel {
namespace {

// Both halves are known: the dispatch routine's answer and the location's final pending mark.
void Judge(DispatchWatch &w) {
  if (w.judged) return;
  w.judged = true;
  if (w.status == STATUS_PENDING && !w.marked) {
    Violate("PENDING_WITHOUT_MARK", "a dispatch routine returned STATUS_PENDING without IoMarkIrpPending");
  } else if (w.status != STATUS_PENDING && w.marked) {
    Violate("MARKED_PENDING_NOT_RETURNED", "a dispatch routine marked its request pending but returned status " +
                                               std::to_string(static_cast<ULONG>(w.status)));
  }
}

}  // namespace

void WatchReturned(const std::shared_ptr<DispatchWatch> &watch, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(watch->lock);
  watch->returned = true;
  watch->status = status;
  // A request still held may be marked later only by a completion routine propagating a
  // lower driver's pending; judge now what can no longer change.
  if (watch->finalized || watch->marked) Judge(*watch);
}

void WatchFinalized(IrpHeader *header, int location, bool marked) {
  std::vector<std::shared_ptr<DispatchWatch>> due;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    for (const auto &w : header->watches) {
      if (w->location == location) due.push_back(w);
    }
  }
  for (const auto &w : due) {
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->finalized) continue;
    w->finalized = true;
    w->marked = w->marked || marked;
    if (w->returned) Judge(*w);
  }
}

}  // namespace kernel

VOID IoMarkIrpPending(PIRP Irp) {
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "IoMarkIrpPending");
  if (header == nullptr) return;
  std::vector<std::shared_ptr<kernel::DispatchWatch>> marked;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    for (const auto &w : header->watches) {
      if (w->location == Irp->CurrentLocation) marked.push_back(w);
    }
  }
  for (const auto &w : marked) {
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->finalized) continue;
    w->marked = true;
    if (w->returned) kernel::Judge(*w);
  }
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "IofCompleteRequest");
  if (header == nullptr) return;
  // A completion routine that returns STATUS_MORE_PROCESSING_REQUIRED gives the request back
  // to its driver, which may be woken from inside the routine and complete it again before the
  // routine has returned: wait for the routine to finish before judging.
  for (;;) {
    kernel::IrpState expected = kernel::IrpState::kOwned;
    if (header->state.compare_exchange_strong(expected, kernel::IrpState::kCompleting)) break;
    if (expected == kernel::IrpState::kInRoutine) {
      kernel::RoutineFrame *frame = kernel::FindRoutineFrame(header);
      if (frame == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (!frame->completed) {
        // The running routine completes its request itself; it must then return
        // STATUS_MORE_PROCESSING_REQUIRED, which is checked when it returns.
        frame->completed = true;
        header->state.store(kernel::IrpState::kCompleting);
        break;
      }
    }
    kernel::Violate("IRP_COMPLETED_TWICE", "IofCompleteRequest of a request that is already completed (major " +
                                               std::to_string(reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1)->MajorFunction) + ")");
    return;
  }
  if (Irp->CurrentLocation > Irp->StackCount) {
    // No stack location left: the request already went all the way up to its issuer, whose
    // routine kept it. Completing it again is a second completion.
    header->state.store(kernel::IrpState::kOwned);
    kernel::Violate("IRP_COMPLETED_TWICE", "IofCompleteRequest of a request that is already completed (major " +
                                               std::to_string(reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1)->MajorFunction) + ")");
    return;
  }
  // IoCancelIrp may be exchanging the routine on another thread right now: read it as atomically
  // as it is written.
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    kernel::Violate("COMPLETED_WITH_CANCEL_ROUTINE",
                    "IofCompleteRequest of a request whose cancel routine is still set");
    IoSetCancelRoutine(Irp, nullptr);
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    kernel::Violate("COMPLETED_WITH_STATUS_PENDING", "IofCompleteRequest with IoStatus.Status STATUS_PENDING");
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    kernel::Violate("IRQL_NOT_LESS_OR_EQUAL", "IofCompleteRequest above DISPATCH_LEVEL");
  }

  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    kernel::WatchFinalized(header, Irp->CurrentLocation, Irp->PendingReturned);
    const UCHAR control = stack->Control;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;

    const NTSTATUS status = Irp->IoStatus.Status;
    const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                               (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                               (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    const bool atIssuer = Irp->CurrentLocation > Irp->StackCount;
    if (invoke) {
      PDEVICE_OBJECT upper = atIssuer ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      const KIRQL irql = KeGetCurrentIrql();
      NTSTATUS result;
      header->state.store(kernel::IrpState::kInRoutine);
      kernel::RoutineFrame frame{header};
      kernel::PushRoutineFrame(frame);
      {
        kernel::ScopedContext scope(upper ? upper->DriverObject : nullptr, upper);
        result = routine(upper, Irp, context);
      }
      kernel::PopRoutineFrame();
      kernel::CheckIrqlRestored(irql, "a completion routine");
      if (frame.completed && result != STATUS_MORE_PROCESSING_REQUIRED) {
        kernel::Violate("IRP_COMPLETED_TWICE",
                        "a completion routine completed its request and did not return "
                        "STATUS_MORE_PROCESSING_REQUIRED");
      }
      if (frame.freed) {
        // Freed inside the routine: the memory goes with the outermost routine of this thread.
        if (kernel::RoutineFrame *outer = kernel::FindRoutineFrame(header)) {
          outer->freed = true;
        } else {
          kernel::DestroyIrp(header);
        }
        return;
      }
      if (frame.completed) return;  // the completion made inside the routine carried it on
      if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        header->state.store(kernel::IrpState::kOwned);  // nothing touches the request after this
        return;
      }
      if (Irp->PendingReturned && !atIssuer &&
          (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) == 0) {
        kernel::Violate("PENDING_RETURNED_NOT_PROPAGATED",
                        "a completion routine let its request go on up without IoMarkIrpPending although "
                        "the lower driver returned it pending");
      }
      header->state.store(kernel::IrpState::kCompleting);
    } else if (Irp->PendingReturned && !atIssuer) {
      IoMarkIrpPending(Irp);  // the driver above returned STATUS_PENDING on this request's behalf
    }
  }
  header->state.store(kernel::IrpState::kCompleted);
  kernel::CheckPowerStarts(header);
  kernel::ReleaseIrpDevices(header);
  if (header->finisher) {
    kernel::IrpFinisher finisher = header->finisher;
    finisher(Irp);  // may free the request: nothing touches it after this
  }
}
