// The system's own threads as a host sees them: stopped and joined once no driver is loaded,
// refused while something could still need them, started again by the next use; and the
// system's records freed and made afresh.
#include <dirent.h>

#include <chrono>
#include <thread>

#include "../process_threads.h"
#include "clock.h"
#include "kernel_control.h"
#include "test_driver.h"
#include <gtest/gtest.h>

namespace {

using testing_support::ProcessThreads;

struct PowerDone {
  KEVENT done;
  kernel::SystemStop stopFromWorker = kernel::SystemStop::kStopped;
};

// Runs on the system worker (the request was made at DISPATCH_LEVEL): a stop from here would
// wait for this very thread.
VOID StopFromPowerCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto *done = static_cast<PowerDone *>(context);
  done->stopFromWorker = kernel::StopSystemThreads();
  KeSetEvent(&done->done, IO_NO_INCREMENT, FALSE);
}

class SystemThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock(0);
    kernel::ResetSystem();
    td::Seen().timerCalls = 0;
    ASSERT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kStopped);
  }

  void TearDown() override {
    Unload();
    kernel::UseVirtualClock(0);
    kernel::ResetSystem();
  }

  // The test driver loaded and in slot 0; its device starts its I/O timer when it starts.
  void Load() {
    driver_ = kernel::LoadDriver(td::DriverEntry, u"tdrv");
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(kernel::PopulateSlot(0, driver_), STATUS_SUCCESS);
  }

  void Unload() {
    if (kernel::SlotPhysicalDevice(0) != nullptr) {
      EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
    }
    if (driver_ != nullptr) kernel::UnloadDriver(driver_);
    driver_ = nullptr;
  }

  // Every kind of system thread at work: a power request made at DISPATCH_LEVEL goes through
  // the worker, the bus completes it from a thread of its own.
  void UseWorkerAndBus(PowerDone &done) {
    KeInitializeEvent(&done.done, NotificationEvent, FALSE);
    kernel::SetBusCompletesAsynchronously(0, true);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(
        PoRequestPowerIrp(kernel::SlotTopDevice(0), IRP_MN_SET_POWER, state, StopFromPowerCompletion, &done, nullptr),
        STATUS_PENDING);
    KeLowerIrql(old);
    LARGE_INTEGER limit;
    limit.QuadPart = -100000000LL;  // 10 s, on the real clock
    kernel::UseRealClock();
    EXPECT_EQ(KeWaitForSingleObject(&done.done, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    kernel::UseVirtualClock(0);
    kernel::SetBusCompletesAsynchronously(0, false);
  }

  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(SystemThreads, StopJoinsEveryThreadAndTheNextUseStartsThemAgain) {
  const size_t before = ProcessThreads();
  EXPECT_EQ(kernel::SystemThreadCount(), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Load();
    PowerDone done;
    UseWorkerAndBus(done);
    EXPECT_EQ(done.stopFromWorker, kernel::SystemStop::kOnSystemThread);
    EXPECT_GE(kernel::SystemThreadCount(), 2u) << "tick thread and worker";
    EXPECT_GT(ProcessThreads(), before);

    // While the driver is loaded nothing stops: its timer still fires.
    EXPECT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kDriverLoaded);
    const int calls = td::Seen().timerCalls.load();
    kernel::ClockAdvanceUs(1000000);
    EXPECT_EQ(td::Seen().timerCalls.load(), calls + 1);

    // On the real clock the ticks come from the tick thread.
    kernel::UseRealClock();
    const auto start = std::chrono::steady_clock::now();
    while (td::Seen().timerCalls.load() == calls + 1 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(td::Seen().timerCalls.load(), calls + 1) << "the tick thread is not running";
    kernel::UseVirtualClock(0);

    Unload();
    EXPECT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kStopped);
    EXPECT_EQ(kernel::SystemThreadCount(), 0u);
    EXPECT_EQ(ProcessThreads(), before) << "a thread of the system outlived the stop";
    EXPECT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kStopped) << "a second stop has nothing to do";
  }
}

TEST_F(SystemThreads, StopRefusesWhileARequestIsOutstandingAndLeavesTheTimerRunning) {
  Load();
  PowerDone done;
  UseWorkerAndBus(done);
  Unload();
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kRequestsOutstanding);
  EXPECT_EQ(kernel::SystemThreadCount(), 1u) << "the tick thread goes on; the worker and bus threads ended";
  EXPECT_FALSE(kernel::FreeSystemRecords());
  IoFreeIrp(irp);
  EXPECT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kStopped);
  EXPECT_EQ(kernel::SystemThreadCount(), 0u);
}

TEST_F(SystemThreads, FreedRecordsAreMadeAfreshWithDefaultSettings) {
  Load();
  EXPECT_FALSE(kernel::FreeSystemRecords()) << "a driver is loaded";
  auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver_, sizeof(IO_ERROR_LOG_PACKET)));
  ASSERT_NE(entry, nullptr);
  entry->ErrorCode = static_cast<NTSTATUS>(0xC0100003);
  IoWriteErrorLogEntry(entry);
  Unload();
  kernel::SetWdmVersion(1, 0x05);
  {
    kernel::VerifierCapture capture;
    EXPECT_FALSE(kernel::FreeSystemRecords()) << "a capture is alive";
  }
  EXPECT_FALSE(kernel::EventLog().empty()) << "nothing was freed by the refusals";
  ASSERT_TRUE(kernel::FreeSystemRecords());
  EXPECT_EQ(kernel::SystemThreadCount(), 0u);
  EXPECT_TRUE(kernel::EventLog().empty());
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10)) << "the default WDM version is back";
  EXPECT_FALSE(kernel::ClockIsVirtual()) << "a fresh system runs on the real clock";
  EXPECT_TRUE(kernel::FreeSystemRecords()) << "freeing a fresh system is harmless";

  // The whole system works again: bus driver, slots, pool, timer.
  kernel::UseVirtualClock(0);
  Load();
  kernel::ClockAdvanceUs(1000000);
  EXPECT_EQ(td::Seen().timerCalls.load(), 1);
  Unload();
  EXPECT_EQ(kernel::PoolOutstanding().blocks, 0u);
  EXPECT_TRUE(kernel::FreeSystemRecords());
}

}  // namespace
