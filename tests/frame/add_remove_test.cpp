// Device creation and teardown: unit numbers, vendor attribute overrides, the legacy path, and
// every failure point of creation leaving nothing behind.
#include "frame_fixture.h"

namespace frametest {
namespace {

using kernel::EventLog;

TEST_F(FrameTest, AThirdReaderIsRefusedUnloggedAndAFreedUnitIsReusedLowestFirst) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  ASSERT_EQ(Start(1), STATUS_SUCCESS);
  EXPECT_EQ(Ext(0)->SmartcardExtension.VendorAttr.UnitNo, 0u);
  EXPECT_EQ(Ext(1)->SmartcardExtension.VendorAttr.UnitNo, 1u);
  kernel::ClearEventLog();
  kernel::SlotResources resources;
  resources.descriptors = {kernel::PortDescriptor(0x3A0)};
  EXPECT_EQ(kernel::PopulateSlot(2, driver_, resources), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel::SlotPhysicalDevice(2), nullptr);
  EXPECT_TRUE(EventLog().empty());

  ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  EXPECT_FALSE(UnitInUse[0]);
  EXPECT_TRUE(UnitInUse[1]);
  // The next reader takes the freed unit 0.
  reader_[0]->ClearTrace();
  ASSERT_EQ(kernel::PopulateSlot(2, driver_, {{kernel::PortDescriptor(kPortBase[0])}}), STATUS_SUCCESS);
  EXPECT_EQ(Ext(2)->SmartcardExtension.VendorAttr.UnitNo, 0u);
}

TEST_F(FrameTest, CreationFillsTheLibraryRecordAndTheDeviceObject) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  PSMARTCARD_EXTENSION x = &Ext(0)->SmartcardExtension;
  EXPECT_EQ(x->Version, 0x150u);
  EXPECT_EQ(x->ReaderCapabilities.SupportedProtocols, 3u);
  EXPECT_EQ(x->ReaderCapabilities.ReaderType, 0x40u);
  EXPECT_EQ(x->ReaderCapabilities.CLKFrequency.Default, 3571u);
  EXPECT_EQ(x->ReaderCapabilities.DataRate.Max, 9600u);
  EXPECT_EQ(x->ReaderCapabilities.MaxIFSD, 254u);
  EXPECT_EQ(x->SmartcardRequest.BufferSize, 288u);
  EXPECT_EQ(x->ReaderFunction[RDF_CARD_POWER], SlotCardPower);
  EXPECT_EQ(x->ReaderFunction[RDF_TRANSMIT], SlotTransmit);
  EXPECT_EQ(x->ReaderFunction[RDF_SET_PROTOCOL], SlotSetProtocol);
  EXPECT_EQ(x->ReaderFunction[RDF_CARD_TRACKING], SlotCardTracking);
  for (int i = RDF_CARD_TRACKING + 1; i < RDF_MAX; ++i) EXPECT_EQ(x->ReaderFunction[i], nullptr);
  EXPECT_EQ(x->VendorAttr.IfdVersion.Value, 0x01000000u);
  EXPECT_EQ(x->OsData->DeviceObject, Fdo(0));
  EXPECT_EQ(Fdo(0)->DeviceType, ULONG(FILE_DEVICE_SMARTCARD));
  EXPECT_EQ(Fdo(0)->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_EXCLUSIVE | DO_DEVICE_INITIALIZING),
            ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_EXCLUSIVE));
  EXPECT_EQ(x->ReaderExtension->ReaderPowerState, ULONG(SLOT_READER_WORKING));
}

// The vendor name and IFD type as the driver keeps them, and as the library hands them out.
struct Overrides {
  const char *name;
  std::optional<std::u16string> vendorName;
  std::optional<std::u16string> ifdType;
  std::string expectVendor;  // bytes, zero byte included where the default keeps one
  std::string expectIfd;
};

TEST_F(FrameTest, RegistryOverridesApplyOnlyWhenBothFit) {
  const std::string defVendor("Vornake/Celdra\0", 15);
  const std::string defIfd("RW-100/RW-200XK/RW-300\0", 23);
  const std::u16string k32(32, u'v');
  const std::u16string k33(33, u'v');
  // 16 double-byte characters are 32 bytes in code page 932; 17 are 34.
  const std::u16string kana16(16, u'\u30AB');
  const std::u16string kana17(17, u'\u30AB');
  std::string kana16Bytes;  // カ is 83 4A in code page 932
  for (int i = 0; i < 16; ++i) kana16Bytes += "\x83\x4A";
  const Overrides cases[] = {
      {"both absent", std::nullopt, std::nullopt, defVendor, defIfd},
      {"both valid", u"Acme", u"Model 7", "Acme", "Model 7"},
      {"ifd type missing", u"Acme", std::nullopt, defVendor, defIfd},
      {"ifd type empty", u"Acme", u"", defVendor, defIfd},
      {"vendor name empty", u"", u"Model 7", defVendor, defIfd},
      {"32 bytes", k32, u"T", std::string(32, 'v'), "T"},
      {"33 bytes", k33, u"T", defVendor, defIfd},
      {"16 double-byte characters", kana16, u"T", kana16Bytes, "T"},
      {"17 double-byte characters", kana17, u"T", defVendor, defIfd},
  };
  for (const Overrides &c : cases) {
    SCOPED_TRACE(c.name);
    kernel::SetHardwareKeyString(0, u"VendorName", c.vendorName);
    kernel::SetHardwareKeyString(0, u"IfdType", c.ifdType);
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    const VENDOR_ATTR &v = Ext(0)->SmartcardExtension.VendorAttr;
    const std::string vendor(reinterpret_cast<const char *>(v.VendorName.Buffer), v.VendorName.Length);
    const std::string ifd(reinterpret_cast<const char *>(v.IfdType.Buffer), v.IfdType.Length);
    EXPECT_EQ(vendor, c.expectVendor);
    EXPECT_EQ(ifd, c.expectIfd);
    // The library answers the vendor name attribute from the same record.
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    std::vector<UCHAR> out;
    ASSERT_EQ(Ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(SCARD_ATTR_VENDOR_NAME), &out, 64), STATUS_SUCCESS);
    EXPECT_EQ(std::string(out.begin(), out.end()), vendor);
    ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
    handle_.reset();
    ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  }
}

