// Driver Verifier checks on a request's way down and back up: a dispatch routine's answer
// against its location's pending mark, and a power request started on by every device it went
// through. Completion (completion.cpp) and IoMarkIrpPending report here; nothing here sends or
// completes a request.
#include <mutex>
#include <string>

#include "irp_header.h"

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

// The watches of `location`, taken out from under the request's lock so that each is judged
// under its own lock only. A location is dispatched once, or a few times when a routine sends
// its request down again: no allocation for the usual count.
class WatchesAt {
 public:
  WatchesAt(IrpHeader *header, int location) {
    std::lock_guard<std::mutex> guard(header->refsLock);
    for (const auto &w : header->watches) {
      if (w->location != location) continue;
      if (count_ < kFew) {
        few_[count_++] = w;
      } else {
        many_.push_back(w);
      }
    }
  }
  template <typename F>
  void ForEach(F &&f) const {
    for (size_t i = 0; i < count_; ++i) f(*few_[i]);
    for (const auto &w : many_) f(*w);
  }

 private:
  static constexpr size_t kFew = 4;
  std::shared_ptr<DispatchWatch> few_[kFew];
  size_t count_ = 0;
  std::vector<std::shared_ptr<DispatchWatch>> many_;
};

}  // namespace

void WatchReturned(const std::shared_ptr<DispatchWatch> &watch, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(watch->lock);
  watch->returned = true;
  watch->status = status;
  // A request still held may be marked later only by a completion routine propagating a
  // lower driver's pending; judge now what can no longer change.
  if (watch->finalized || watch->marked) Judge(*watch);
}

void WatchMarked(IrpHeader *header, int location) {
  WatchesAt(header, location).ForEach([](DispatchWatch &w) {
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.finalized) return;
    w.marked = true;
    if (w.returned) Judge(w);
  });
}

void WatchFinalized(IrpHeader *header, int location, bool marked) {
  WatchesAt(header, location).ForEach([marked](DispatchWatch &w) {
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.finalized) return;
    w.finalized = true;
    w.marked = w.marked || marked;
    if (w.returned) Judge(w);
  });
}

void CheckPowerStarts(IrpHeader *header) {
  PIRP irp = header->Irp();
  const auto *first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (irp->StackCount - 1);
  if (first->MajorFunction != IRP_MJ_POWER) return;
  std::vector<PDEVICE_OBJECT> devices;
  std::vector<std::pair<PDEVICE_OBJECT, int>> starts;
  {
    std::lock_guard<std::mutex> guard(header->refsLock);
    devices = header->devices;
    starts = header->powerStarts;
  }
  for (PDEVICE_OBJECT device : devices) {
    int count = 0;
    for (const auto &s : starts) count += s.first == device ? s.second : 0;
    if (count == 0) {
      Violate("POWER_IRP_NOT_STARTED", "a power request left a device (type " + std::to_string(device->DeviceType) +
                                           ") without PoStartNextPowerIrp");
    }
  }
}

}  // namespace kernel
