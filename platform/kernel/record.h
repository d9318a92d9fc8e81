// The records the system keeps (its tables and states), made on first use and freed together by
// FreeSystemRecords.
#pragma once

#include <atomic>
#include <mutex>

namespace kernel {

// One kept record in the list FreeSystemRecords walks.
struct RecordLink {
  void (*free)() = nullptr;
  RecordLink *next = nullptr;
};
// Guards the making of records and the list of them.
std::recursive_mutex &RecordsLock();
// Puts a record made just now on the list (with RecordsLock held).
void KeepRecord(RecordLink &link);

// A table or state of the system, made on first use and kept until FreeSystemRecords: never
// destroyed by static destruction, because other threads may still use it while the process
// exits, yet freeable, so that code about to be unloaded leaves no memory behind. For types of
// one source file only (each instantiation has its own record).
template <typename T>
T &Record() {
  static std::atomic<T *> record{nullptr};
  static RecordLink link;
  T *r = record.load(std::memory_order_acquire);
  if (r != nullptr) return *r;
  std::lock_guard<std::recursive_mutex> guard(RecordsLock());
  r = record.load(std::memory_order_relaxed);
  if (r == nullptr) {
    r = new T;
    record.store(r, std::memory_order_release);
    link.free = [] { delete record.exchange(nullptr); };
    KeepRecord(link);
  }
  return *r;
}

}  // namespace kernel
