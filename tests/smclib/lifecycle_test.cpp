// Initialisation and exit, the remove lock, the event log entry and the reader link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_control.h"
#include "smclib_private.h"

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::ResetSystem();
    ext_.SmartcardRequest.BufferSize = 288;
    ext_.SmartcardReply.BufferSize = 288;
    ext_.ReaderCapabilities.MaxIFSD = 254;
  }
  void TearDown() override {
    SmartcardExit(&ext_);
    kernel::StopPoolFailures();
  }
  SMARTCARD_EXTENSION ext_{};
};

TEST_F(Lifecycle, InitialiseMakesOsDataAndBuffersAndExitFreesThem) {
  ASSERT_EQ(SmartcardInitialize(&ext_), STATUS_SUCCESS);
  ASSERT_NE(ext_.OsData, nullptr);
  EXPECT_EQ(ext_.OsData->NotificationIrp, nullptr);
  ASSERT_NE(ext_.SmartcardRequest.Buffer, nullptr);
  ASSERT_NE(ext_.SmartcardReply.Buffer, nullptr);
  memset(ext_.SmartcardRequest.Buffer, 1, 288);  // the whole size is usable
  memset(ext_.SmartcardReply.Buffer, 1, 288);
  EXPECT_EQ(ext_.T1.IFSD, 254);
  EXPECT_EQ(SmartcardInitialize(&ext_), STATUS_INVALID_DEVICE_STATE);  // not twice
  EXPECT_GT(kernel::PoolOutstandingWithTag(SMCLIB_POOL_TAG).blocks, 0u);
  SmartcardExit(&ext_);
  EXPECT_EQ(ext_.OsData, nullptr);
  EXPECT_EQ(ext_.SmartcardRequest.Buffer, nullptr);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(SMCLIB_POOL_TAG).blocks, 0u);
}

TEST_F(Lifecycle, FailedAllocationLeavesNothingBehind) {
  for (uint64_t skip = 0; skip < 4; ++skip) {
    kernel::FailPoolAllocations(skip, 1, SMCLIB_POOL_TAG);
    EXPECT_EQ(SmartcardInitialize(&ext_), STATUS_INSUFFICIENT_RESOURCES) << skip;
    EXPECT_EQ(ext_.OsData, nullptr);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(SMCLIB_POOL_TAG).blocks, 0u);
  }
}

TEST_F(Lifecycle, BufferTooSmallForOneBlockIsRefused) {
  ext_.SmartcardReply.BufferSize = 100;
  EXPECT_EQ(SmartcardInitialize(&ext_), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ext_.OsData, nullptr);
}

TEST_F(Lifecycle, RemoveLockDrainsBeforeRemovalGoesOn) {
  ASSERT_EQ(SmartcardInitialize(&ext_), STATUS_SUCCESS);
  ASSERT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_SUCCESS);  // a request in flight
  ASSERT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_SUCCESS);  // removal's own reference
  std::atomic<bool> drained{false};
  std::thread removal([&] {
    SmartcardReleaseRemoveLockAndWait(&ext_);
    drained = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(drained.load());
  // Once removal has begun, no new reference is handed out.
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DELETE_PENDING);
  SmartcardReleaseRemoveLock(&ext_);
  removal.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DELETE_PENDING);
}

TEST_F(Lifecycle, RemovalWithoutReferencesDoesNotWait) {
  ASSERT_EQ(SmartcardInitialize(&ext_), STATUS_SUCCESS);
  // A device whose creation failed holds no reference at all.
  SmartcardReleaseRemoveLockAndWait(&ext_);
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DELETE_PENDING);
  // Neither does an unbalanced release upset anything.
  SmartcardReleaseRemoveLock(&ext_);
}

TEST_F(Lifecycle, RemoveLockOfAnUninitialisedExtensionRefuses) {
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DEVICE_REMOVED);
  SmartcardReleaseRemoveLock(&ext_);
  SmartcardReleaseRemoveLockAndWait(&ext_);
}

NTSTATUS NoDevices(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

TEST_F(Lifecycle, LogErrorWritesOneEntryAgainstTheObject) {
  PDRIVER_OBJECT driver = kernel::LoadDriver(NoDevices, u"logger");
  ASSERT_NE(driver, nullptr);
  kernel::ClearEventLog();
  SmartcardLogError(driver, (NTSTATUS)0xC0100003L, nullptr, 0);
  WCHAR text[] = {'p', 'o', 'r', 't', 0};
  UNICODE_STRING insertion{8, 10, text};
  SmartcardLogError(driver, (NTSTATUS)0xC0100005L, &insertion, 7);
  auto log = kernel::EventLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].errorCode, (NTSTATUS)0xC0100003L);
  EXPECT_EQ(log[0].ioObject, (const void *)driver);
  EXPECT_TRUE(log[0].strings.empty());
  EXPECT_EQ(log[1].errorCode, (NTSTATUS)0xC0100005L);
  ASSERT_EQ(log[1].strings.size(), 1u);
  EXPECT_EQ(log[1].strings[0], u"port");
  ASSERT_EQ(log[1].dumpData.size(), 4u);
  EXPECT_EQ(log[1].dumpData[0], 7);
  kernel::UnloadDriver(driver);
}

TEST_F(Lifecycle, CreateLinkTakesTheFirstFreeReaderName) {
  WCHAR target[] = {'\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'R', 0};
  UNICODE_STRING device{18, 20, target};
  UNICODE_STRING first{}, second{};
  ASSERT_EQ(SmartcardCreateLink(&first, &device), STATUS_SUCCESS);
  ASSERT_EQ(SmartcardCreateLink(&second, &device), STATUS_SUCCESS);
  std::u16string a(reinterpret_cast<const char16_t *>(first.Buffer), first.Length / 2);
  std::u16string b(reinterpret_cast<const char16_t *>(second.Buffer), second.Length / 2);
  EXPECT_EQ(a, u"\\DosDevices\\SCReader0");
  EXPECT_EQ(b, u"\\DosDevices\\SCReader1");
  EXPECT_EQ(IoDeleteSymbolicLink(&first), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&second), STATUS_SUCCESS);
  ExFreePool(first.Buffer);
  ExFreePool(second.Buffer);
}

}  // namespace
