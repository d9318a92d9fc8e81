// The system's own lifetime inside a host process: its threads stopped and joined when nothing
// needs them, and what it keeps freed before its code is unloaded.
#include <mutex>

#include "kernel_internal.h"

namespace kernel {
namespace {

RecordLink *records = nullptr;  // newest first; guarded by RecordsLock
thread_local bool systemThread = false;

// One stop or free at a time.
std::mutex &StopLock() {
  static std::mutex lock;
  return lock;
}

bool AnySlotPopulated() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (SlotPhysicalDevice(slot) != nullptr) return true;
  }
  return false;
}

// With StopLock held.
SystemStop Stop() {
  if (systemThread) return SystemStop::kOnSystemThread;
  if (LoadedDriverCount() > (BusDriverLoaded() ? 1u : 0u) || AnySlotPopulated()) return SystemStop::kDriverLoaded;
  // No driver is left to queue work or start a timer. The worker and the bus's completion
  // threads end by themselves once their work is done, and a request they are still finishing
  // must not count as left behind: they go first.
  StopWorker();
  JoinBusCompletions();
  if (LiveIrpCount() > 0) return SystemStop::kRequestsOutstanding;
  StopTicking();
  return SystemStop::kStopped;
}

}  // namespace

std::recursive_mutex &RecordsLock() {
  static std::recursive_mutex lock;
  return lock;
}

void KeepRecord(RecordLink &link) {
  link.next = records;
  records = &link;
}

void EnterSystemThread() { systemThread = true; }

SystemStop StopSystemThreads() {
  std::lock_guard<std::mutex> guard(StopLock());
  return Stop();
}

size_t SystemThreadCount() { return TickThreadCount() + WorkerThreadCount() + BusThreadCount(); }

bool FreeSystemRecords() {
  std::lock_guard<std::mutex> guard(StopLock());
  if (Stop() != SystemStop::kStopped || ActiveCaptures() > 0) return false;
  UnloadBusDriver();
  std::lock_guard<std::recursive_mutex> records_guard(RecordsLock());
  for (RecordLink *link = records; link != nullptr;) {
    RecordLink *next = link->next;
    link->next = nullptr;
    link->free();
    link = next;
  }
  records = nullptr;
  ResetSettings();
  return true;
}

}  // namespace kernel
