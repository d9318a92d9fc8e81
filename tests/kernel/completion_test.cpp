// Passing requests down a stack of devices and completing them back up: routine order, invoke
// flags, STATUS_MORE_PROCESSING_REQUIRED, and pending requests completed from another thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "clock.h"
#include "kernel_control.h"
#include "wdm.h"

namespace {

// Each layer's dispatch does one of four things: pass the request down with its own completion
// routine, pass it down reusing its own stack location, complete it at once, or mark it pending
// and complete it from a second thread.
enum class Action { kPassWithRoutine, kSkip, kComplete, kPendAndCompleteLater };

// Holds one device's behaviour and lives in that device's extension. The three booleans are the
// invoke-on-success, on-error and on-cancel flags handed to IoSetCompletionRoutine. routineReturns
// is what its routine answers, and completeInRoutine makes that routine call IoCompleteRequest
// itself.
struct Layer {
  int id;
  Action action;
  NTSTATUS completeWith = STATUS_SUCCESS;
  bool onSuccess = true, onError = true, onCancel = true;
  NTSTATUS routineReturns = STATUS_SUCCESS;
  bool completeInRoutine = false;
  PDEVICE_OBJECT lower = nullptr;
};

struct Trace {
  std::vector<int> routines;            // ids of layers whose routine ran, in order
  std::vector<PDEVICE_OBJECT> devices;  // the device each routine was given
  std::vector<bool> pendingSeen;
  // Holds the one thread a kPendAndCompleteLater bottom starts. It must be joined before another
  // trip or a fresh Trace replaces it, since overwriting a joinable std::thread ends the process.
  std::thread completer;
};
// Routine and Dispatch are plain function pointers with no way to reach the fixture, so they
// record through this pointer, which SetUp aims at the fixture's Trace.
Trace *trace = nullptr;

NTSTATUS Routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  const Layer *layer = static_cast<const Layer *>(context);
  trace->routines.push_back(layer ? layer->id : 0);
  trace->devices.push_back(device);
  trace->pendingSeen.push_back(irp->PendingReturned != FALSE);
  // This routine serves two callers. For a layer, the context is its Layer. For the issuer, the
  // context is null and the call is recorded as id 0. The issuer's routine returns
  // STATUS_MORE_PROCESSING_REQUIRED, so completion stops there and the test still holds the
  // request to inspect and free.
  if (device != nullptr && irp->PendingReturned) IoMarkIrpPending(irp);
  // A routine called with a device passes pending on up by marking its own location. The issuer's
  // routine is handed a null device and marks nothing.
  if (layer && layer->completeInRoutine) IoCompleteRequest(irp, IO_NO_INCREMENT);
  return layer ? layer->routineReturns : STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Layer *layer = static_cast<Layer *>(device->DeviceExtension);
  switch (layer->action) {
    case Action::kPassWithRoutine:
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, Routine, layer, layer->onSuccess, layer->onError, layer->onCancel);
      return IoCallDriver(layer->lower, irp);
    case Action::kSkip: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(layer->lower, irp);
    case Action::kComplete:
      irp->IoStatus.Status = layer->completeWith;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      // This returns the stored status rather than reading the request, which a routine above may
      // already have freed during the completion.
      return layer->completeWith;
    case Action::kPendAndCompleteLater:
      IoMarkIrpPending(irp);
      // The completer finishes the request after Dispatch has answered STATUS_PENDING, which is
      // why IoMarkIrpPending comes first.
      trace->completer = std::thread([irp, status = layer->completeWith] {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      });
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Only internal device control is served. IRP_MJ_READ, with no handler here, is answered with
  // STATUS_INVALID_DEVICE_REQUEST, as UnsetMajorFunctionsAnswerInvalidDeviceRequest checks.
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
  return STATUS_SUCCESS;
}

