// The checks a layered driver needs: the pending protocol of dispatch and completion routines,
// one PoStartNextPowerIrp per power request, completion at DISPATCH_LEVEL when the bus completes
// later, IoStopTimer waiting for a running call, and the bus switching the slot's power.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "clock.h"
#include "kernel_control.h"
#include "wdm.h"

namespace {

// ---- a two-level stack of one test driver, for the pending protocol --------------------------

enum Mode : ULONG {
  // Values start at 1 and travel as the request's IoControlCode, which Layered reads in whichever
  // device it runs.
  kPendingWithoutMark = 1,  // lower: completes, then returns STATUS_PENDING unmarked
  kMarkedButSuccess,        // lower: marks, completes, returns STATUS_SUCCESS
  kHoldUnmarked,            // lower: keeps the request, returns STATUS_PENDING unmarked
  kHoldMarked,              // lower: keeps the request properly
  kPassDownPropagating,     // upper: passes down; its routine propagates PendingReturned
  kPassDownForgetting,      // upper: passes down; its routine forgets to
};

// The request a device kept; Run completes it after IoCallDriver returns and clears it, and SetUp
// clears it as well.
PIRP heldIrp;
// Layered compares against this to tell the lower device from the upper one, and the upper passes
// requests down to it.
PDEVICE_OBJECT lowerDevice;

// Marks the upper's own location pending when the lower returned STATUS_PENDING, which is what
// lets the upper return that status.
NTSTATUS Propagating(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Leaves the upper's location unmarked even when the lower pended, which the pass-down-forgetting
// case expects to be flagged.
NTSTATUS Forgetting(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// Both devices belong to this one driver and share this dispatch; only the pass-down modes reach
// the lower device, and in every other mode the upper device completes or keeps the request
// itself.
NTSTATUS Layered(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG mode = stack->Parameters.DeviceIoControl.IoControlCode;
  if (device != lowerDevice && (mode == kPassDownPropagating || mode == kPassDownForgetting)) {
    // The lower device needs the same IoControlCode, and the completion routine is set on the
    // copied location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, mode == kPassDownPropagating ? Propagating : Forgetting, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(lowerDevice, irp);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  switch (mode) {
    // Completes the request and still claims it is pending, without marking.
    case kPendingWithoutMark: IoCompleteRequest(irp, IO_NO_INCREMENT); return STATUS_PENDING;
    case kMarkedButSuccess:
      IoMarkIrpPending(irp);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    // Nothing is wrong until the request completes later, which is when the missing mark is
    // expected to be found.
    case kHoldUnmarked: heldIrp = irp; return STATUS_PENDING;
    // In the pass-down modes the lower device lands here, since its mode matches no other case.
    default:  // the lower end of a pass-down, and kHoldMarked
      IoMarkIrpPending(irp);
      heldIrp = irp;
      return STATUS_PENDING;
  }
}

// Only device control is handled; the devices are created by the fixture.
NTSTATUS LayeredEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Layered;
  return STATUS_SUCCESS;
}

// Stops completion at the issuer, so the IRP stays Run's to free with IoFreeIrp.
NTSTATUS KeepAtIssuer(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Builds a two-device stack by hand with no slot and no system reset: the upper device is attached
// over the lower one.
class PendingProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock(0);
    driver_ = kernel::LoadDriver(LayeredEntry, u"layered");
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lowerDevice), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper_), STATUS_SUCCESS);
    // Attaching gives the upper device one stack location more than the lower, so an IRP sized
    // from it has a location for each device.
    IoAttachDeviceToDeviceStack(upper_, lowerDevice);
    heldIrp = nullptr;
  }
  void TearDown() override {
    // Detach first so the upper device is deleted with nothing below it.
    IoDetachDevice(lowerDevice);
    IoDeleteDevice(upper_);
    IoDeleteDevice(lowerDevice);
    kernel::UnloadDriver(driver_);
  }
  // Sends a request in `mode` to the top; completes a request the driver kept; frees it.
  void Run(ULONG mode) {
    // The next location becomes the upper device's current one when it is called, so that is where
    // the major code and mode go.
    PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = mode;
    // Set on the upper's location, this routine runs last, after any routine the upper device sets
    // below it.
    IoSetCompletionRoutine(irp, KeepAtIssuer, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(upper_, irp);
    // For the keeping modes the completion happens here, after IoCallDriver has already returned
    // STATUS_PENDING.
    if (heldIrp != nullptr) {
      heldIrp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(heldIrp, IO_NO_INCREMENT);  // later, as a device would
      heldIrp = nullptr;
    }
    IoFreeIrp(irp);
  }
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT upper_ = nullptr;
};

