// Sleep and wake through the power manager: the card powered down before D3, the slot's power
// cut and restored by the bus, the link starting afresh, the gate held while the system sleeps.
#include "frame_fixture.h"

namespace frametest {
namespace {

const std::vector<uint8_t> kPowerDownBlock = {0xD0, 0xE1};  // inside 12 PCB 02 D0 E1 LRC

TEST_F(FrameTest, SleepWithAPoweredCardPowersItDownAndEndsTheTrackingRequest) {
  StartWithCard();
  ASSERT_EQ(ColdReset(), STATUS_SUCCESS);
  auto tracking = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  EXPECT_FALSE(tracking->WaitFor(20).has_value());
  reader_[0]->ClearTrace();
  EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_TRUE(Contains(BytesToReader(reader_[0]->Trace()), kPowerDownBlock));
  EXPECT_EQ(Finish(*tracking, "the held tracking request"), STATUS_SUCCESS);
  PSMARTCARD_EXTENSION x = &Ext(0)->SmartcardExtension;
  EXPECT_EQ(x->ReaderCapabilities.CurrentState, ULONG(SCARD_PRESENT));
  EXPECT_EQ(x->ReaderExtension->ReaderPowerState, ULONG(SLOT_READER_POWERED_DOWN));
  EXPECT_EQ(kernel::ReportedDevicePowerState(Fdo(0)), PowerDeviceD3);
  EXPECT_FALSE(kernel::SlotPowered(0));
  EXPECT_FALSE(reader_[0]->Slot().plugged);
  EXPECT_FALSE(Working());
  // The driver asked for D3 itself; the bus saw query, the D3 request and the system request.
  const auto asked = kernel::RequestedPowerIrps();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].state.DeviceState, PowerDeviceD3);
}

TEST_F(FrameTest, SleepWithAnUnpoweredCardSendsNothingAndKeepsTheTrackingRequest) {
  StartWithCard();
  auto tracking = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  reader_[0]->ClearTrace();
  EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_TRUE(BytesToReader(reader_[0]->Trace()).empty());
  EXPECT_FALSE(tracking->WaitFor(20).has_value());
  EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderExtension->ReaderPowerState, ULONG(SLOT_READER_POWERED_DOWN));
  // Sleep again while off: passed down, no device request.
  EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(kernel::RequestedPowerIrps().size(), 1u);
  // Wake with a card present ends the held request before the D0 request is passed down.
  EXPECT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
  EXPECT_EQ(Finish(*tracking, "the held tracking request"), STATUS_SUCCESS);
  EXPECT_TRUE(Working());
}

TEST_F(FrameTest, ShutdownIsHandledLikeSleep) {
  StartWithCard();
  ASSERT_EQ(ColdReset(), STATUS_SUCCESS);
  reader_[0]->ClearTrace();
  EXPECT_EQ(kernel::SystemSleep(PowerSystemShutdown), STATUS_SUCCESS);
  EXPECT_TRUE(Contains(BytesToReader(reader_[0]->Trace()), kPowerDownBlock));
  EXPECT_FALSE(kernel::SlotPowered(0));
  EXPECT_EQ(kernel::RequestedPowerIrps().back().state.DeviceState, PowerDeviceD3);
}

TEST_F(FrameTest, WorkingWhileWorkingOpensTheGateWithoutADeviceRequest) {
  StartWithCard();
  // A query for sleep that another device refuses: the system tells this one it keeps working.
  kernel::SetBusStatus(1, IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Start(1), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Working());
  EXPECT_TRUE(kernel::RequestedPowerIrps().empty());
  EXPECT_EQ(ColdReset(), STATUS_SUCCESS);
}

// Wake resets the link's sequence bits, and the bus's D0 starts the reader's firmware afresh:
// the first command after wake goes out once and is answered once.
TEST_F(FrameTest, FirstCommandAfterWakeNeedsOneBlockEachWay) {
  for (bool busPowersTheSlot : {true, false}) {
    SCOPED_TRACE(busPowersTheSlot ? "bus powers the slot" : "slot keeps its power");
    if (!busPowersTheSlot) kernel::SetSlotPowerHook(0, nullptr);
    StartWithCard();
    // The version read at start, a reset and the power-down on the way to D3: three commands
    // leave the sequence bits at 0x40 on both sides of the link.
    ASSERT_EQ(ColdReset(), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
    EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderExtension->SendSequence, 0);
    Poll();
    reader_[0]->ClearTrace();
    std::vector<UCHAR> atr;
    const NTSTATUS status = ColdReset(&atr);
    const auto trace = reader_[0]->Trace();
    if (busPowersTheSlot) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_FALSE(atr.empty());
      EXPECT_EQ(BlocksToReader(trace), 1);
      EXPECT_EQ(BytesToReader(trace), (std::vector<uint8_t>{0x12, 0x00, 0x04, 0xD0, 0xE6, 0x00, 0x1E, 0x3E}));
    } else {
      EXPECT_GT(BlocksToReader(trace), 1) << sim::FormatTrace(trace);  // the reader kept its bits
    }
    ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
    handle_.reset();
    ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  }
}

