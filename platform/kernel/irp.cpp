// Request packets: allocation with their stack locations, the live set that lets the I/O manager
// recognise a stale or foreign pointer before touching it, and freeing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>

#include "irp_header.h"

namespace kernel {
namespace {

constexpr uint32_t kIrpMagic = 0x49525021;

struct LiveSet {
  std::mutex lock;
  std::unordered_set<IrpHeader *> headers;
};

LiveSet &Live() { return Record<LiveSet>(); }

// The requests this thread is handing to drivers, innermost first. Each entry lives in the frame
// of IofCallDriver, so the thread keeps nothing that needs destroying when it ends: a thread of
// the host that called in must not hold this code in memory, nor run it after an unload.
thread_local DispatchingEntry *dispatching = nullptr;

PIRP Allocate(CCHAR stackSize) {
  if (stackSize < 1) stackSize = 1;
  const size_t bytes = sizeof(IrpHeader) + sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize;
  void *memory = std::calloc(1, bytes);
  if (memory == nullptr) return nullptr;
  auto *header = new (memory) IrpHeader;
  header->magic = kIrpMagic;
  PIRP irp = header->Irp();
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  auto *stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
  irp->IoStatus.Status = STATUS_SUCCESS;
  std::lock_guard<std::mutex> guard(Live().lock);
  Live().headers.insert(header);
  return irp;
}

}  // namespace

// Dispatch bookkeeping used by IofCallDriver: requests this thread is handing to a driver.
void PushDispatching(DispatchingEntry &entry) {
  entry.outer = dispatching;
  dispatching = &entry;
}
void PopDispatching() { dispatching = dispatching->outer; }

IrpHeader *LiveHeader(PIRP irp, const char *routine) {
  auto *header = reinterpret_cast<IrpHeader *>(irp) - 1;
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    if (irp != nullptr && Live().headers.count(header) != 0) return header;
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s of %p, which is not an outstanding request", routine, static_cast<void *>(irp));
  Violate("IRP_NOT_OUTSTANDING", text);
  return nullptr;
}

void ReleaseIrpDevices(IrpHeader *header) {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    devices.swap(header->devices);
  }
  for (PDEVICE_OBJECT device : devices) DereferenceDevice(device);
}

void DestroyIrp(IrpHeader *header) {
  ReleaseIrpDevices(header);
  header->~IrpHeader();
  std::free(header);
}

// Innermost first; each frame lives in the caller's stack frame, as the dispatching entries do.
thread_local RoutineFrame *routineFrames = nullptr;

RoutineFrame *FindRoutineFrame(IrpHeader *header) {
  for (RoutineFrame *frame = routineFrames; frame != nullptr; frame = frame->outer) {
    if (frame->header == header) return frame;
  }
  return nullptr;
}

void PushRoutineFrame(RoutineFrame &frame) {
  frame.outer = routineFrames;
  routineFrames = &frame;
}

void PopRoutineFrame() { routineFrames = routineFrames->outer; }

PIRP AllocateSystemIrp(CCHAR stackSize, IrpFinisher finisher) {
  PIRP irp = Allocate(stackSize);
  if (irp != nullptr) (reinterpret_cast<IrpHeader *>(irp) - 1)->finisher = std::move(finisher);
  return irp;
}

PIO_STACK_LOCATION FirstStackLocation(PIRP irp) { return IoGetNextIrpStackLocation(irp); }

NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp) {
  IrpHeader *header = reinterpret_cast<IrpHeader *>(irp) - 1;
  struct Done {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  } done;
  IrpFinisher inner = std::move(header->finisher);
  header->finisher = [&done, inner](PIRP finished) {
    if (inner) inner(finished);
    std::lock_guard<std::mutex> guard(done.lock);
    done.done = true;
    done.cv.notify_all();
  };
  IofCallDriver(device, irp);
  std::unique_lock<std::mutex> guard(done.lock);
  done.cv.wait(guard, [&] { return done.done; });
  return irp->IoStatus.Status;
}

size_t HeldIrpCount(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(Live().lock);
  size_t held = 0;
  for (IrpHeader *header : Live().headers) {
    PIRP irp = header->Irp();
    if (header->state.load() == IrpState::kCompleted) continue;
    if (irp->CurrentLocation > irp->StackCount) continue;
    if (IoGetCurrentIrpStackLocation(irp)->DeviceObject != device) continue;
    bool mine = false;
    for (const DispatchingEntry *d = dispatching; d != nullptr; d = d->outer) mine = mine || d->irp == irp;
    if (!mine) ++held;
  }
  return held;
}

size_t LiveIrpCount() {
  std::lock_guard<std::mutex> guard(Live().lock);
  return Live().headers.size();
}

size_t DriverIrpCount(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(Live().lock);
  size_t count = 0;
  for (IrpHeader *header : Live().headers) count += header->ownerDriver == driver;
  return count;
}

}  // namespace kernel

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  PIRP irp = kernel::Allocate(StackSize);
  if (irp != nullptr) (reinterpret_cast<kernel::IrpHeader *>(irp) - 1)->ownerDriver = kernel::CurrentContext().driver;
  return irp;
}

VOID IoFreeIrp(PIRP Irp) {
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "IoFreeIrp");
  if (header == nullptr) return;
  // A completion routine running on this thread frees the request it was given: the memory
  // goes once that routine has returned. One running on another thread may just have handed
  // the request over: let it return first.
  if (kernel::RoutineFrame *frame = kernel::FindRoutineFrame(header)) {
    {
      std::lock_guard<std::mutex> guard(kernel::Live().lock);
      kernel::Live().headers.erase(header);
    }
    frame->freed = true;
    return;
  }
  while (header->state.load() == kernel::IrpState::kInRoutine) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> guard(kernel::Live().lock);
    kernel::Live().headers.erase(header);
  }
  kernel::DestroyIrp(header);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  const ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
  void *system = nullptr;
  if (length > 0) {
    system = std::calloc(1, length);
    if (system == nullptr) return nullptr;
    if (InputBuffer != nullptr && InputBufferLength > 0) std::memcpy(system, InputBuffer, InputBufferLength);
  }
  PIRP irp = kernel::AllocateSystemIrp(
      DeviceObject->StackSize, [system, OutputBuffer, OutputBufferLength, Event, IoStatusBlock](PIRP done) {
        ULONG_PTR information = done->IoStatus.Information;
        if (information > OutputBufferLength) information = OutputBufferLength;
        if (!(done->IoStatus.Status < 0 && (ULONG(done->IoStatus.Status) >> 30) == 3) && information > 0 &&
            OutputBuffer != nullptr) {
          std::memcpy(OutputBuffer, system, information);
        }
        if (IoStatusBlock != nullptr) {
          IoStatusBlock->Status = done->IoStatus.Status;
          IoStatusBlock->Information = information;
        }
        std::free(system);
        PKEVENT event = Event;
        IoFreeIrp(done);
        if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      });
  if (irp == nullptr) {
    std::free(system);
    return nullptr;
  }
  (reinterpret_cast<kernel::IrpHeader *>(irp) - 1)->ownerDriver = kernel::CurrentContext().driver;
  irp->AssociatedIrp.SystemBuffer = system;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  return irp;
}
