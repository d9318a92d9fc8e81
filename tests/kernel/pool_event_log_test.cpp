// Pool accounting and failure injection; the event log.
#include <cstring>

#include "fixture.h"

namespace {

// Pool tests run on the shared fixture, whose TearDown stops any injected failures and requires no
// block with the driver's tag to be outstanding.
class PoolTest : public KernelTest {};

// Outstanding blocks and bytes are summed per tag across pool types: 10 + 30 = 40 bytes in 2
// blocks, and either free call releases a block.
TEST_F(PoolTest, OutstandingBlocksAreCountedByTag) {
  const ULONG tag = kernel::PoolTag("Cnt1");
  EXPECT_EQ(kernel::PoolOutstandingWithTag(tag).blocks, 0u);
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 10, tag);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 30, tag);
  const kernel::PoolUsage usage = kernel::PoolOutstandingWithTag(tag);
  EXPECT_EQ(usage.blocks, 2u);
  EXPECT_EQ(usage.bytes, 40u);
  ExFreePoolWithTag(a, tag);
  ExFreePool(b);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(tag).blocks, 0u);
}

// The arguments read as: let 2 allocations with the tag succeed, fail the next 2, then recover; so
// of five tries the 3rd and 4th return null.
TEST_F(PoolTest, PlannedFailuresSkipThenFailThenRecover) {
  const ULONG mine = kernel::PoolTag("Fail"), other = kernel::PoolTag("Othr");
  kernel::FailPoolAllocations(2, 2, mine);
  std::vector<PVOID> got;
  for (int i = 0; i < 5; ++i) {
    // Interleaved allocations with another tag neither fail nor count toward the two that are let
    // through.
    PVOID o = ExAllocatePoolWithTag(NonPagedPool, 8, other);  // other tags are never touched
    EXPECT_NE(o, nullptr);
    ExFreePool(o);
    got.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, mine));
  }
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_EQ(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  // Only the allocations that succeeded are freed.
  for (PVOID p : got) {
    if (p) ExFreePool(p);
  }
  // With no tag given, the next allocation of any tag fails, including one that was never targeted
  // before.
  kernel::FailPoolAllocations(0, 1);  // any tag
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, other), nullptr);
}

// Skipping one device-object allocation and failing the next makes the driver's IoCreateDevice
// fail while the slot's own device is still created.
TEST_F(PoolTest, FailureReachesDeviceCreationInAddDevice) {
  // The slot's own device is made first; the driver's device is the second.
  kernel::FailPoolAllocations(1, 1, kernel::PoolTag("Devi"));
  EXPECT_EQ(kernel::PopulateSlot(0, driver_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
  // Failing the driver's first tagged allocation after its device exists must still leave the
  // driver with no device, so AddDevice deletes the device it made.
  kernel::FailPoolAllocations(0, 1, td::kTag);  // the driver's own allocation after the device
  EXPECT_EQ(kernel::PopulateSlot(0, driver_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  kernel::StopPoolFailures();
  // Once failures stop, the same slot populates normally, so neither failure left anything behind.
  Populate(0);
}

// Failing the allocation with tag "Strg" makes PopulateSlot fail and leaves the slot empty.
TEST_F(PoolTest, InterfaceNameAllocationFailureIsReported) {
  kernel::FailPoolAllocations(0, 1, kernel::PoolTag("Strg"));
  EXPECT_EQ(kernel::PopulateSlot(0, driver_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
}

// Event-log tests run on the shared fixture, so a populated slot's device can serve as the I/O
// object.
class EventLogTest : public KernelTest {};

TEST_F(EventLogTest, EntriesWrittenAgainstDriverOrDeviceCanBeRead) {
  Populate(0);
  PDEVICE_OBJECT device = kernel::SlotTopDevice(0);
  // IO_ERROR_LOG_PACKET already holds one ULONG of DumpData; 4 more bytes fit the second ULONG of
  // an 8-byte dump, and the 10 bytes after that hold u"slot" with its terminator (5 char16_t).
  const UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + 4 + 10;
  auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, size));
  ASSERT_NE(entry, nullptr);
  // The code is cast because 0xC0100005 is larger than the positive range of the signed NTSTATUS.
  entry->ErrorCode = static_cast<NTSTATUS>(0xC0100005);
  entry->FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
  entry->DumpDataSize = 8;
  entry->DumpData[0] = 0x11223344;
  entry->DumpData[1] = 0x55667788;
  entry->NumberOfStrings = 1;
  // Strings start right after the two dump ULONGs, at sizeof(IO_ERROR_LOG_PACKET) + 4.
  entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET) + 4;
  std::memcpy(reinterpret_cast<char *>(entry) + entry->StringOffset, u"slot", 10);
  IoWriteErrorLogEntry(entry);

  // An entry allocated against the driver object is read back with againstDriver set.
  auto *byDriver = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver_, sizeof(IO_ERROR_LOG_PACKET)));
  ASSERT_NE(byDriver, nullptr);
  byDriver->ErrorCode = static_cast<NTSTATUS>(0xC0100003);
  IoWriteErrorLogEntry(byDriver);

  // Entries come back in the order they were written.
  const auto log = kernel::EventLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(static_cast<ULONG>(log[0].errorCode), 0xC0100005u);
  EXPECT_EQ(log[0].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(log[0].ioObject, device);
  EXPECT_FALSE(log[0].againstDriver);
  EXPECT_EQ(log[0].dumpData.size(), 8u);
  EXPECT_EQ(log[0].strings, (std::vector<std::u16string>{u"slot"}));
  EXPECT_EQ(static_cast<ULONG>(log[1].errorCode), 0xC0100003u);
  EXPECT_TRUE(log[1].againstDriver);
  kernel::ClearEventLog();
  EXPECT_TRUE(kernel::EventLog().empty());
}

// An entry smaller than the packet, or one with no I/O object, is refused at allocation.
TEST_F(EventLogTest, MalformedEntriesAreReadOnlyWithinTheirSize) {
  EXPECT_EQ(IoAllocateErrorLogEntry(driver_, 4), nullptr);  // smaller than the packet
  EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, sizeof(IO_ERROR_LOG_PACKET)), nullptr);
  auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver_, sizeof(IO_ERROR_LOG_PACKET)));
  ASSERT_NE(entry, nullptr);
  // A dump size of 200 and strings at offset 250 both point past the entry's own size.
  entry->DumpDataSize = 200;   // claims more than the entry holds
  entry->NumberOfStrings = 3;  // and strings past its end
  entry->StringOffset = 250;
  IoWriteErrorLogEntry(entry);
  const auto log = kernel::EventLog();
  ASSERT_EQ(log.size(), 1u);
  // The dump is cut to what the packet holds from DumpData to its end, and strings lying outside
  // the entry are dropped.
  EXPECT_EQ(log[0].dumpData.size(), sizeof(IO_ERROR_LOG_PACKET) - offsetof(IO_ERROR_LOG_PACKET, DumpData));
  EXPECT_TRUE(log[0].strings.empty());
}

}  // namespace
