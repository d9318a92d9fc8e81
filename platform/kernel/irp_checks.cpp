// Driver Verifier checks on a request's way down and back up: a dispatch routine's answer
// against its location's pending mark, and a power request started on by every device it went
// through. Completion (completion.cpp) and IoMarkIrpPending report here; nothing here sends or
// completes a request.
#include <mutex>
#include <string>

#include "irp_header.h"

namespace kernel {
namespace {

// Both halves are known: the dispatch routine's answer and the location's final pending mark
// (a mark can no longer change once the location is finalized, nor be taken back before).
void Judge(DispatchWatch &w, int state) {
  if ((state & DispatchWatch::kReturned) == 0 || (state & (DispatchWatch::kFinalized | DispatchWatch::kMarked)) == 0)
    return;
  if (w.state.fetch_or(DispatchWatch::kJudged) & DispatchWatch::kJudged) return;
  const bool marked = (state & DispatchWatch::kMarked) != 0;
  if (w.status == STATUS_PENDING && !marked) {
    Violate("PENDING_WITHOUT_MARK", "a dispatch routine returned STATUS_PENDING without IoMarkIrpPending");
  } else if (w.status != STATUS_PENDING && marked) {
    Violate("MARKED_PENDING_NOT_RETURNED", "a dispatch routine marked its request pending but returned status " +
                                               std::to_string(static_cast<ULONG>(w.status)));
  }
}

// Adds `bits` to the watch unless its location is finalized already; returns the new state, or
// 0 when nothing changed.
int Add(DispatchWatch &w, int bits) {
  int state = w.state.load();
  do {
    if (state & DispatchWatch::kFinalized) return 0;
  } while (!w.state.compare_exchange_weak(state, state | bits));
  return state | bits;
}

// The watches of `location`, listed under the request's lock and judged outside it. The request
// holds each until it is freed, and its completion runs while it lives. A location is dispatched
// once, or a few times when a routine sends its request down again: no allocation for the usual
// count.
class WatchesAt {
 public:
  WatchesAt(IrpHeader *header, int location) {
    std::lock_guard<std::mutex> guard(header->refsLock);
    for (DispatchWatch *w : header->watches) {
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
    for (DispatchWatch *w : many_) f(*w);
  }

 private:
  static constexpr size_t kFew = 4;
  DispatchWatch *few_[kFew];
  size_t count_ = 0;
  std::vector<DispatchWatch *> many_;
};

}  // namespace

DispatchWatch *AddWatch(IrpHeader *header, int location) {
  auto *watch = new DispatchWatch;
  watch->location = location;
  watch->holders.store(2, std::memory_order_relaxed);
  header->watches.push_back(watch);
  return watch;
}

void ReleaseWatch(DispatchWatch *watch) {
  if (watch->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete watch;
}

IrpHeader::~IrpHeader() {
  for (DispatchWatch *w : watches) ReleaseWatch(w);
}

void WatchReturned(DispatchWatch *watch, NTSTATUS status) {
  watch->status = status;
  // A request still held may be marked later only by a completion routine propagating a
  // lower driver's pending; judge now what can no longer change.
  Judge(*watch, watch->state.fetch_or(DispatchWatch::kReturned) | DispatchWatch::kReturned);
}

void WatchMarked(IrpHeader *header, int location) {
  WatchesAt(header, location).ForEach([](DispatchWatch &w) {
    if (const int state = Add(w, DispatchWatch::kMarked)) Judge(w, state);
  });
}

void WatchFinalized(IrpHeader *header, int location, bool marked) {
  WatchesAt(header, location).ForEach([marked](DispatchWatch &w) {
    const int bits = DispatchWatch::kFinalized | (marked ? DispatchWatch::kMarked : 0);
    if (const int state = Add(w, bits)) Judge(w, state);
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
