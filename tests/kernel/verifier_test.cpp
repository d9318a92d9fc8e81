// The Driver Verifier style checks, each made to fire by a deliberately faulty driver.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "kernel_control.h"
#include "wdm.h"

namespace {

// Each value is sent as a device control code and picked out by the switch in Faulty. Code 0
// matches no case, so a request carrying it is just completed with success; the freed-twice test
// relies on this.
enum Fault : ULONG {
  kCompleteTwice = 1,
  kCompleteWithCancelRoutine,
  kWaitAtDispatch,
  kPagedPoolAtDispatch,
  kPagedCodeAtDispatch,
  kReleaseUnheldLock,
  kReturnAtRaisedIrql,
  kCompleteWithPending,
  kLeakPool,
  kHoldRequest,
  kPassDownWithNoStackLeft,
  kFreePagedPoolAtDispatch,
};

// One spin lock is shared by every fault case. TearDown initializes it again, so a case that
// releases it unheld or acquires it twice leaves nothing behind for the next test.
KSPIN_LOCK faultLock;
// These globals keep what the faulty drivers allocate, so a test can free it itself once the check
// has been named.
PVOID leaked;
PIRP leakedIrp;
PDEVICE_OBJECT leftDevice;

// A cancel routine has to release the cancel spin lock. This one does nothing else, and it is only
// set so that completing with it still in place fires the check.
VOID NoOpCancel(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

// The status is set to success before the switch, so kCompleteWithPending is the only case that
// completes with another status. Most cases break out to the single completion at the end.
// kCompleteTwice and kHoldRequest return early.
NTSTATUS Faulty(PDEVICE_OBJECT device, PIRP irp) {
  const ULONG fault = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  KIRQL old;
  irp->IoStatus.Status = STATUS_SUCCESS;
  switch (fault) {
    case kCompleteTwice:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case kCompleteWithCancelRoutine: IoSetCancelRoutine(irp, NoOpCancel); break;
    // The timeout of -10 is relative, 1 us in 100 ns units. The wait happens while the spin lock
    // is held, that is at IRQL 2.
    case kWaitAtDispatch: {
      KEVENT e;
      KeInitializeEvent(&e, NotificationEvent, FALSE);
      LARGE_INTEGER timeout;
      timeout.QuadPart = -10;
      KeAcquireSpinLock(&faultLock, &old);
      KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
      KeReleaseSpinLock(&faultLock, old);
      break;
    }
    // The allocation is made under the lock and the free after it, so only the allocation happens
    // at dispatch level.
    case kPagedPoolAtDispatch:
      KeAcquireSpinLock(&faultLock, &old);
      leaked = ExAllocatePoolWithTag(PagedPool, 16, kernel::PoolTag("Pagd"));
      KeReleaseSpinLock(&faultLock, old);
      ExFreePool(leaked);
      break;
    case kPagedCodeAtDispatch:
      KeAcquireSpinLock(&faultLock, &old);
      PAGED_CODE();
      KeReleaseSpinLock(&faultLock, old);
      break;
    case kReleaseUnheldLock: KeReleaseSpinLock(&faultLock, PASSIVE_LEVEL); break;
    // The IRQL is raised and never lowered, so the routine returns at DISPATCH_LEVEL. TearDown
    // lowers it again if it is still raised.
    case kReturnAtRaisedIrql: KeRaiseIrql(DISPATCH_LEVEL, &old); break;
    case kCompleteWithPending: irp->IoStatus.Status = STATUS_PENDING; break;
    case kLeakPool: leaked = ExAllocatePoolWithTag(NonPagedPool, 24, kernel::PoolTag("Leak")); break;
    // The request is marked pending and never completed, so the device still holds it when it is
    // deleted.
    case kHoldRequest: IoMarkIrpPending(irp); return STATUS_PENDING;
    case kPassDownWithNoStackLeft:
      // The request was built with one stack location, which this driver holds itself.
      irp->IoStatus.Status = IoCallDriver(device, irp);
      // The result of the call is overwritten so that the completion below reports success.
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    // This is the reverse of kPagedPoolAtDispatch. The block is allocated at passive level and
    // freed under the lock, at IRQL 2.
    case kFreePagedPoolAtDispatch:
      leaked = ExAllocatePoolWithTag(PagedPool, 16, kernel::PoolTag("Pagd"));
      KeAcquireSpinLock(&faultLock, &old);
      ExFreePool(leaked);
      KeReleaseSpinLock(&faultLock, old);
      break;
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Only device control requests are routed to Faulty. The lock is initialized here because the
// dispatch cases use it.
NTSTATUS FaultyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Faulty;
  KeInitializeSpinLock(&faultLock);
  return STATUS_SUCCESS;
}

// The pool block, the request and the device are left in place on purpose, for the unload checks.
// The device setup is then shared with FaultyEntry.
NTSTATUS LeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  leaked = ExAllocatePoolWithTag(NonPagedPool, 8, kernel::PoolTag("Unld"));
  leakedIrp = IoAllocateIrp(1, FALSE);
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &leftDevice);
  return FaultyEntry(driver, nullptr);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion. The request stays with whoever
// issued it, and that caller has to call IoFreeIrp.
NTSTATUS KeepRequest(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

class Verifier : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock(0);
    driver_ = kernel::LoadDriver(FaultyEntry, u"faulty");
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
  }
  // device_ is null when the test has already deleted the device itself.
  void TearDown() override {
    if (device_ != nullptr) IoDeleteDevice(device_);
    kernel::UnloadDriver(driver_);
    KeInitializeSpinLock(&faultLock);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeLowerIrql(PASSIVE_LEVEL);
  }
  // Sends one faulty request; the issuer keeps the request (its routine stops completion).
  PIRP Send(ULONG fault) {
    // The request gets as many stack locations as the device asks for. The next location is filled
    // in, and it becomes the driver's current one once IoCallDriver passes the request down.
    PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = fault;
    IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device_, irp);
    return irp;
  }
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(Verifier, EachFaultOfADispatchRoutineIsNamed) {
  struct Case {
    Fault fault;
    const char *check;
    const char *words;  // part of the message
  };
  // Each case expects exactly one finding, with its check name and these words. kLeakPool and
  // kHoldRequest are left out because those faults only show when the device is deleted.
  const Case cases[] = {
      {kCompleteTwice, "IRP_COMPLETED_TWICE", "already completed"},
      {kCompleteWithCancelRoutine, "COMPLETED_WITH_CANCEL_ROUTINE", "cancel routine"},
      {kWaitAtDispatch, "WAIT_AT_RAISED_IRQL", "IRQL 2"},
      {kPagedPoolAtDispatch, "PAGED_POOL_AT_RAISED_IRQL", "paged pool"},
      {kPagedCodeAtDispatch, "PAGED_CODE_AT_RAISED_IRQL", "Faulty"},
      {kReleaseUnheldLock, "SPIN_LOCK_NOT_OWNED", "not held"},
      {kReturnAtRaisedIrql, "IRQL_NOT_RESTORED", "dispatch routine"},
      {kCompleteWithPending, "COMPLETED_WITH_STATUS_PENDING", "STATUS_PENDING"},
      {kPassDownWithNoStackLeft, "NO_MORE_IRP_STACK_LOCATIONS", "no stack location left"},
      {kFreePagedPoolAtDispatch, "PAGED_POOL_AT_RAISED_IRQL", "freed at IRQL 2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.check);
    kernel::VerifierCapture capture;
    PIRP irp = Send(c.fault);
    ASSERT_EQ(capture.Violations().size(), 1u);
    EXPECT_EQ(capture.Violations()[0].check, c.check);
    EXPECT_NE(capture.Violations()[0].message.find(c.words), std::string::npos) << capture.Violations()[0].message;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
  }
}

TEST_F(Verifier, PoolLeftByADeviceIsNamedWhenItIsDeleted) {
  kernel::VerifierCapture capture;
  PIRP irp = Send(kLeakPool);
  IoFreeIrp(irp);
  IoDeleteDevice(device_);
  device_ = nullptr;
  ASSERT_EQ(capture.Count("POOL_LEAKED_AT_DEVICE_DELETE"), 1u);
  // The tag and size match the kLeakPool allocation: 'Leak', 24 bytes.
  EXPECT_NE(capture.Violations()[0].message.find("'Leak' 24 bytes"), std::string::npos);
  kernel::UnloadDriver(driver_);  // reported once, not again at unload
  // The driver is loaded again so that TearDown has a driver to unload.
  driver_ = kernel::LoadDriver(FaultyEntry, u"faulty");
  EXPECT_EQ(capture.Violations().size(), 1u);
  ExFreePool(leaked);
}

TEST_F(Verifier, RequestHeldByADeletedDeviceIsNamed) {
  kernel::VerifierCapture capture;
  PIRP irp = Send(kHoldRequest);
  IoDeleteDevice(device_);
  device_ = nullptr;
  EXPECT_EQ(capture.Count("IRPS_LEAKED_AT_DEVICE_DELETE"), 1u);
  // The deleted device object stays valid while the request still refers to it.
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Completion is allowed after the deletion. KeepRequest stops it, so the request still has to be
  // freed.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  IoFreeIrp(irp);
}

// Deleting a device looks through every outstanding request for one the device still holds,
// while requests come and go on other threads: a request is whole before that look can find it.
TEST_F(Verifier, DevicesComeAndGoWhileAnotherThreadAllocatesRequests) {
  kernel::VerifierCapture capture;
  std::atomic<bool> done{false};
  std::atomic<long> allocated{0};
  std::thread requests([&] {
    while (!done.load()) {
      PIRP irp = IoAllocateIrp(2, FALSE);
      ASSERT_NE(irp, nullptr);
      IoFreeIrp(irp);
      allocated.fetch_add(1);
    }
  });
  while (allocated.load() == 0) std::this_thread::yield();
  // The loop runs at least 2000 rounds and keeps going until the other thread has made a million
  // requests. This keeps device deletion overlapping with requests that are being built.
  for (int round = 0; round < 2000 || allocated.load() < 1000000; ++round) {
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    IoDeleteDevice(device);
  }
  done.store(true);
  requests.join();
  EXPECT_TRUE(capture.Violations().empty());
}

// A driver that frees a request twice is named, whatever requests were made in between: the
// second free must not retire a request made since, which may have been given the same memory.
TEST_F(Verifier, ARequestFreedTwiceIsNamedAndLeavesLaterRequestsAlone) {
  // When requests are made and freed in between, the first request's memory may be handed out
  // again before it is freed the second time.
  for (const int between : {0, 1, 20}) {
    SCOPED_TRACE(std::to_string(between) + " request(s) made and freed in between");
    kernel::VerifierCapture capture;
    PIRP first = IoAllocateIrp(device_->StackSize, FALSE);
    IoFreeIrp(first);
    for (int i = 0; i < between; ++i) IoFreeIrp(IoAllocateIrp(device_->StackSize, FALSE));
    std::vector<PIRP> later;
    for (int i = 0; i < 3; ++i) later.push_back(IoAllocateIrp(device_->StackSize, FALSE));
    IoFreeIrp(first);
    ASSERT_EQ(capture.Count("IRP_NOT_OUTSTANDING"), 1u);
    EXPECT_NE(capture.Violations()[0].message.find("freed already"), std::string::npos)
        << capture.Violations()[0].message;
    // The later requests are still outstanding: each goes down, completes and is freed once.
    for (PIRP irp : later) {
      PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
      stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
      stack->Parameters.DeviceIoControl.IoControlCode = 0;
      IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);
      // Code 0 falls through Faulty to a plain completion with success.
      EXPECT_EQ(IoCallDriver(device_, irp), STATUS_SUCCESS);
      IoFreeIrp(irp);
    }
    EXPECT_EQ(capture.Violations().size(), 1u);
  }
}

// Each leftover is named once, under its own check. The test then frees them, since the unload
// does not.
TEST_F(Verifier, WhatADriverLeavesBehindIsNamedAtUnload) {
  kernel::VerifierCapture capture;
  PDRIVER_OBJECT leaky = kernel::LoadDriver(LeakyEntry, u"leaky");
  kernel::UnloadDriver(leaky);
  EXPECT_EQ(capture.Count("DEVICES_LEFT_AT_DRIVER_UNLOAD"), 1u);
  EXPECT_EQ(capture.Count("POOL_LEAKED_AT_DRIVER_UNLOAD"), 1u);
  EXPECT_EQ(capture.Count("IRPS_LEAKED_AT_DRIVER_UNLOAD"), 1u);
  ExFreePool(leaked);
  IoFreeIrp(leakedIrp);
  IoDeleteDevice(leftDevice);
}

TEST_F(Verifier, MisusedObjectsAreNamed) {
  kernel::VerifierCapture capture;
  KEVENT raw{};
  // The event is all zeros and was never initialized.
  KeSetEvent(&raw, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(capture.Count("EVENT_NOT_INITIALIZED"), 1u);
  int notPool = 0;
  ExFreePool(&notPool);
  EXPECT_EQ(capture.Count("POOL_FREE_UNKNOWN"), 1u);
  PVOID block = ExAllocatePoolWithTag(NonPagedPool, 4, kernel::PoolTag("Twic"));
  ExFreePool(block);
  // A block freed twice is counted as an unknown free, which makes two findings with the stack
  // variable.
  ExFreePool(block);
  EXPECT_EQ(capture.Count("POOL_FREE_UNKNOWN"), 2u);
  IRP fake{};
  // This request was never allocated, so it is not outstanding.
  IoCompleteRequest(&fake, IO_NO_INCREMENT);
  EXPECT_EQ(capture.Count("IRP_NOT_OUTSTANDING"), 1u);
  KIRQL old;
  KeAcquireSpinLock(&faultLock, &old);
  KeAcquireSpinLock(&faultLock, &old);  // recursive: would deadlock on the real system
  EXPECT_EQ(capture.Count("SPIN_LOCK_ACQUIRED_RECURSIVELY"), 1u);
  // The lock is released once, back to PASSIVE_LEVEL. TearDown initializes the lock again.
  KeReleaseSpinLock(&faultLock, PASSIVE_LEVEL);
}

TEST_F(Verifier, WithoutACaptureAFindingEndsTheProcessNamingIt) {
  // With the "threadsafe" style, gtest runs the death statement in a fresh child process. With no
  // capture active there, the first finding ends that process, and its message has to name the
  // check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PIRP irp = Send(kCompleteTwice);
        (void)irp;
      },
      "DRIVER VERIFIER: IRP_COMPLETED_TWICE");
}

}  // namespace