// Three devices stacked bottom (index 0) to top, each running its Layer.
class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    trace = &trace_;
    driver_ = kernel::LoadDriver(Entry, u"stack");
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(IoCreateDevice(driver_, sizeof(Layer), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &devices_[i]),
                STATUS_SUCCESS);
      // IoAttachDeviceToDeviceStack attaches to whatever is on top of devices_[0]'s stack and
      // returns that device. So 1 lands on 0, 2 lands on 1, and the top's StackSize grows to 3.
      if (i > 0) layer(i)->lower = IoAttachDeviceToDeviceStack(devices_[i], devices_[0]);
    }
  }
  void TearDown() override {
    // The completer is joined first, so no completion is still running while the devices are
    // detached and deleted.
    if (trace_.completer.joinable()) trace_.completer.join();
    // Detaching goes top-down: detaching from devices_[1] removes 2, then detaching from
    // devices_[0] removes 1.
    for (int i = 2; i >= 1; --i) IoDetachDevice(devices_[i - 1]);
    for (PDEVICE_OBJECT d : devices_) IoDeleteDevice(d);
    kernel::UnloadDriver(driver_);
  }
  Layer *layer(int i) { return static_cast<Layer *>(devices_[i]->DeviceExtension); }
  void Configure(int i, Layer l) {
    // A braced Layer carries lower as nullptr, so the link set by SetUp is saved here and put back
    // below.
    PDEVICE_OBJECT lower = layer(i)->lower;
    *layer(i) = l;
    layer(i)->lower = lower;
  }
  // Sends a request to the top with the issuer's own routine (id 0) in the first location.
  NTSTATUS Send(PIRP *out) {
    PIRP irp = IoAllocateIrp(devices_[2]->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The request has exactly the top's StackSize locations, so the issuer's routine goes into the
    // top device's location and is later called with a null device.
    IoSetCompletionRoutine(irp, Routine, nullptr, TRUE, TRUE, TRUE);
    *out = irp;
    return IoCallDriver(devices_[2], irp);
  }
  void Join() {
    // Call this after a pending trip before reading the trace, so every routine run by the
    // completer has finished.
    if (trace_.completer.joinable()) trace_.completer.join();
  }

  Trace trace_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT devices_[3] = {};
};

TEST_F(Stack, RoutinesRunBottomUpEachWithTheDeviceThatInstalledIt) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kPassWithRoutine});
  Configure(0, {0, Action::kComplete});
  EXPECT_EQ(devices_[2]->StackSize, 3);
  PIRP irp;
  EXPECT_EQ(Send(&irp), STATUS_SUCCESS);
  // The issuer's routine sits in the top location, 2's in the middle and 1's in the bottom, so
  // completion pops them bottom-up as 1, 2, 0. Each is handed the device whose dispatch installed
  // it.
  EXPECT_EQ(trace_.routines, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(trace_.devices, (std::vector<PDEVICE_OBJECT>{devices_[1], devices_[2], nullptr}));
  IoFreeIrp(irp);
}

TEST_F(Stack, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kPassWithRoutine, STATUS_SUCCESS, true, true, true, STATUS_MORE_PROCESSING_REQUIRED});
  Configure(0, {0, Action::kComplete, STATUS_DEVICE_DATA_ERROR});
  PIRP irp;
  Send(&irp);
  // Routine 1 answered STATUS_MORE_PROCESSING_REQUIRED, so neither 2's routine nor the issuer's
  // has run yet.
  EXPECT_EQ(trace_.routines, (std::vector<int>{1}));
  // The middle layer owns the request again, at its own stack location, and finishes it.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, devices_[1]);
  // The middle layer replaces the bottom's error before completing again, and completion resumes
  // from its location, running 2 and then the issuer.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(trace_.routines, (std::vector<int>{1, 2, 0}));
  IoFreeIrp(irp);
}

TEST_F(Stack, RoutineMayCompleteItsRequestWhenItKeepsItFromTheIoManager) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kPassWithRoutine, STATUS_SUCCESS, true, true, true, STATUS_MORE_PROCESSING_REQUIRED, true});
  Configure(0, {0, Action::kComplete});
  PIRP irp;
  Send(&irp);
  // Routine 1 completes the request itself and returns STATUS_MORE_PROCESSING_REQUIRED. The nested
  // completion carries it up through 2 and 0 and the outer one stops, so each routine runs once.
  EXPECT_EQ(trace_.routines, (std::vector<int>{1, 2, 0}));
  IoFreeIrp(irp);

  // Completing it and letting the I/O manager go on as well is a second completion.
  trace_.routines.clear();
  Configure(1, {1, Action::kPassWithRoutine, STATUS_SUCCESS, true, true, true, STATUS_SUCCESS, true});
  // The capture collects verifier findings, so the double completion can be counted instead of
  // ending the run.
  kernel::VerifierCapture capture;
  Send(&irp);
  EXPECT_EQ(capture.Count("IRP_COMPLETED_TWICE"), 1u);
  IoFreeIrp(irp);
}