// Each mode must raise exactly the listed checks in order; the upper's forgetting yields two, one
// for not propagating and one for returning STATUS_PENDING unmarked.
TEST_F(PendingProtocol, DispatchAndCompletionRoutinesKeepTheirWord) {
  struct Case {
    const char *name;
    ULONG mode;
    std::vector<const char *> checks;
  };
  const Case cases[] = {
      {"pending without mark", kPendingWithoutMark, {"PENDING_WITHOUT_MARK"}},
      {"marked but success", kMarkedButSuccess, {"MARKED_PENDING_NOT_RETURNED"}},
      {"held unmarked, judged at completion", kHoldUnmarked, {"PENDING_WITHOUT_MARK"}},
      {"held marked", kHoldMarked, {}},
      {"pass-down propagating", kPassDownPropagating, {}},
      // The upper driver returns the lower's STATUS_PENDING with its own location unmarked.
      {"pass-down forgetting", kPassDownForgetting, {"PENDING_RETURNED_NOT_PROPAGATED", "PENDING_WITHOUT_MARK"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case collects only the violations raised during its own Run.
    kernel::VerifierCapture capture;
    Run(c.mode);
    const auto found = capture.Violations();
    // An ASSERT failing inside the loop ends the whole test, so later cases are not run.
    ASSERT_EQ(found.size(), c.checks.size());
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].check, c.checks[i]) << found[i].message;
  }
}

// ---- a function driver over a PC Card slot, for power requests -------------------------------

enum PowerMode { kStartOnce, kNeverStart, kStartTwice, kWaitInCompletion, kPagedInRequestComplete };
// Atomic because FdoPower may run on the bus's thread when the bus completes asynchronously.
std::atomic<int> powerMode{kStartOnce};

// Device extension of the function driver; holds the device it was attached over.
struct Fdo {
  PDEVICE_OBJECT lower;
};

// The event is never set, so the wait times out after 10 units of 100 ns (relative, hence
// negative); the wait itself is what is checked when the routine runs at raised IRQL.
NTSTATUS WaitingCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10;
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
  return STATUS_SUCCESS;
}

// PAGED_CODE is what flags this function when it is called at raised IRQL.
VOID PagedRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) { PAGED_CODE(); }

// Each mode varies how often PoStartNextPowerIrp is called, then passes the request down
// unchanged; only kWaitInCompletion copies the location to set a completion routine.
NTSTATUS FdoPower(PDEVICE_OBJECT device, PIRP irp) {
  auto *fdo = static_cast<Fdo *>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Used only by kPagedInRequestComplete, so a D0 request is made only from a system set-power,
  // not from the device request it produces.
  const bool systemSet = stack->Parameters.Power.Type == SystemPowerState && stack->MinorFunction == IRP_MN_SET_POWER;
  switch (powerMode.load()) {
    case kNeverStart: break;
    case kStartTwice:
      PoStartNextPowerIrp(irp);
      PoStartNextPowerIrp(irp);
      break;
    case kWaitInCompletion:
      PoStartNextPowerIrp(irp);
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, WaitingCompletion, nullptr, TRUE, TRUE, TRUE);
      // Returns here because the location was copied; skipping it as well would lose the
      // completion routine.
      return PoCallDriver(fdo->lower, irp);
    case kPagedInRequestComplete:
      if (systemSet) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        // No context and no IRP pointer are needed; only the completion function matters.
        PoRequestPowerIrp(device, IRP_MN_SET_POWER, d0, PagedRequestComplete, nullptr, nullptr);
      }
      PoStartNextPowerIrp(irp);
      break;
    default: PoStartNextPowerIrp(irp);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(fdo->lower, irp);
}

// Passes every PnP request down; on remove it forwards first and only then detaches and deletes
// its device, using the lower device saved before the extension goes away.
NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto *fdo = static_cast<Fdo *>(device->DeviceExtension);
  PDEVICE_OBJECT lower = fdo->lower;
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

