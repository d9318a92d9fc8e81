// The I/O manager's private record in front of every request packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

namespace kernel {

enum class IrpState : int {
  kOwned = 0,       // with its issuer or a driver
  kCompleting = 1,  // IofCompleteRequest is running
  kCompleted = 2,   // completion reached the issuer
  kInRoutine = 3,   // a completion routine is running; it may hand the request back
};

// One dispatch of the request to one driver, judged once both the dispatch routine has returned
// and the stack location's pending mark is final (completion has reached it). The halves arrive
// on different threads; each is one atomic step on `state`, and whichever step completes the
// picture judges, exactly once.
struct DispatchWatch {
  static constexpr int kMarked = 1;     // IoMarkIrpPending on the location
  static constexpr int kReturned = 2;   // the dispatch routine returned `status`
  static constexpr int kFinalized = 4;  // completion has gone past the location
  static constexpr int kJudged = 8;
  int location = 0;     // the stack location the dispatch routine was given
  NTSTATUS status = 0;  // written before kReturned is set
  std::atomic<int> state{0};
  std::atomic<int> holders{0};  // the request's list and the IofCallDriver that dispatched
};

struct IrpHeader {
  uint32_t magic = 0;
  CCHAR stackSize = 0;
  bool live = false;  // an outstanding request (guarded by the live set's lock)

  std::atomic<IrpState> state{IrpState::kOwned};
  PDRIVER_OBJECT ownerDriver = nullptr;  // set for requests a driver allocated
  IrpFinisher finisher;                  // runs when completion reaches the issuer
  std::mutex refsLock;
  std::vector<PDEVICE_OBJECT> devices;                      // referenced while the request is in flight
  std::vector<DispatchWatch *> watches;                     // guarded by refsLock; each holds its watch once
  std::vector<std::pair<PDEVICE_OBJECT, int>> powerStarts;  // PoStartNextPowerIrp per device
  PIRP Irp() { return reinterpret_cast<PIRP>(this + 1); }
  ~IrpHeader();
};

// The header of a live request, or NULL (with a verifier finding naming `routine`) if `irp` is
// not one.
IrpHeader *LiveHeader(PIRP irp, const char *routine);

// Drops the device references the request took on its way down.
void ReleaseIrpDevices(IrpHeader *header);

// Verifier checks of the pending protocol (irp_checks.cpp): the dispatch routine of `watch`
// returned, IoMarkIrpPending marked `location`, or the completion went past `location` with
// `marked` as the location's final mark.
void WatchReturned(DispatchWatch *watch, NTSTATUS status);

// With refsLock held: a fresh watch of one dispatch at `location`, listed on the request and held
// by the caller too, who lets it go with ReleaseWatch; the last of the two holders deletes it.
DispatchWatch *AddWatch(IrpHeader *header, int location);
void ReleaseWatch(DispatchWatch *watch);
void WatchMarked(IrpHeader *header, int location);
void WatchFinalized(IrpHeader *header, int location, bool marked);

// Every device that handled a power request must have let the power manager send it the next
// one exactly once; called when the request reaches its issuer.
void CheckPowerStarts(IrpHeader *header);

// Done with a request that has already left the live set: its device references dropped, its
// memory quarantined, still known as a freed request, and freed once enough others followed it.
void DestroyIrp(IrpHeader *header);

// A completion routine running on this thread, and what it did with its request meanwhile.
struct RoutineFrame {
  IrpHeader *header;
  bool completed = false;  // it completed the request itself
  bool freed = false;      // it (or a completion inside it) freed the request
  RoutineFrame *outer = nullptr;
};

// A request this thread is handing to a driver (IofCallDriver).
struct DispatchingEntry {
  PIRP irp;
  DispatchingEntry *outer = nullptr;
};

// The innermost routine running on this thread for `header`, or NULL.
RoutineFrame *FindRoutineFrame(IrpHeader *header);

}  // namespace kernel