TEST_F(Stack, RequestFreedByTheRoutineThatKeepsIt) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kSkip});
  Configure(0, {0, Action::kComplete});
  // The flag is static so the captureless lambda, which must convert to a function pointer, can
  // set it. It is reset on every run.
  static bool freed;
  freed = false;
  PIRP irp = IoAllocateIrp(devices_[2]->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP done, PVOID) -> NTSTATUS {
        // The request is freed here, and returning STATUS_MORE_PROCESSING_REQUIRED keeps the I/O
        // manager from touching it again, so the test does not free it.
        IoFreeIrp(done);  // the usual end of a driver's own request
        freed = true;
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      nullptr, TRUE, TRUE, TRUE);
  IoCallDriver(devices_[2], irp);
  EXPECT_TRUE(freed);
  // Layer 1 skipped, so 2's routine sat in the location the bottom used. The freeing routine
  // records nothing.
  EXPECT_EQ(trace_.routines, (std::vector<int>{2}));
}

TEST_F(Stack, InvokeFlagsChooseWhichOutcomesRunARoutine) {
  struct Case {
    NTSTATUS status;
    bool cancelled;
    bool onSuccess, onError, onCancel;
    bool runs;
  };
  // With irp->Cancel set, onCancel is enough to run the routine even for a success (row 7).
  // Otherwise the status picks onSuccess or onError, so STATUS_BUFFER_OVERFLOW needs onError, and
  // STATUS_CANCELLED without the flag (last row) is an error that onCancel does not reach.
  const Case cases[] = {
      {STATUS_SUCCESS, false, true, false, false, true},
      {STATUS_SUCCESS, false, false, true, true, false},
      {STATUS_BUFFER_OVERFLOW, false, false, true, false, true},  // a warning is not a success
      {STATUS_IO_TIMEOUT, false, false, true, false, true},
      {STATUS_IO_TIMEOUT, false, true, false, true, false},
      {STATUS_CANCELLED, true, false, false, true, true},
      {STATUS_SUCCESS, true, false, false, true, true},  // cancel flag set, request succeeded
      {STATUS_CANCELLED, false, false, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << std::hex << c.status << " cancelled " << c.cancelled);
    trace_.routines.clear();
    // The top skips, so the issuer's routine shares the middle layer's location and layer 1's
    // routine, when it runs, comes first.
    Configure(2, {2, Action::kSkip});
    Configure(1, {1, Action::kPassWithRoutine, STATUS_SUCCESS, c.onSuccess, c.onError, c.onCancel});
    Configure(0, {0, Action::kComplete, c.status});
    PIRP irp = IoAllocateIrp(devices_[2]->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Routine, nullptr, TRUE, TRUE, TRUE);
    irp->Cancel = c.cancelled;
    IoCallDriver(devices_[2], irp);
    const bool ran = !trace_.routines.empty() && trace_.routines.front() == 1;
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(trace_.routines.back(), 0);  // the issuer's routine always runs
    IoFreeIrp(irp);
  }
}

TEST_F(Stack, PendingRequestCompletedOnAnotherThreadReportsPendingReturnedUpward) {
  Configure(2, {2, Action::kSkip});
  Configure(1, {1, Action::kPassWithRoutine});
  Configure(0, {0, Action::kPendAndCompleteLater, STATUS_SUCCESS});
  PIRP irp;
  EXPECT_EQ(Send(&irp), STATUS_PENDING);
  Join();
  ASSERT_EQ(trace_.routines, (std::vector<int>{1, 0}));
  // The bottom marked it pending; both routines above see PendingReturned.
  EXPECT_EQ(trace_.pendingSeen, (std::vector<bool>{true, true}));
  IoFreeIrp(irp);
}

TEST_F(Stack, PendingIsPropagatedThroughALayerWithoutRoutine) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kSkip});
  Configure(0, {0, Action::kPendAndCompleteLater, STATUS_IO_TIMEOUT});
  PIRP irp;
  EXPECT_EQ(Send(&irp), STATUS_PENDING);
  Join();
  // The skipping layer shares the bottom's location, so the bottom's pending mark lands where
  // routine 2 finds it and passes on.
  EXPECT_EQ(trace_.routines, (std::vector<int>{2, 0}));
  EXPECT_EQ(trace_.pendingSeen, (std::vector<bool>{true, true}));
  EXPECT_EQ(irp->IoStatus.Status, STATUS_IO_TIMEOUT);
  IoFreeIrp(irp);
}