// Clearing DO_DEVICE_INITIALIZING lets the new device receive requests once AddDevice returns.
NTSTATUS FdoAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  static_cast<Fdo *>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS FdoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_POWER] = FdoPower;
  driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
  driver->DriverExtension->AddDevice = FdoAdd;
  return STATUS_SUCCESS;
}

// Each test starts from a reset system with slot 0 holding this function driver over the slot's
// device; TearDown turns off asynchronous completion so the final remove runs inline.
class PowerProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock(0);
    kernel::ResetSystem();
    powerMode = kStartOnce;
    driver_ = kernel::LoadDriver(FdoEntry, u"fdo");
    ASSERT_EQ(kernel::PopulateSlot(0, driver_), STATUS_SUCCESS);
  }
  void TearDown() override {
    powerMode = kStartOnce;
    kernel::SetBusCompletesAsynchronously(0, false);
    kernel::SendPnp(0, IRP_MN_REMOVE_DEVICE);
    kernel::UnloadDriver(driver_);
    kernel::ResetSystem();
  }
  PDRIVER_OBJECT driver_ = nullptr;
};

// Every mode runs once with the bus completing inline and once from its own thread; starting the
// next power IRP zero or two times must raise exactly one matching check.
TEST_F(PowerProtocol, EachDeviceStartsTheNextPowerRequestExactlyOnce) {
  struct Case {
    const char *name;
    PowerMode mode;
    const char *check;  // nullptr: none
  };
  const Case cases[] = {
      {"once", kStartOnce, nullptr},
      {"never", kNeverStart, "POWER_IRP_NOT_STARTED"},
      {"twice", kStartTwice, "POWER_IRP_STARTED_TWICE"},
  };
  for (bool async : {false, true}) {
    kernel::SetBusCompletesAsynchronously(0, async);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? " async" : " inline"));
      kernel::VerifierCapture capture;
      powerMode = c.mode;
      EXPECT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
      // The mode is put back before the violations are read, so later power requests start
      // normally.
      powerMode = kStartOnce;
      const auto found = capture.Violations();
      if (c.check == nullptr) {
        EXPECT_TRUE(found.empty());
      } else {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].check, c.check);
      }
    }
  }
}

