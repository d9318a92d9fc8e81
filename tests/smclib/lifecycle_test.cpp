// Initialisation and exit, the remove lock, the event log entry and the reader link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../bounded_wait.h"
#include "kernel_control.h"
#include "smclib_private.h"

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::ResetSystem();
    // These staging sizes pass SmartcardInitialize's block-size check, while a reply buffer of 100
    // bytes is refused (see BufferTooSmallForOneBlockIsRefused); MaxIFSD 254 is what
    // initialisation copies into T1.IFSD.
    ext_.SmartcardRequest.BufferSize = 288;
    ext_.SmartcardReply.BufferSize = 288;
    ext_.ReaderCapabilities.MaxIFSD = 254;
  }
  void TearDown() override {
    // SmartcardExit runs here even when the test already exited or initialisation failed, so it
    // has to cope with an extension whose OsData is null; StopPoolFailures keeps injected
    // allocation failures from reaching the next test.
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
  // Initialise holds pool blocks under the library tag; the count after SmartcardExit must be
  // zero, so exit frees every block it tagged.
  EXPECT_GT(kernel::PoolOutstandingWithTag(SMCLIB_POOL_TAG).blocks, 0u);
  SmartcardExit(&ext_);
  EXPECT_EQ(ext_.OsData, nullptr);
  EXPECT_EQ(ext_.SmartcardRequest.Buffer, nullptr);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(SMCLIB_POOL_TAG).blocks, 0u);
}

TEST_F(Lifecycle, FailedAllocationLeavesNothingBehind) {
  // Each pass injects one tagged allocation failure at a different point (skip 0 to 3); whichever
  // allocation fails, the blocks taken before it must be released and OsData must stay null.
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
  // The release-and-wait runs on its own bounded thread because it has to block while the
  // in-flight reference is still held.
  testing_support::BoundedThread removal("the release-and-wait", [&] {
    SmartcardReleaseRemoveLockAndWait(&ext_);
    drained = true;
  });
  // The 30 ms pause only gives the thread time to reach its wait; drained still being false shows
  // the wait has not returned early.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(drained.load());
  // Once removal has begun, no new reference is handed out.
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DELETE_PENDING);
  // Giving back the in-flight reference is what lets the waiting thread finish, so Join returns
  // after it.
  SmartcardReleaseRemoveLock(&ext_);
  removal.Join();
  EXPECT_TRUE(drained.load());
  // After the drain, the lock stays closed for good.
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DELETE_PENDING);
}

TEST_F(Lifecycle, RemovalWithoutReferencesDoesNotWait) {
  ASSERT_EQ(SmartcardInitialize(&ext_), STATUS_SUCCESS);
  // A device whose creation failed holds no reference at all.
  SmartcardReleaseRemoveLockAndWait(&ext_);
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DELETE_PENDING);
}

// Each way of getting the remove lock wrong is named; the legacy rule (one reference given back
// just before the release-and-wait, for the handle the old system never closes first) passes.
TEST_F(Lifecycle, RemoveLockMisuseIsNamed) {
  // The release-and-wait gives back one reference itself; for example, "wait without a reference"
  // takes 1, returns 1 before, and so waits holding none, while "balanced" ends at zero.
  struct Case {
    const char *name;
    bool legacy;
    int acquires;          // before removal: handle and removal's own references
    int releasesBefore;    // given back just before the release-and-wait
    bool exitWithoutWait;  // SmartcardExit straight away
    const char *check;     // nullptr: nothing to report
  };
  const Case cases[] = {
      {"balanced", false, 1, 0, false, nullptr},
      {"release nobody took", false, 0, 1, false, "REMOVE_LOCK_RELEASED_UNHELD"},
      {"wait without a reference", false, 1, 1, false, "REMOVE_LOCK_WAIT_WITHOUT_REFERENCE"},
      {"exit with references held", false, 1, 0, true, "REMOVE_LOCK_HELD_AT_EXIT"},
      {"legacy, handle open, handle reference given back", true, 2, 1, false, nullptr},
      {"legacy, no handle, own reference given back", true, 1, 1, false, nullptr},
      {"legacy, nothing given back", true, 1, 0, false, "REMOVE_LOCK_LEGACY_HANDLE_REFERENCE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The minor WDM version chosen per case (0x05 or 0x10) is what selects the legacy rule in the
    // library.
    kernel::SetWdmVersion(1, c.legacy ? 0x05 : 0x10);
    SMARTCARD_EXTENSION x{};
    ASSERT_EQ(SmartcardInitialize(&x), STATUS_SUCCESS);
    // The capture is made after initialisation, so only this case's remove-lock use is reported.
    kernel::VerifierCapture capture;
    for (int i = 0; i < c.acquires; ++i) ASSERT_EQ(SmartcardAcquireRemoveLock(&x), STATUS_SUCCESS);
    for (int i = 0; i < c.releasesBefore; ++i) SmartcardReleaseRemoveLock(&x);
    if (!c.exitWithoutWait) SmartcardReleaseRemoveLockAndWait(&x);  // never waits here
    SmartcardExit(&x);
    const auto found = capture.Violations();
    if (c.check == nullptr) {
      // gtest builds the streamed message only when the expectation fails, so found[0] is read
      // only when found holds an entry.
      EXPECT_TRUE(found.empty()) << found[0].check;
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].check, c.check);
    }
  }
  // Restores the non-legacy version so that later tests do not run under the legacy rule.
  kernel::SetWdmVersion(1, 0x10);
}

