// The system event log: entries written by drivers, kept for tests and the host to read.
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"

namespace kernel {
namespace {

struct Log {
  std::mutex lock;
  std::vector<EventLogEntry> entries;
  // Lets EventLogSize read the size without taking the lock. It is stored only while the lock is
  // held and entries has just changed.
  std::atomic<size_t> count{0};                                   // entries.size(), changed with it under the lock
  // Holds entries handed out by IoAllocateErrorLogEntry that are not yet written or freed. Only
  // keys found here are accepted back.
  std::unordered_map<void *, std::pair<PVOID, UCHAR>> allocated;  // entry -> (object, size)
};

Log &L() { return Record<Log>(); }

}  // namespace

// Returns a copy, so the caller's vector does not change with later writes.
std::vector<EventLogEntry> EventLog() {
  std::lock_guard<std::mutex> guard(L().lock);
  return L().entries;
}

size_t EventLogSize() { return L().count.load(std::memory_order_acquire); }

// Swapping under one lock hands over everything written so far and leaves the log empty. No entry
// is lost or returned twice.
std::vector<EventLogEntry> TakeEventLog() {
  std::vector<EventLogEntry> taken;
  std::lock_guard<std::mutex> guard(L().lock);
  taken.swap(L().entries);
  L().count.store(0, std::memory_order_relaxed);
  return taken;
}

void ClearEventLog() {
  std::lock_guard<std::mutex> guard(L().lock);
  L().entries.clear();
  L().count.store(0, std::memory_order_relaxed);
}

// Clears only the written entries. Entries still allocated stay known.
void ResetEventLog() { ClearEventLog(); }

}  // namespace kernel

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
  // The lowest size accepted is the packet size less one ULONG.
  if (IoObject == nullptr || EntrySize < sizeof(IO_ERROR_LOG_PACKET) - sizeof(ULONG) ||
      EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
    return nullptr;
  }
  // calloc zeroes the entry, so fields a driver leaves unset read as zero when written.
  void *entry = std::calloc(1, EntrySize);
  if (entry == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(kernel::L().lock);
  kernel::L().allocated[entry] = {IoObject, EntrySize};
  return entry;
}

VOID IoFreeErrorLogEntry(PVOID ElEntry) {
  {
    std::lock_guard<std::mutex> guard(kernel::L().lock);
    // erase returns 0 for a pointer never handed out or already released. Such a pointer is
    // reported and not freed.
    if (kernel::L().allocated.erase(ElEntry) == 0) {
      kernel::Violate("ERROR_LOG_ENTRY_UNKNOWN", "an event log entry that IoAllocateErrorLogEntry did not make");
      return;
    }
  }
  std::free(ElEntry);
}

VOID IoWriteErrorLogEntry(PVOID ElEntry) {
  std::lock_guard<std::mutex> guard(kernel::L().lock);
  auto it = kernel::L().allocated.find(ElEntry);
  if (it == kernel::L().allocated.end()) {
    kernel::Violate("ERROR_LOG_ENTRY_UNKNOWN", "an event log entry that IoAllocateErrorLogEntry did not make");
    return;
  }
  // Copied out before erase, which invalidates the iterator.
  const auto [object, size] = it->second;
  kernel::L().allocated.erase(it);
  const auto *packet = static_cast<const IO_ERROR_LOG_PACKET *>(ElEntry);
  const auto *bytes = static_cast<const UCHAR *>(ElEntry);
  kernel::EventLogEntry entry;
  entry.errorCode = packet->ErrorCode;
  entry.finalStatus = packet->FinalStatus;
  entry.uniqueErrorValue = packet->UniqueErrorValue;
  entry.majorFunctionCode = packet->MajorFunctionCode;
  entry.ioObject = object;
  // Reads Type as if the object were a driver object. 4 is the value LoadDriver gives driver
  // objects.
  entry.againstDriver = static_cast<const DRIVER_OBJECT *>(object)->Type == 4;
  // Everything read from the packet stays inside its allocated size, whatever the driver wrote.
  const size_t dumpStart = offsetof(IO_ERROR_LOG_PACKET, DumpData);
  // Copies the smaller of DumpDataSize and what the entry holds past dumpStart. For example, a
  // 64-byte entry claiming 100 dump bytes yields 64 - dumpStart bytes.
  const size_t dump = packet->DumpDataSize < size - dumpStart ? packet->DumpDataSize : size - dumpStart;
  entry.dumpData.assign(bytes + dumpStart, bytes + dumpStart + dump);
  size_t offset = packet->StringOffset;
  // Each string runs to a zero unit or to the entry's end. memcpy reads each unit whatever the
  // offset's alignment. Reading stops at NumberOfStrings strings or when fewer than two bytes
  // remain.
  for (USHORT i = 0; i < packet->NumberOfStrings && offset + 1 < size; ++i) {
    std::u16string text;
    while (offset + 1 < size) {
      char16_t c;
      std::memcpy(&c, bytes + offset, sizeof c);
      offset += 2;
      if (c == 0) break;
      text.push_back(c);
    }
    entry.strings.push_back(std::move(text));
  }
  kernel::L().entries.push_back(std::move(entry));
  // The release store pairs with the acquire load in EventLogSize.
  kernel::L().count.store(kernel::L().entries.size(), std::memory_order_release);
  std::free(ElEntry);
}
