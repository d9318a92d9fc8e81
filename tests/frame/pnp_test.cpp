// Plug and Play through the PnP manager: start with its resources, stop and removal, the
// queries, and removal with requests held or waiting.
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "frame_fixture.h"
#include "smclib_private.h"

namespace frametest {
namespace {

using kernel::PortDescriptor;

TEST_F(FrameTest, StartTakesTheLastPortWindowOrRefusesWithoutOne) {
  struct Case {
    const char *name;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
    NTSTATUS busStart;
    NTSTATUS expect;
    bool logged;       // SLOT_NO_PORT_RESOURCE against the device
    int readerBlocks;  // blocks the driver wrote to reader 0
  };
  const Case cases[] = {
      {"one port window", {PortDescriptor(kPortBase[0])}, STATUS_SUCCESS, STATUS_SUCCESS, false, 2},
      {"interrupt and memory, no port",
       {kernel::InterruptDescriptor(5, 5), kernel::MemoryDescriptor(0xD0000, 0x1000)},
       STATUS_SUCCESS,
       STATUS_INSUFFICIENT_RESOURCES,
       true,
       0},
      {"no descriptors", {}, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, true, 0},
      {"two port windows: the second counts",
       {PortDescriptor(kPortBase[1]), kernel::DevicePrivateDescriptor(1, 2, 3), PortDescriptor(kPortBase[0])},
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       false,
       2},
      {"lower driver fails the start",
       {PortDescriptor(kPortBase[0])},
       STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL,
       false,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ClearEventLog();
    reader_[0]->ClearTrace();
    reader_[1]->ClearTrace();
    kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_START_DEVICE, c.busStart);
    kernel::SlotResources resources;
    resources.descriptors = c.descriptors;
    EXPECT_EQ(kernel::PopulateSlot(0, driver_, resources), c.expect);
    const auto log = kernel::EventLog();
    if (c.logged) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].errorCode, SLOT_NO_PORT_RESOURCE);
      EXPECT_FALSE(log[0].againstDriver);
    } else {
      EXPECT_TRUE(log.empty());
    }
    // Reset link, then read version: 12 C0 00 D2 and 12 00 02 D0 C0 00.
    EXPECT_EQ(BlocksToReader(reader_[0]->Trace()), c.readerBlocks);
    EXPECT_EQ(BlocksToReader(reader_[1]->Trace()), 0);
    if (NT_SUCCESS(c.expect)) {
      EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderExtension->IoBase, kPortBase[0]);
      EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
      EXPECT_TRUE(Working());
      EXPECT_NE(Fdo(0)->Timer, nullptr);
      const auto wire = BytesToReader(reader_[0]->Trace());
      EXPECT_EQ(wire, (std::vector<uint8_t>{0x12, 0xC0, 0x00, 0xD2, 0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}));
      ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);  // removed after the failed start
    }
    kernel::ResetSystem();
    sim::FollowSlotPower(0, reader_[0].get());
  }
}

TEST_F(FrameTest, AReaderThatDoesNotAnswerFailsTheStartWithTheGateClosed) {
  port_[0].reset();  // nothing behind the port window: every register reads 0xFF
  const NTSTATUS status = Start(0);
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
  port_[0] = std::make_unique<HeldPort>(*reader_[0], kPortBase[0]);
}

TEST_F(FrameTest, RestartAfterStopWithoutAPortKeepsTheFormerWindow) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  kernel::SlotResources none;
  none.descriptors = {};
  kernel::ClearEventLog();
  EXPECT_EQ(kernel::RebalanceSlot(0, none), STATUS_SUCCESS);
  EXPECT_TRUE(kernel::EventLog().empty());
  EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderExtension->IoBase, kPortBase[0]);
  EXPECT_TRUE(Working());
}

TEST_F(FrameTest, QueryRemoveRefusedWithAHandleOpenOrCancelledLeavesTheInterfaceEnabled) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const size_t before = kernel::BusRequests(0).size();
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_UNSUCCESSFUL);
  // Not passed down: the bus saw only the cancel-remove that followed.
  const auto seen = kernel::BusRequests(0);
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back(), std::make_pair(UCHAR(IRP_MJ_PNP), UCHAR(IRP_MN_CANCEL_REMOVE_DEVICE)));
  EXPECT_EQ(kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER).size(), 1u);
  ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  // Without a handle the query is agreed and the interface disabled; a cancel-remove after it
  // (another driver of the stack refused) enables it again, and the reader opens as before.
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER).empty());
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER).size(), 1u);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  std::vector<UCHAR> state;
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_STATE, {}, &state, 4), STATUS_SUCCESS);
  EXPECT_EQ(state, UlongBytes(SCARD_ABSENT));
  ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
}