TEST_F(Lifecycle, RemoveLockOfAnUninitialisedExtensionRefuses) {
  // Without SmartcardInitialize there is no OsData: acquiring is refused with
  // STATUS_DEVICE_REMOVED, and both release calls are expected to return without doing anything.
  EXPECT_EQ(SmartcardAcquireRemoveLock(&ext_), STATUS_DEVICE_REMOVED);
  SmartcardReleaseRemoveLock(&ext_);
  SmartcardReleaseRemoveLockAndWait(&ext_);
}

// A driver entry that creates no devices, so LoadDriver gives a bare driver object to log against.
NTSTATUS NoDevices(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

TEST_F(Lifecycle, LogErrorWritesOneEntryAgainstTheObject) {
  PDRIVER_OBJECT driver = kernel::LoadDriver(NoDevices, u"logger");
  ASSERT_NE(driver, nullptr);
  kernel::ClearEventLog();
  // The first entry has no insertion string and no dump data.
  SmartcardLogError(driver, (NTSTATUS)0xC0100003L, nullptr, 0);
  WCHAR text[] = {'p', 'o', 'r', 't', 0};
  // Length 8 bytes is the four characters of "port"; MaximumLength 10 also counts the terminating
  // zero.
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
  // The dump value 7 is stored as one 4-byte ULONG whose first byte is 7.
  ASSERT_EQ(log[1].dumpData.size(), 4u);
  EXPECT_EQ(log[1].dumpData[0], 7);
  kernel::UnloadDriver(driver);
}

TEST_F(Lifecycle, CreateLinkTakesTheFirstFreeReaderName) {
  WCHAR target[] = {'\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'R', 0};
  // 18 bytes hold the nine characters of "\Device\R"; 20 also counts the terminator.
  UNICODE_STRING device{18, 20, target};
  UNICODE_STRING first{}, second{};
  // Both calls link to the same device, and each takes the lowest free reader number, so the first
  // is SCReader0 and the second SCReader1.
  ASSERT_EQ(SmartcardCreateLink(&first, &device), STATUS_SUCCESS);
  ASSERT_EQ(SmartcardCreateLink(&second, &device), STATUS_SUCCESS);
  std::u16string a(reinterpret_cast<const char16_t *>(first.Buffer), first.Length / 2);
  std::u16string b(reinterpret_cast<const char16_t *>(second.Buffer), second.Length / 2);
  EXPECT_EQ(a, u"\\DosDevices\\SCReader0");
  EXPECT_EQ(b, u"\\DosDevices\\SCReader1");
  // The test owns both links: it deletes them, then frees the name buffers that
  // SmartcardCreateLink allocated.
  EXPECT_EQ(IoDeleteSymbolicLink(&first), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&second), STATUS_SUCCESS);
  ExFreePool(first.Buffer);
  ExFreePool(second.Buffer);
}

}  // namespace