TEST_F(FrameTest, LegacySystemMakesALinkSkipsTheRegistryAndRemovesWithAHandleOpen) {
  kernel::SetWdmVersion(1, 0x00);
  kernel::SetHardwareKeyString(0, u"VendorName", u"Acme");
  kernel::SetHardwareKeyString(0, u"IfdType", u"Model 7");
  reader_[0]->InsertCard(sim::CardKind::kT0);
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  PDEVICE_EXTENSION x = Ext(0);
  EXPECT_TRUE(x->LegacyWdm);
  EXPECT_EQ(kernel::ToU16(&x->LinkName), u"\\DosDevices\\SCReader0");
  EXPECT_EQ(x->SmartcardExtension.VendorAttr.VendorName.Length, 15);  // the default stays
  // The smart card service opens the reader through the link.
  ASSERT_EQ(kernel::OpenDevice(u"\\DosDevices\\SCReader0", &handle_), STATUS_SUCCESS);
  Poll();
  EXPECT_EQ(ColdReset(), STATUS_SUCCESS);
  // An old system lets the reader go with the handle still open; the removal gives back the
  // handle's remove-lock reference itself (the verifier checks it) and does not wait for it.
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
  // A request through the old handle is refused; the close that comes later is harmless.
  EXPECT_EQ(ColdReset(), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  // Without a handle the removal gives back its own reference before the release-and-wait.
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
}

TEST_F(FrameTest, LegacyLinkFailureFailsCreation) {
  kernel::SetWdmVersion(1, 0x00);
  // Every reader link name is taken: the library cannot make one.
  std::vector<UNICODE_STRING> taken;
  WCHAR target[] = u"\\Device\\Elsewhere";
  UNICODE_STRING targetName{sizeof(target) - 2, sizeof(target), target};
  std::vector<std::u16string> names;
  for (int unit = 0; unit < MAXIMUM_SMARTCARD_READERS; ++unit) {
    names.push_back(u"\\DosDevices\\SCReader" + std::u16string(1, char16_t(u'0' + unit)));
  }
  for (std::u16string &n : names) {
    UNICODE_STRING link{USHORT(n.size() * 2), USHORT(n.size() * 2), n.data()};
    ASSERT_EQ(IoCreateSymbolicLink(&link, &targetName), STATUS_SUCCESS);
    taken.push_back(link);
  }
  EXPECT_EQ(Start(0), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
  EXPECT_FALSE(UnitInUse[0]);
  for (UNICODE_STRING &link : taken) IoDeleteSymbolicLink(&link);
}

// A host entry that runs the driver's add-device with one pool allocation failing.
std::atomic<int> failAt{-1};

NTSTATUS AddWithFailure(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  if (failAt.load() >= 0) kernel::FailPoolAllocations(uint64_t(failAt.load()), 1);
  const NTSTATUS status = SlotAddDevice(driver, pdo);
  kernel::StopPoolFailures();
  return status;
}

NTSTATUS EntryWithFailures(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  const NTSTATUS status = DriverEntry(driver, path);
  driver->DriverExtension->AddDevice = AddWithFailure;
  return status;
}

TEST_F(FrameTest, EveryFailurePointOfCreationLeavesNothingBehind) {
  kernel::UnloadDriver(driver_);
  driver_ = kernel::LoadDriver(EntryWithFailures, u"slotrw");
  kernel::SetHardwareKeyString(0, u"VendorName", u"Acme");
  kernel::SetHardwareKeyString(0, u"IfdType", u"Model 7");
  int failures = 0;
  int successesInARow = 0;
  for (int k = 0; k < 64 && successesInARow < 3; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    kernel::ClearEventLog();
    failAt = k;
    const NTSTATUS status = Start(0);
    failAt = -1;
    if (NT_SUCCESS(status)) {
      ++successesInARow;
      EXPECT_TRUE(EventLog().empty());
      ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
    } else {
      successesInARow = 0;
      ++failures;
      // The device object, the reader record and the library log the driver's code once.
      const auto log = EventLog();
      if (k < 6) {
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].errorCode, SLOT_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(log[0].againstDriver);
      } else {
        EXPECT_TRUE(log.empty());
      }
    }
    EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    EXPECT_FALSE(UnitInUse[0]);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(SLOT_POOL_TAG).blocks, 0u);
  }
  // Device object, reader record, four library blocks, the interface name.
  EXPECT_GE(failures, 7);
  EXPECT_EQ(successesInARow, 3);
}

}  // namespace
}  // namespace frametest
