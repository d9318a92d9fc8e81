// Request packets: allocation with their stack locations, the live set that lets the I/O manager
// recognise a stale or foreign pointer before touching it, and freeing. Every request is a fresh
// allocation; a freed one waits a while in quarantine, known as freed, so that a driver freeing or
// completing it again is named instead of reaching a request that took its memory.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>

#include "irp_header.h"

namespace kernel {
namespace {

constexpr uint32_t kIrpMagic = 0x49525021;
// Freed requests kept from the allocator: a second free or completion within the last this many
// frees is named for what it is.
constexpr size_t kQuarantined = 64;

size_t IrpBytes(int stackSize) { return sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize; }

void Release(IrpHeader *header) {
  header->~IrpHeader();
  std::free(header);
}

struct LiveSet {
  std::mutex lock;
  std::unordered_set<IrpHeader *> headers;  // outstanding requests and quarantined ones
  size_t live = 0;
  std::deque<IrpHeader *> quarantine;  // freed, oldest first
  ~LiveSet() {
    for (IrpHeader *h : quarantine) Release(h);
  }
};

LiveSet &Live() { return Record<LiveSet>(); }

// With the live set's lock held: the request is no longer outstanding.
void Retire(IrpHeader *header) {
  header->live = false;
  --Live().live;
}

// The requests this thread is handing to drivers, innermost first. Each entry lives in the frame
// of IofCallDriver, so the thread keeps nothing that needs destroying when it ends: a thread of
// the host that called in must not hold this code in memory, nor run it after an unload.
thread_local DispatchingEntry *dispatching = nullptr;

// A fresh request of `stackSize` locations.
PIRP Allocate(CCHAR stackSize) {
  if (stackSize < 1) stackSize = 1;
  void *memory = std::calloc(1, sizeof(IrpHeader) + IrpBytes(stackSize));
  if (memory == nullptr) return nullptr;
  auto *header = new (memory) IrpHeader;
  header->magic = kIrpMagic;
  header->stackSize = stackSize;
  PIRP irp = header->Irp();
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(IrpBytes(stackSize));
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  auto *stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Whole before it joins the set: a device being deleted looks through every live request.
  LiveSet &set = Live();
  std::lock_guard<std::mutex> guard(set.lock);
  set.headers.insert(header);
  header->live = true;
  ++set.live;
  return irp;
}

}  // namespace

// Dispatch bookkeeping used by IofCallDriver: requests this thread is handing to a driver.
void PushDispatching(DispatchingEntry &entry) {
  entry.outer = dispatching;
  dispatching = &entry;
}
void PopDispatching() { dispatching = dispatching->outer; }

namespace {

// With the live set's lock held: what `irp`, behind `header`, is to the I/O manager.
enum class Standing { kStranger, kOutstanding, kFreed };
Standing StandingOf(IrpHeader *header, PIRP irp) {
  if (irp == nullptr || Live().headers.count(header) == 0) return Standing::kStranger;
  return header->live ? Standing::kOutstanding : Standing::kFreed;
}

void ViolateNotOutstanding(PIRP irp, const char *routine, Standing standing) {
  char text[128];
  std::snprintf(text, sizeof text, "%s of %p, which is not an outstanding request%s", routine, static_cast<void *>(irp),
                standing == Standing::kFreed ? " (freed already)" : "");
  Violate("IRP_NOT_OUTSTANDING", text);
}

}  // namespace

IrpHeader *LiveHeader(PIRP irp, const char *routine) {
  auto *header = reinterpret_cast<IrpHeader *>(irp) - 1;
  Standing standing;
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    standing = StandingOf(header, irp);
    if (standing == Standing::kOutstanding) return header;
  }
  ViolateNotOutstanding(irp, routine, standing);
  return nullptr;
}

namespace {

// Takes `irp` out of the live set for IoFreeIrp, checking and retiring under one lock, so that
// two threads freeing one request at once retire it once. `inOwnRoutine`: a completion routine
// of this thread was given it. Otherwise one running on another thread may just have handed the
// request over: it is let return first.
IrpHeader *RetireLive(PIRP irp, bool inOwnRoutine) {
  auto *header = reinterpret_cast<IrpHeader *>(irp) - 1;
  Standing standing;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Live().lock);
      standing = StandingOf(header, irp);
      if (standing != Standing::kOutstanding) break;
      if (inOwnRoutine || header->state.load() != IrpState::kInRoutine) {
        Retire(header);
        return header;
      }
    }
    while (header->state.load() == IrpState::kInRoutine) std::this_thread::yield();
  }
  ViolateNotOutstanding(irp, "IoFreeIrp", standing);
  return nullptr;
}

}  // namespace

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
  header->finisher = nullptr;  // nothing it holds outlives the request
  IrpHeader *oldest = nullptr;
  {
    LiveSet &set = Live();
    std::lock_guard<std::mutex> guard(set.lock);
    set.quarantine.push_back(header);
    if (set.quarantine.size() > kQuarantined) {
      oldest = set.quarantine.front();
      set.quarantine.pop_front();
      set.headers.erase(oldest);
    }
  }
  if (oldest != nullptr) Release(oldest);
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
    if (!header->live || header->state.load() == IrpState::kCompleted) continue;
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
  return Live().live;
}

size_t DriverIrpCount(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(Live().lock);
  size_t count = 0;
  for (IrpHeader *header : Live().headers) count += header->live && header->ownerDriver == driver;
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
  // Only the address is compared: safe before the pointer is known to be a request's.
  kernel::RoutineFrame *frame = kernel::FindRoutineFrame(reinterpret_cast<kernel::IrpHeader *>(Irp) - 1);
  kernel::IrpHeader *header = kernel::RetireLive(Irp, frame != nullptr);
  if (header == nullptr) return;
  // A completion routine running on this thread frees the request it was given: the memory
  // goes once that routine has returned.
  if (frame != nullptr) {
    frame->freed = true;
    return;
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
