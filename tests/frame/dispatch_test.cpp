// Requests through a handle: the firmware version attribute, one handle at a time, cleanup of a
// held tracking request, and the gate's count.
#include "frame_fixture.h"

namespace frametest {
namespace {

TEST_F(FrameTest, FirmwareVersionAttributeIsAnsweredByTheDriver) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const UCHAR *version = Ext(0)->SmartcardExtension.ReaderExtension->FirmwareVersion;
  EXPECT_EQ(std::vector<UCHAR>(version + 11, version + 16), (std::vector<UCHAR>{0x31, 0x2E, 0x32, 0x33, 0x34}));
  struct Case {
    const char *name;
    std::vector<UCHAR> input;
    ULONG outLength;
    NTSTATUS expect;
    std::vector<UCHAR> output;
  };
  const Case cases[] = {
      {"4-byte buffer", UlongBytes(SLOT_ATTR_FIRMWARE_VERSION), 4, STATUS_SUCCESS, {0x04, 0x00, 0x23, 0x01}},
      {"larger buffer", UlongBytes(SLOT_ATTR_FIRMWARE_VERSION), 32, STATUS_SUCCESS, {0x04, 0x00, 0x23, 0x01}},
      {"3-byte buffer", UlongBytes(SLOT_ATTR_FIRMWARE_VERSION), 3, STATUS_BUFFER_TOO_SMALL, {}},
      // The library's own attributes come from VendorAttr.
      {"IFD version from the library",
       UlongBytes(SCARD_ATTR_VENDOR_IFD_VERSION),
       4,
       STATUS_SUCCESS,
       {0x00, 0x00, 0x00, 0x01}},
      {"input too short for an attribute", {0xF0, 0x01, 0x07}, 4, STATUS_INVALID_PARAMETER, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UCHAR> out;
    EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, c.input, &out, c.outLength), c.expect);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(IoCount(), 0);
  }
}

TEST_F(FrameTest, ASecondOpenIsRefusedAndHoldsNoReference) {
  StartWithCard();
  std::shared_ptr<kernel::UserHandle> second;
  EXPECT_EQ(Open(&second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ColdReset(), STATUS_SUCCESS);  // the first handle still works
  ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  // Reopening works, and removal after the close does not wait for the refused open.
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
}

TEST_F(FrameTest, CleanupCancelsAHeldTrackingRequest) {
  StartWithCard();
  // Without a held request cleanup simply succeeds; the handle is then gone.
  std::shared_ptr<kernel::UserHandle> spare = handle_;
  auto tracking = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  EXPECT_FALSE(tracking->WaitFor(20).has_value());
  EXPECT_NE(Ext(0)->SmartcardExtension.OsData->NotificationIrp, nullptr);
  // Close sends the cleanup first; the held request ends cancelled, and only then the close.
  BoundedThread closing("the close", [&] { EXPECT_EQ(kernel::CloseDevice(spare), STATUS_SUCCESS); });
  EXPECT_EQ(Finish(*tracking, "the held tracking request"), STATUS_CANCELLED);
  tracking.reset();
  closing.Join();
  handle_.reset();
  EXPECT_EQ(Ext(0)->SmartcardExtension.OsData->NotificationIrp, nullptr);
  EXPECT_TRUE(KeReadStateEvent(&Ext(0)->ReaderClosed));
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
}

TEST_F(FrameTest, RequestsInFlightCountAndTheFirstToFinishRestartsThePoll) {
  StartWithCard();
  port_[0]->HoldWrites(true);
  auto reset = Background(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET));
  ASSERT_TRUE(port_[0]->WaitWritesStopped(1));
  // A second request does not wait at the gate while one is in flight; the library holds it
  // behind the first card operation.
  auto state = Background(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  for (int i = 0; i < 1000 && IoCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(IoCount(), 2);
  port_[0]->HoldWrites(false);
  EXPECT_EQ(reset->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(state->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(IoCount(), 0);
  EXPECT_TRUE(KeReadStateEvent(&Ext(0)->ReaderIdle));
  // The poll runs again: pulling the card is noticed.
  reader_[0]->RemoveCard();
  Poll();
  EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
}

}  // namespace
}  // namespace frametest