TEST_F(Stack, UnsetMajorFunctionsAnswerInvalidDeviceRequest) {
  PIRP irp = IoAllocateIrp(devices_[2]->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, Routine, nullptr, TRUE, TRUE, TRUE);
  // The kernel completes the request with this status, and the issuer's routine keeps it for the
  // free below.
  EXPECT_EQ(IoCallDriver(devices_[2], irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
  IoFreeIrp(irp);
}

TEST_F(Stack, BuiltDeviceControlRequestCopiesOutputAndSignalsItsEvent) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kSkip});
  Configure(0, {0, Action::kPendAndCompleteLater, STATUS_SUCCESS});
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  UCHAR in[3] = {1, 2, 3};
  UCHAR out[8] = {};
  // TRUE asks for an internal device control, the one major function Entry serves. Information
  // bytes of the system buffer go back to out, so out gets 1, 2, 3, 9 and byte 4 stays 0.
  PIRP irp = IoBuildDeviceIoControlRequest(0x1234, devices_[2], in, sizeof in, out, sizeof out, TRUE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer)[3] = 9;  // the lower driver's "output"
  irp->IoStatus.Information = 4;
  EXPECT_EQ(IoCallDriver(devices_[2], irp), STATUS_PENDING);
  // The completer thread signals the event. Join then makes sure that thread has returned before
  // the fixture tears down.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  Join();
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 4u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 9);
  EXPECT_EQ(out[4], 0);
}

// A freed request's pointer is refused from then on, and the requests made after it come fresh:
// nothing of the last trip comes back with them.
TEST_F(Stack, AFreedRequestIsRefusedAndTheNextComesFresh) {
  Configure(2, {2, Action::kPassWithRoutine});
  Configure(1, {1, Action::kSkip});
  Configure(0, {0, Action::kPendAndCompleteLater, STATUS_IO_TIMEOUT});
  PIRP first;
  EXPECT_EQ(Send(&first), STATUS_PENDING);
  Join();
  ASSERT_EQ(trace_.pendingSeen, (std::vector<bool>{true, true}));
  // These marks must not show up on a later packet.
  first->Cancel = TRUE;
  first->UserBuffer = this;
  first->IoStatus.Information = 77;
  IoFreeIrp(first);
  {
    kernel::VerifierCapture capture;
    IoFreeIrp(first);
    IoCompleteRequest(first, IO_NO_INCREMENT);
    // Neither call acts on the freed pointer; each is refused and counted.
    EXPECT_EQ(capture.Count("IRP_NOT_OUTSTANDING"), 2u);
  }
  // Freed twice, released once: two requests never share one packet.
  PIRP a = IoAllocateIrp(devices_[2]->StackSize, FALSE);
  PIRP b = IoAllocateIrp(devices_[2]->StackSize, FALSE);
  EXPECT_NE(a, b);
  for (PIRP irp : {a, b}) {
    EXPECT_EQ(irp->StackCount, devices_[2]->StackSize);
    // A fresh packet is unused. With StackCount 3, CurrentLocation is 4 and the current-location
    // pointer sits just past the third location after the IRP, so IoGetNextIrpStackLocation yields
    // the last one.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(irp->Tail.Overlay.CurrentStackLocation, reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + irp->StackCount);
    EXPECT_FALSE(irp->Cancel);
    EXPECT_FALSE(irp->PendingReturned);
    EXPECT_EQ(irp->UserBuffer, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    const auto *bytes = reinterpret_cast<const UCHAR *>(irp + 1);
    const std::vector<UCHAR> locations(bytes, bytes + sizeof(IO_STACK_LOCATION) * irp->StackCount);
    EXPECT_EQ(locations, std::vector<UCHAR>(locations.size(), 0)) << "routines, flags and parameters of the last trip";
  }
  IoFreeIrp(a);
  IoFreeIrp(b);

  // The next trip completes at once: it sees no pending from the last, and the verifier judges
  // it alone.
  trace_ = {};
  Configure(0, {0, Action::kComplete, STATUS_SUCCESS});
  kernel::VerifierCapture capture;
  PIRP second;
  EXPECT_EQ(Send(&second), STATUS_SUCCESS);
  EXPECT_EQ(trace_.routines, (std::vector<int>{2, 0}));
  EXPECT_EQ(trace_.pendingSeen, (std::vector<bool>{false, false}));
  EXPECT_EQ(second->IoStatus.Status, STATUS_SUCCESS);
  IoFreeIrp(second);
  EXPECT_TRUE(capture.Violations().empty());
}

}  // namespace
