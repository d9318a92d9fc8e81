// Request packets: allocation with their stack locations, the live set that lets the I/O manager
// recognise a stale or foreign pointer before touching it, and freeing. A freed request of a
// common depth is kept, wiped, for the next one: a transmit costs no allocation for its packet
// and the packet's bookkeeping keeps its room.
#include <algorithm>
#include <atomic>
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
constexpr int kKeptDepths = 8;        // deeper requests are freed, not kept
constexpr size_t kKeptPerDepth = 64;  // more than this many idle requests of one depth are freed

size_t IrpBytes(int stackSize) { return sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize; }

// Requests of one depth kept for reuse. Whoever frees a request pushes it without a lock; pops
// happen only under the live set's lock, so no pop races another and a kept request cannot be
// taken and put back under a popper's feet (the stack's usual hazard).
struct Spares {
  std::atomic<IrpHeader *> top{nullptr};
  std::atomic<size_t> count{0};
};

struct LiveSet {
  std::mutex lock;
  std::unordered_set<IrpHeader *> headers;  // every request's memory known: live or kept
  size_t live = 0;
  Spares spares[kKeptDepths + 1];
  ~LiveSet() {
    for (Spares &kept : spares) {
      for (IrpHeader *h = kept.top.load(); h != nullptr;) {
        IrpHeader *next = h->nextSpare;
        h->~IrpHeader();
        std::free(h);
        h = next;
      }
    }
  }
};

LiveSet &Live() { return Record<LiveSet>(); }

// With the live set's lock held.
IrpHeader *PopSpare(Spares &kept) {
  IrpHeader *top = kept.top.load(std::memory_order_acquire);
  while (top != nullptr &&
         !kept.top.compare_exchange_weak(top, top->nextSpare, std::memory_order_acquire, std::memory_order_acquire)) {
  }
  if (top != nullptr) kept.count.fetch_sub(1, std::memory_order_relaxed);
  return top;
}

void PushSpare(Spares &kept, IrpHeader *header) {
  IrpHeader *top = kept.top.load(std::memory_order_relaxed);
  do {
    header->nextSpare = top;
  } while (!kept.top.compare_exchange_weak(top, header, std::memory_order_release, std::memory_order_relaxed));
}

// The request's memory, taken out of the live set for good.
void FreeMemory(IrpHeader *header) {
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    Live().headers.erase(header);
  }
  header->~IrpHeader();
  std::free(header);
}

// With the live set's lock held: the request is no longer outstanding.
void Retire(IrpHeader *header) {
  header->live = false;
  --Live().live;
}

// The thread that freed a request has it alone: nothing of its last use may reach the next.
// Called after ReleaseIrpDevices on this thread, whose lock ordered every earlier writer of the
// lists before us.
void Wipe(IrpHeader *header) {
  header->state.store(IrpState::kOwned);
  header->ownerDriver = nullptr;
  header->finisher = nullptr;
  DropWatches(header);
  header->powerStarts.clear();
  std::memset(static_cast<void *>(header->Irp()), 0, IrpBytes(header->stackSize));
}

// The requests this thread is handing to drivers, innermost first. Each entry lives in the frame
// of IofCallDriver, so the thread keeps nothing that needs destroying when it ends: a thread of
// the host that called in must not hold this code in memory, nor run it after an unload.
thread_local DispatchingEntry *dispatching = nullptr;

// A request of `stackSize` locations, kept or new, as a fresh allocation would give it.
PIRP Allocate(CCHAR stackSize) {
  if (stackSize < 1) stackSize = 1;
  LiveSet &set = Live();
  IrpHeader *header = nullptr;
  if (stackSize <= kKeptDepths) {
    std::lock_guard<std::mutex> guard(set.lock);
    header = PopSpare(set.spares[static_cast<int>(stackSize)]);
    if (header != nullptr) {
      header->live = true;
      ++set.live;
    }
  }
  if (header == nullptr) {
    void *memory = std::calloc(1, sizeof(IrpHeader) + IrpBytes(stackSize));
    if (memory == nullptr) return nullptr;
    header = new (memory) IrpHeader;
    header->magic = kIrpMagic;
    header->stackSize = stackSize;
    std::lock_guard<std::mutex> guard(set.lock);
    set.headers.insert(header);
    header->live = true;
    ++set.live;
  }
  PIRP irp = header->Irp();
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(IrpBytes(stackSize));
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  auto *stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
  irp->IoStatus.Status = STATUS_SUCCESS;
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

// With the live set's lock held: `header`, in front of `irp`, is an outstanding request's.
bool IsLive(IrpHeader *header, PIRP irp) { return irp != nullptr && Live().headers.count(header) != 0 && header->live; }

void ViolateNotOutstanding(PIRP irp, const char *routine) {
  char text[96];
  std::snprintf(text, sizeof text, "%s of %p, which is not an outstanding request", routine, static_cast<void *>(irp));
  Violate("IRP_NOT_OUTSTANDING", text);
}

}  // namespace

IrpHeader *LiveHeader(PIRP irp, const char *routine) {
  auto *header = reinterpret_cast<IrpHeader *>(irp) - 1;
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    if (IsLive(header, irp)) return header;
  }
  ViolateNotOutstanding(irp, routine);
  return nullptr;
}

namespace {

// Takes `irp` out of the live set for IoFreeIrp, checking and retiring under one lock, so that
// two threads freeing one request at once retire it once. `inOwnRoutine`: a completion routine
// of this thread was given it. Otherwise one running on another thread may just have handed the
// request over: it is let return first.
IrpHeader *RetireLive(PIRP irp, bool inOwnRoutine) {
  auto *header = reinterpret_cast<IrpHeader *>(irp) - 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Live().lock);
      if (!IsLive(header, irp)) break;
      if (inOwnRoutine || header->state.load() != IrpState::kInRoutine) {
        Retire(header);
        return header;
      }
    }
    while (header->state.load() == IrpState::kInRoutine) std::this_thread::yield();
  }
  ViolateNotOutstanding(irp, "IoFreeIrp");
  return nullptr;
}

}  // namespace

void ReleaseIrpDevices(IrpHeader *header) {
  // The list keeps its room for the request's next use; a request passes few devices.
  constexpr size_t kFew = 8;
  PDEVICE_OBJECT few[kFew];
  std::vector<PDEVICE_OBJECT> many;
  size_t count;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    count = header->devices.size();
    if (count <= kFew) {
      std::copy(header->devices.begin(), header->devices.end(), few);
    } else {
      many = header->devices;
    }
    header->devices.clear();
  }
  for (size_t i = 0; i < count; ++i) DereferenceDevice(count <= kFew ? few[i] : many[i]);
}

void DestroyIrp(IrpHeader *header) {
  ReleaseIrpDevices(header);
  if (header->stackSize <= kKeptDepths) {
    Spares &kept = Live().spares[static_cast<int>(header->stackSize)];
    if (kept.count.fetch_add(1, std::memory_order_relaxed) < kKeptPerDepth) {
      Wipe(header);
      PushSpare(kept, header);
      return;
    }
    kept.count.fetch_sub(1, std::memory_order_relaxed);
  }
  FreeMemory(header);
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