// Inline, routines run in the caller's context and nothing is flagged; when the bus completes
// later on its own thread they run at DISPATCH_LEVEL, and exactly one check is expected.
TEST_F(PowerProtocol, LateCompletionRunsRoutinesAtDispatchLevel) {
  struct Case {
    const char *name;
    PowerMode mode;
    const char *check;
  };
  const Case cases[] = {
      {"wait in a completion routine", kWaitInCompletion, "WAIT_AT_RAISED_IRQL"},
      {"pageable code in a power-request completion function", kPagedInRequestComplete, "PAGED_CODE_AT_RAISED_IRQL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool async : {false, true}) {
      kernel::SetBusCompletesAsynchronously(0, async);
      kernel::VerifierCapture capture;
      powerMode = c.mode;
      EXPECT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
      // The device request completes on the bus's thread; give it time to come through.
      for (int i = 0; i < 2000 && async && capture.Count(c.check) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      powerMode = kStartOnce;
      EXPECT_EQ(capture.Count(c.check), async ? 1u : 0u) << (async ? "async" : "inline");
      kernel::ResetSystem();
    }
  }
}

TEST_F(PowerProtocol, BusSwitchesTheSlotPowerAtD3D0AndShutdown) {
  std::vector<bool> switched;
  // The hook records each switch of the slot's power, with true for on; the slot starts powered.
  kernel::SetSlotPowerHook(0, [&](bool on) { switched.push_back(on); });
  EXPECT_TRUE(kernel::SlotPowered(0));
  auto sendDevice = [](DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    PoRequestPowerIrp(kernel::SlotTopDevice(0), IRP_MN_SET_POWER, s, nullptr, nullptr, nullptr);
  };
  sendDevice(PowerDeviceD3);
  // The second D3 finds the slot already off, so only one switch is recorded.
  sendDevice(PowerDeviceD3);  // already off: no second switch
  EXPECT_FALSE(kernel::SlotPowered(0));
  sendDevice(PowerDeviceD0);
  EXPECT_EQ(switched, (std::vector<bool>{false, true}));
  // A shutdown cuts the power even when the driver asks for no device state.
  EXPECT_EQ(kernel::SystemSleep(PowerSystemShutdown), STATUS_SUCCESS);
  EXPECT_EQ(switched, (std::vector<bool>{false, true, false}));
  // A failed D0 leaves the slot off.
  kernel::SetBusStatus(0, IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_UNSUCCESSFUL);
  sendDevice(PowerDeviceD0);
  EXPECT_FALSE(kernel::SlotPowered(0));
  kernel::SetBusStatus(0, IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS);
  // Removes the hook before `switched` goes out of scope.
  kernel::SetSlotPowerHook(0, nullptr);
}

// ---- IoStopTimer and a call in progress ------------------------------------------------------

std::atomic<bool> inRoutine{false};
// SlowTimer spins until this is set, holding the call in progress.
std::atomic<bool> letGo{false};

// Marks the call as in progress and keeps it running until letGo is set.
VOID SlowTimer(PDEVICE_OBJECT, PVOID) {
  inRoutine = true;
  while (!letGo.load()) std::this_thread::yield();
  inRoutine = false;
}

// The driver needs no dispatch routines; the timed device is created separately.
NTSTATUS NoDevices(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// A driver with one device whose I/O timer runs `routine`, on the virtual clock.
struct TimedDevice {
  // EXPECT rather than ASSERT because a constructor cannot return early; the tests check that
  // device is non-null.
  explicit TimedDevice(PIO_TIMER_ROUTINE routine) {
    kernel::UseVirtualClock(0);
    driver = kernel::LoadDriver(NoDevices, u"timed");
    EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    IoInitializeTimer(device, routine, nullptr);
  }
  // Deletes the device only if creation produced one.
  ~TimedDevice() {
    if (device != nullptr) IoDeleteDevice(device);
    kernel::UnloadDriver(driver);
  }
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

// The ticker advances the clock by one second, which runs one timer tick on the ticker thread; the
// test waits up to about 5 s for SlowTimer to be inside.
TEST(IoTimerStop, FromAnotherThreadWaitsForTheRunningCall) {
  TimedDevice timed(SlowTimer);
  ASSERT_NE(timed.device, nullptr);
  PDEVICE_OBJECT device = timed.device;
  IoStartTimer(device);
  letGo = false;
  std::thread ticker([] { kernel::ClockAdvanceUs(1000000); });  // runs the tick on this thread
  for (int i = 0; i < 5000 && !inRoutine.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(inRoutine.load());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    IoStopTimer(device);
    stopped = true;
  });
  // After 50 ms the stop must still be waiting, since the routine is still spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  letGo = true;
  // The stopper is joined before checking, so stopped reflects a completed IoStopTimer.
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(inRoutine.load());
  // The ticker's advance was running SlowTimer, so it returns only after letGo is set.
  ticker.join();
}

// A stop racing the ticks takes no lock unless a call is under way: once it returns, no call of
// the routine is running nor starts until the next start.
std::atomic<int> callsInside{0};
// Set if a call begins after IoStopTimer returned and before the next start.
std::atomic<bool> calledWhileStopped{false};
// Set right after each stop returns and cleared before each start, bounding the window for
// calledWhileStopped.
std::atomic<bool> timerStopped{false};

// Counts calls in progress and yields about 50 times so that a call overlaps the stop more often.
VOID CountingTimer(PDEVICE_OBJECT, PVOID) {
  if (timerStopped.load()) calledWhileStopped = true;
  callsInside.fetch_add(1);
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  callsInside.fetch_sub(1);
}

// 20000 start/stop cycles race a ticker that advances the clock continuously; after every stop, no
// call may be running and none may begin.
TEST(IoTimerStop, RacingTheTicksLeavesNoCallRunningOrStarting) {
  TimedDevice timed(CountingTimer);
  ASSERT_NE(timed.device, nullptr);
  PDEVICE_OBJECT device = timed.device;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) kernel::ClockAdvanceUs(1000000);  // one tick each, on this thread
  });
  int runningAfterStop = 0;
  for (int i = 0; i < 20000; ++i) {
    timerStopped = false;
    IoStartTimer(device);
    std::this_thread::yield();
    IoStopTimer(device);
    timerStopped = true;
    // Counts the cycles in which a call was still inside the routine right after IoStopTimer
    // returned.
    runningAfterStop += callsInside.load() != 0;
    std::this_thread::yield();
  }
  done = true;
  ticker.join();
  EXPECT_EQ(runningAfterStop, 0);
  EXPECT_FALSE(calledWhileStopped.load());
}

}  // namespace