TEST_F(FrameTest, QueryStopWaitsForIdleAndCancelStopReleasesWaitingRequests) {
  StartWithCard();
  // A request on the wire.
  port_[0]->HoldWrites(true);
  auto busy = Background(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET));
  ASSERT_TRUE(port_[0]->WaitWritesStopped(1));
  EXPECT_EQ(IoCount(), 1);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(Working());
  // A refused query-stop is followed by cancel-stop: the request in flight keeps its count.
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(IoCount(), 1);
  port_[0]->HoldWrites(false);
  EXPECT_EQ(busy->Wait(), STATUS_SUCCESS);
  busy.reset();
  EXPECT_EQ(IoCount(), 0);

  // Idle now: the stop is agreed and new requests wait at the gate.
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(Working());
  auto waiting = Background(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  EXPECT_FALSE(waiting->WaitFor(50).has_value());
  EXPECT_EQ(IoCount(), 0);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(waiting->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(IoCount(), 0);
  EXPECT_TRUE(Working());
}

// A request held at the gate over a stop goes on only once the restart has finished: the
// firmware version is read, the card counted absent and the poll started. The starting thread
// is held just after it lets go of the gate (it runs a tick of the I/O timer left due, and
// reader 1's poll in that tick waits), so a gate opened too early lets the request run on the
// link while the start is still writing what the request reads.
TEST_F(FrameTest, ARequestHeldAtTheGateGoesOnOnlyOnceTheRestartHasFinished) {
  ASSERT_EQ(Start(1), STATUS_SUCCESS);  // set up first, reader 1's timer runs first in a tick
  reader_[0]->InsertCard(sim::CardKind::kT0);
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  Poll();
  ASSERT_EQ(kernel::OpenDevice(kernel::ToU16(&Ext(0)->PnPDeviceName), &handle_), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  reader_[0]->SetFirmwareVersion(5, 6, 7, 8);  // the restart must read it afresh
  auto waiting = Background(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET));
  EXPECT_FALSE(waiting->WaitFor(50).has_value());
  reader_[0]->ClearTrace();

  // The restart begins just short of a whole second of the clock and is held at its first
  // byte; the clock then passes the second at DISPATCH_LEVEL, which leaves the tick due for the
  // next thread that drops below that level: the starting thread, when it releases the gate's
  // lock. Its commands move the clock by far less than the second that follows.
  kernel::ClockAdvanceUs(1000000 - kernel::ClockNowUs() % 1000000 + 999900);
  port_[1]->HoldPoll(true);
  port_[0]->HoldWrites(true);
  kernel::SlotResources resources;
  resources.descriptors = {PortDescriptor(kPortBase[0])};
  Pending start([&resources] { return kernel::SendPnp(0, IRP_MN_START_DEVICE, resources); }, "the restart");
  ASSERT_TRUE(port_[0]->WaitWritesStopped(1)) << "the restart never reached the reader";
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  kernel::ClockAdvanceUs(1000000 - kernel::ClockNowUs() % 1000000);
  port_[0]->HoldWrites(false);
  const bool starterHeld = port_[1]->WaitPollStopped();
  EXPECT_TRUE(starterHeld) << "the starting thread never ran the tick it was left";

  // The start counted the card absent before the gate opened: the reset finds no card.
  EXPECT_EQ(waiting->WaitFor(10000), std::optional<NTSTATUS>(STATUS_NO_MEDIA));
  EXPECT_EQ(BytesToReader(reader_[0]->Trace()),
            (std::vector<uint8_t>{0x12, 0xC0, 0x00, 0xD2, 0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}));
  port_[1]->HoldPoll(false);
  EXPECT_EQ(start.WaitFor(10000), std::optional<NTSTATUS>(STATUS_SUCCESS));
  KeLowerIrql(irql);
  waiting->Wait();
  start.Wait();

  // The poll of the held tick found the card; nothing wrote over that.
  EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_PRESENT));
  std::vector<UCHAR> version;
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(SLOT_ATTR_FIRMWARE_VERSION), &version, 4), STATUS_SUCCESS);
  EXPECT_EQ(version, (std::vector<UCHAR>{0x08, 0x00, 0x67, 0x05}));
  EXPECT_EQ(ColdReset(), STATUS_SUCCESS);
}

TEST_F(FrameTest, OtherMinorCodesAndSurpriseRemovalArePassedDownWithTheBusStatus) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
  // Not handled below: the status already in the request stays.
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_ID), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(kernel::SendSystemControl(0), STATUS_NOT_SUPPORTED);
  kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS);
  EXPECT_EQ(kernel::SurpriseRemoveSlot(0), STATUS_SUCCESS);  // no handle: removed right after
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
}

TEST_F(FrameTest, RemovalCompletesAHeldTrackingRequest) {
  StartWithCard();
  auto tracking = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  EXPECT_FALSE(tracking->WaitFor(20).has_value());
  // The handle's requests must be done before it closes; on this system only the legacy
  // remove goes ahead with a handle open, so send the removal as the system does after a
  // surprise: straight away, on another thread, and close the handle meanwhile.
  BoundedThread removal("the removal", [] { kernel::SendPnp(0, IRP_MN_REMOVE_DEVICE); });
  EXPECT_EQ(Finish(*tracking, "the held tracking request"), STATUS_SUCCESS);
  tracking.reset();
  EXPECT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  removal.Join();
}

