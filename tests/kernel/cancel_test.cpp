// Cancellation: a held request with a cancel routine, IoCancelIrp, and cancel racing completion.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace {

class Cancel : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Populate(0);
    auto names = kernel::EnabledInterfaces(td::kInterface);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(kernel::OpenDevice(names[0], &handle_), STATUS_SUCCESS);
  }
  void TearDown() override {
    kernel::CloseDevice(handle_);
    KernelTest::TearDown();
  }
  std::shared_ptr<kernel::UserHandle> handle_;
};

TEST_F(Cancel, HeldRequestEndsWithCancelledWhenCancelled) {
  auto held = kernel::StartDeviceIoControl(handle_, td::kHold, nullptr, 0, 4);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Done());
  EXPECT_TRUE(held->Cancel());
  EXPECT_EQ(held->Wait(), STATUS_CANCELLED);
  EXPECT_TRUE(held->Output().empty());
  EXPECT_FALSE(held->Cancel());  // already done: nothing to call
  EXPECT_EQ(td::ExtensionOf(0)->held, nullptr);
}

TEST_F(Cancel, HeldRequestCompletedNormallyCarriesItsOutput) {
  auto held = kernel::StartDeviceIoControl(handle_, td::kHold, nullptr, 0, 4);
  ULONG returned = 0;
  EXPECT_EQ(kernel::DeviceIoControl(handle_, td::kRelease, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
  EXPECT_EQ(held->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(held->Output(), (std::vector<UCHAR>{0x5A}));
}

TEST_F(Cancel, CancelWithoutCancelRoutineOnlySetsTheFlag) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the cancel spin lock was given back
  IoFreeIrp(irp);
}

// IoCancelIrp from dispatch level (as from a spin-locked region or a timer routine): the cancel
// routine runs, gives the cancel spin lock back at the caller's IRQL, and the caller goes on at
// dispatch level, with or without a routine to call.
TEST_F(Cancel, CancelAtDispatchLevelComesBackAtDispatchLevel) {
  static KIRQL seenByRoutine;
  for (bool withRoutine : {true, false}) {
    SCOPED_TRACE(withRoutine ? "with a cancel routine" : "without one");
    seenByRoutine = 0xFF;
    PIRP irp = IoAllocateIrp(1, FALSE);
    if (withRoutine) {
      IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
        seenByRoutine = cancelled->CancelIrql;
        IoReleaseCancelSpinLock(cancelled->CancelIrql);
      });
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(IoCancelIrp(irp), withRoutine ? TRUE : FALSE);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(seenByRoutine, withRoutine ? DISPATCH_LEVEL : 0xFF);
    EXPECT_TRUE(irp->Cancel);
    IoFreeIrp(irp);
  }
}

TEST_F(Cancel, RequestCancelledBeforeItIsHeldIsCompletedAtOnce) {
  // A request that arrives already cancelled must not be parked: the driver sees Irp->Cancel.
  PDEVICE_OBJECT top = kernel::SlotTopDevice(0);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  UCHAR buffer[4] = {};
  irp->AssociatedIrp.SystemBuffer = buffer;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = td::kHold;
  irp->Cancel = TRUE;
  EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(td::ExtensionOf(0)->held, nullptr);
  IoFreeIrp(irp);
}

TEST_F(Cancel, CancelRacingCompletionEndsEachRequestExactlyOnce) {
  // Verifier findings (a second completion, a completion with the cancel routine still set) end
  // the process, so surviving the loop is part of the check.
  int cancelled = 0, completed = 0;
  for (int i = 0; i < 200; ++i) {
    auto held = kernel::StartDeviceIoControl(handle_, td::kHold, nullptr, 0, 1);
    ASSERT_TRUE(held);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      held->Cancel();
    });
    go = true;
    ULONG returned;
    const NTSTATUS release = kernel::DeviceIoControl(handle_, td::kRelease, nullptr, 0, nullptr, 0, &returned);
    canceller.join();
    const NTSTATUS status = held->Wait();
    if (status == STATUS_CANCELLED) {
      ++cancelled;
      EXPECT_EQ(release, STATUS_NOT_FOUND);
    } else {
      ASSERT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(release, STATUS_SUCCESS);
      ++completed;
    }
  }
  EXPECT_EQ(cancelled + completed, 200);
}

}  // namespace