// A query for sleep while a request is on the wire is agreed at once with the gate open; the
// card power-down on the way to D3 then waits for that request instead of running beside it.
TEST_F(FrameTest, QueryForSleepWhileBusyIsAgreedAndTheD3PowerDownWaitsForTheRequest) {
  StartWithCard();
  ASSERT_EQ(ColdReset(), STATUS_SUCCESS);  // the card is powered, so D3 powers it down
  // The PnP manager's lock is held through the sleep: look the device up before.
  PDEVICE_OBJECT fdo = Fdo(0);
  PDEVICE_EXTENSION device = Ext(0);
  PREADER_EXTENSION reader = device->SmartcardExtension.ReaderExtension;
  port_[0]->HoldWrites(true);
  auto busy = Background(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_WARM_RESET));
  ASSERT_TRUE(port_[0]->WaitWritesStopped(1));
  const size_t busBefore = kernel::BusRequests(0).size();
  BoundedThread sleeper("the sleep", [] { EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS); });
  // The D3 request waits for the request in flight, and says D3 only after it.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    KIRQL irql = KfAcquireSpinLock(&device->SpinLock);
    const bool draining = device->SleepPending;
    KfReleaseSpinLock(&device->SpinLock, irql);
    return draining;
  })) << "the D3 request never began to wait for the request in flight";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(port_[0]->WritesStopped(), 1);  // the power-down is not on the wire beside it
  EXPECT_EQ(kernel::ReportedDevicePowerState(fdo), PowerDeviceD0);
  // The query was answered here, not passed down.
  const auto seen = kernel::BusRequests(0);
  for (size_t i = busBefore; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], std::make_pair(UCHAR(IRP_MJ_POWER), UCHAR(IRP_MN_QUERY_POWER)));
  }
  // New requests wait while the power-down is pending.
  auto late = Background(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  EXPECT_FALSE(late->WaitFor(30).has_value());
  reader_[0]->ClearTrace();
  port_[0]->HoldWrites(false);
  EXPECT_EQ(busy->Wait(), STATUS_SUCCESS);
  sleeper.Join();
  // The warm reset's answer came back before the power-down went out.
  const auto trace = reader_[0]->Trace();
  const auto sent = BytesToReader(trace);
  ASSERT_TRUE(Contains(sent, kPowerDownBlock));
  EXPECT_TRUE(
      Contains(std::vector<uint8_t>(sent.begin(), sent.begin() + 8), std::vector<uint8_t>{0xD0, 0xE6, 0x01, 0x00}));
  EXPECT_EQ(reader->ReaderPowerState, ULONG(SLOT_READER_POWERED_DOWN));
  EXPECT_EQ(kernel::ReportedDevicePowerState(fdo), PowerDeviceD3);
  EXPECT_FALSE(late->WaitFor(10).has_value());
  EXPECT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
  EXPECT_EQ(late->Wait(), STATUS_SUCCESS);
}

// The bus may complete what it is given later, from its own thread at DISPATCH_LEVEL: the
// completion routines must then neither wait nor touch pageable code, and the pending protocol
// holds (the verifier watches both).
TEST_F(FrameTest, ABusThatCompletesLaterAtDispatchLevel) {
  kernel::SetBusCompletesAsynchronously(0, true);
  StartWithCard();
  ASSERT_EQ(ColdReset(), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
  EXPECT_TRUE(Working());
  EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderExtension->ReaderPowerState, ULONG(SLOT_READER_WORKING));
  Poll();
  EXPECT_EQ(ColdReset(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendSystemControl(0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_UNSUCCESSFUL);  // the handle is open
  ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  EXPECT_EQ(kernel::RebalanceSlot(0, {{kernel::PortDescriptor(kPortBase[0])}}), STATUS_SUCCESS);
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace frametest