// Whether a thread of this process sleeps in a wait now.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');  // the state follows the thread's name
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// Read where the library keeps it: removal's release-and-wait has begun.
bool RemovalWaits(PSMARTCARD_EXTENSION x) {
  PSMCLIB_PRIVATE p = x->OsData->Private;
  KIRQL irql = KfAcquireSpinLock(&p->RemoveLockSpin);
  const bool removed = p->Removed;
  KfReleaseSpinLock(&p->RemoveLockSpin, irql);
  return removed;
}

// On an old system removal goes ahead with the handle open. A tracking request that passed the
// removed-check before it, and waited in the library behind a card operation, is stored only
// after removal took the held request out; it must still be ended before the library goes.
TEST_F(FrameTest, RemovalEndsATrackingRequestStoredAfterItTookTheHeldOneOut) {
  kernel::SetWdmVersion(1, 0x00);
  StartWithCard();
  ASSERT_EQ(ColdReset(), STATUS_SUCCESS);  // powered: a request for removal of the card is held
  PDEVICE_EXTENSION device = Ext(0);       // before removal holds the PnP lock
  PSMARTCARD_EXTENSION x = &device->SmartcardExtension;
  port_[0]->HoldWrites(true);
  auto reset = Background(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_WARM_RESET));
  ASSERT_TRUE(port_[0]->WaitWritesStopped(1));
  std::unique_ptr<kernel::AsyncIoControl> tracking;
  std::atomic<pid_t> senderTid{0};
  BoundedThread sender("the tracking request's dispatch", [&] {
    senderTid = pid_t(syscall(SYS_gettid));
    tracking = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  });
  // Past the gate (and so past the removed-check), the request's next wait is the library's
  // for the card operation on the wire; asleep twice over, it is there.
  auto queued = [&] {
    KIRQL irql = KfAcquireSpinLock(&device->SpinLock);
    const LONG inFlight = device->IoCount;
    KfReleaseSpinLock(&device->SpinLock, irql);
    return inFlight == 2 && senderTid.load() != 0 && Asleep(senderTid.load());
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    if (!queued()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return queued();
  })) << "the tracking request never waited in the library";
  BoundedThread removal("the removal", [] { EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return RemovalWaits(x); }));
  port_[0]->HoldWrites(false);
  EXPECT_EQ(reset->Wait(), STATUS_SUCCESS);
  sender.Join();
  ASSERT_NE(tracking, nullptr);
  EXPECT_EQ(Finish(*tracking, "the tracking request stored after the take-out"), STATUS_SUCCESS);
  removal.Join();
  tracking.reset();
  EXPECT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
}

// Should requests still wait at the gate after the removal (a failed test), lets them go so that
// the test ends instead of hanging.
void OpenGateIfStuck(PDEVICE_EXTENSION x, std::initializer_list<Pending *> requests) {
  for (Pending *p : requests) {
    if (!p->WaitFor(0)) KeSetEvent(&x->ReaderWorking, IO_NO_INCREMENT, FALSE);
  }
}

// Requests waiting at a closed gate used to stay there for good when the device went away.
TEST_F(FrameTest, RemovalReleasesRequestsWaitingAtTheGate) {
  kernel::SetWdmVersion(1, 0x00);  // removal goes ahead with the handle open
  StartWithCard();
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  auto first = Background(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET));
  auto second = Background(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  EXPECT_FALSE(first->WaitFor(30).has_value());
  EXPECT_FALSE(second->WaitFor(1).has_value());
  reader_[0]->ClearTrace();
  PDEVICE_EXTENSION x = Ext(0);  // the removal holds the PnP manager's lock
  BoundedThread removal("the removal", [] { EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS); });
  EXPECT_EQ(first->WaitFor(10000), std::optional<NTSTATUS>(STATUS_DEVICE_REMOVED));
  EXPECT_EQ(second->WaitFor(10000), std::optional<NTSTATUS>(STATUS_DEVICE_REMOVED));
  OpenGateIfStuck(x, {first.get(), second.get()});
  removal.Join();
  EXPECT_TRUE(reader_[0]->Trace().empty());
  // And a request after the removal.
  EXPECT_EQ(ColdReset(), STATUS_DEVICE_REMOVED);
}

TEST_F(FrameTest, RemovalAfterAFailedStartReleasesWaitingRequests) {
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // A restart that finds no reader answering: the start fails, the gate closes.
  port_[0].reset();
  kernel::SlotResources resources;
  resources.descriptors = {PortDescriptor(kPortBase[0])};
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_START_DEVICE, resources), STATUS_IO_TIMEOUT);
  EXPECT_FALSE(Working());
  auto waiting = Background(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  EXPECT_FALSE(waiting->WaitFor(30).has_value());
  PDEVICE_EXTENSION x = Ext(0);
  BoundedThread removal("the removal", [] { kernel::SendPnp(0, IRP_MN_REMOVE_DEVICE); });
  EXPECT_EQ(waiting->WaitFor(10000), std::optional<NTSTATUS>(STATUS_DEVICE_REMOVED));
  OpenGateIfStuck(x, {waiting.get()});
  waiting.reset();
  EXPECT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  removal.Join();
  port_[0] = std::make_unique<HeldPort>(*reader_[0], kPortBase[0]);
}

}  // namespace
}  // namespace frametest
