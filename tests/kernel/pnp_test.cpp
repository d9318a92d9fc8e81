// PC Card slots: arrival with add-device and start resources, the stop and remove sequences,
// surprise removal, and the bus driver's answers.
#include "fixture.h"

namespace {

using Events = std::vector<std::string>;

// Each test starts with the test driver loaded and every slot empty; the fixture's TearDown
// removes any slot still holding a device, so a test may finish with slots populated.
class Pnp : public KernelTest {};

// The event strings carry the PnP minor code in decimal, so "pnp:0" is IRP_MN_START_DEVICE; a port
// descriptor at 0x2F8 is expected to reach the driver as base 0x2F8 with length 2.
TEST_F(Pnp, StartCarriesThePortWindowInRawAndTranslatedLists) {
  kernel::SlotResources resources;
  resources.descriptors = {kernel::PortDescriptor(0x2F8)};
  Populate(1, resources);
  td::Extension *ext = td::ExtensionOf(1);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->portBase, 0x2F8u);
  EXPECT_EQ(ext->portLength, 2u);
  EXPECT_EQ(ext->descriptorCount, 1u);
  EXPECT_TRUE(ext->rawMatchesTranslated);
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:0"}));
  EXPECT_EQ(kernel::BusRequests(1), (std::vector<std::pair<UCHAR, UCHAR>>{{IRP_MJ_PNP, IRP_MN_START_DEVICE}}));
  PDEVICE_OBJECT pdo = kernel::SlotPhysicalDevice(1);
  // The slot's physical device has the driver's device attached directly above it, so the top of
  // the stack has two stack locations.
  EXPECT_EQ(pdo->AttachedDevice, kernel::SlotTopDevice(1));
  EXPECT_EQ(kernel::SlotTopDevice(1)->StackSize, 2);
  // A started device is expected to have enabled exactly one device interface.
  EXPECT_EQ(kernel::EnabledInterfaces(td::kInterface).size(), 1u);
}

TEST_F(Pnp, ResourceListsMayCarryOtherDescriptorsOrNone) {
  // One case per resource list: the descriptors handed to the start, the status PopulateSlot must
  // return, and the port base the driver must end up with on success.
  struct Case {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
    NTSTATUS start;
    ULONG port;
  };
  // Mixed descriptors still yield the single port (0x300); with two ports the later one, 0x340, is
  // expected; with no port at all, or an empty list, the start fails with
  // STATUS_INSUFFICIENT_RESOURCES.
  const Case cases[] = {
      {{kernel::InterruptDescriptor(5, 0x35), kernel::PortDescriptor(0x300), kernel::MemoryDescriptor(0xD0000, 0x1000),
        kernel::DevicePrivateDescriptor(1, 2, 3)},
       STATUS_SUCCESS,
       0x300},
      {{kernel::PortDescriptor(0x300), kernel::PortDescriptor(0x340)}, STATUS_SUCCESS, 0x340},
      {{kernel::InterruptDescriptor(5, 0x35), kernel::MemoryDescriptor(0xD0000, 0x1000)},
       STATUS_INSUFFICIENT_RESOURCES,
       0},
      {{}, STATUS_INSUFFICIENT_RESOURCES, 0},
  };
  for (const Case &c : cases) {
    // Failures are labelled with the descriptor count (4, 2, 2, 0), which tells the cases apart
    // except for the two lists of size 2.
    SCOPED_TRACE(c.descriptors.size());
    // Clearing the log each time lets the failure branch compare against this case's requests
    // only.
    td::Seen().Clear();
    kernel::SlotResources resources;
    resources.descriptors = c.descriptors;
    // Every case reuses slot 0, so the success branch must empty it again; a second populate of an
    // occupied slot returns STATUS_OBJECT_NAME_COLLISION.
    EXPECT_EQ(kernel::PopulateSlot(0, driver_, resources), c.start);
    if (c.start == STATUS_SUCCESS) {
      EXPECT_EQ(td::ExtensionOf(0)->portBase, c.port);
      EXPECT_EQ(td::ExtensionOf(0)->descriptorCount, c.descriptors.size());
      // Removing here frees slot 0 for the next case and disables its interface, which the check
      // after the branch relies on.
      EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
    } else {
      // A failed start is followed by the remove request, and the slot's device is gone.
      EXPECT_EQ(td::Seen().Events(), (Events{"pnp:0", "pnp:2"}));
      EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
    }
    // Either path must leave no interface enabled: removal disables it, and a failed start must
    // not leave one behind.
    EXPECT_TRUE(kernel::EnabledInterfaces(td::kInterface).empty());
  }
}

// The status the bus gives for the start is what PopulateSlot returns, and the slot ends up empty.
TEST_F(Pnp, BusFailureOfTheStartIsReturned) {
  kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(kernel::PopulateSlot(0, driver_), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
}

// When AddDevice fails, no request reaches the bus, not even the start.
TEST_F(Pnp, AddDeviceFailureLeavesTheSlotEmpty) {
  td::Seen().failAddDevice = true;
  EXPECT_EQ(kernel::PopulateSlot(0, driver_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
  EXPECT_TRUE(kernel::BusRequests(0).empty());
}

// An orderly removal sends query-remove (1) and then remove (2); a null DeviceObject list shows
// the driver deleted its own device.
TEST_F(Pnp, OrderlyRemovalQueriesThenRemoves) {
  Populate(0);
  td::Seen().Clear();
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:1", "pnp:2"}));
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
}

// A query-remove refused by the bus is followed by cancel-remove (3), and the device stays in the
// slot.
TEST_F(Pnp, RefusedQueryRemoveIsCancelled) {
  Populate(0);
  td::Seen().Clear();
  kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:1", "pnp:3"}));
  EXPECT_NE(kernel::SlotPhysicalDevice(0), nullptr);
}

// A rebalance sends query-stop (5), stop (4) and a fresh start (0) carrying the new port 0x320.
TEST_F(Pnp, RebalanceStopsAndStartsWithNewResources) {
  Populate(0);
  td::Seen().Clear();
  kernel::SlotResources moved;
  moved.descriptors = {kernel::PortDescriptor(0x320)};
  EXPECT_EQ(kernel::RebalanceSlot(0, moved), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:5", "pnp:4", "pnp:0"}));
  EXPECT_EQ(td::ExtensionOf(0)->portBase, 0x320u);

  td::Seen().Clear();
  // The same resources are asked for again, but the bus now refuses query-stop, so only
  // cancel-stop (6) follows and the bus status is returned.
  kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY);
  EXPECT_EQ(kernel::RebalanceSlot(0, moved), STATUS_DEVICE_BUSY);
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:5", "pnp:6"}));
}

// With no answer set, the bus leaves STATUS_NOT_SUPPORTED on a minor code it does not handle;
// after SetBusStatus the same request returns the given status.
TEST_F(Pnp, MinorCodesTheBusDoesNotHandleKeepTheirStatus) {
  Populate(0);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_CAPABILITIES), STATUS_NOT_SUPPORTED);
  kernel::SetBusStatus(0, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(0, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
}

// The driver logs "wmi" and passes the request on; the bus records it with minor code 0 and,
// unless told otherwise, keeps STATUS_NOT_SUPPORTED.
TEST_F(Pnp, SystemControlReachesTheBusWhichLeavesItsStatus) {
  Populate(0);
  td::Seen().Clear();
  EXPECT_EQ(kernel::SendSystemControl(0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(td::Seen().Events(), (Events{"wmi"}));
  EXPECT_EQ(kernel::BusRequests(0).back(), std::make_pair(UCHAR{IRP_MJ_SYSTEM_CONTROL}, UCHAR{0}));
  kernel::SetBusStatus(0, IRP_MJ_SYSTEM_CONTROL, std::nullopt, STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendSystemControl(0), STATUS_SUCCESS);
  // Slot 3 was never populated, so there is no device to send to.
  EXPECT_EQ(kernel::SendSystemControl(3), STATUS_NO_SUCH_DEVICE);
}

// With one handle open, surprise removal (23) must not be followed by remove until that handle is
// gone.
TEST_F(Pnp, SurpriseRemovalWaitsForTheLastHandleBeforeRemove) {
  Populate(0);
  const auto names = kernel::EnabledInterfaces(td::kInterface);
  ASSERT_EQ(names.size(), 1u);
  std::shared_ptr<kernel::UserHandle> handle;
  ASSERT_EQ(kernel::OpenDevice(names[0], &handle), STATUS_SUCCESS);
  td::Seen().Clear();
  EXPECT_EQ(kernel::SurpriseRemoveSlot(0), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:23"}));
  std::shared_ptr<kernel::UserHandle> second;
  // Surprise removal disables the interface, so its name no longer opens.
  EXPECT_EQ(kernel::OpenDevice(names[0], &second), STATUS_OBJECT_NAME_NOT_FOUND);  // interface disabled
  EXPECT_EQ(kernel::CloseDevice(handle), STATUS_SUCCESS);
  // Closing the last handle brings the driver's cleanup and close, and only then the remove (2).
  EXPECT_EQ(td::Seen().Events(), (Events{"pnp:23", "cleanup", "close", "pnp:2"}));
  EXPECT_EQ(kernel::SlotPhysicalDevice(0), nullptr);
}

// With the bus completing on its own thread, the default resources still give port 0x300 and
// removal works as it does inline.
TEST_F(Pnp, BusCompletingFromAnotherThreadWorksTheSame) {
  kernel::SetBusCompletesAsynchronously(0, true);
  Populate(0);
  EXPECT_EQ(td::ExtensionOf(0)->portBase, 0x300u);
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
}

// Each slot gets its own interface name; populating the already occupied slot 1 fails with a name
// collision, and removing slot 0 leaves only slot 1's interface.
TEST_F(Pnp, TwoSlotsGetTwoInterfacesThatOpenTheirOwnDevice) {
  Populate(0);
  kernel::SlotResources second;
  second.descriptors = {kernel::PortDescriptor(0x310)};
  Populate(1, second);
  const auto names = kernel::EnabledInterfaces(td::kInterface);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(kernel::PopulateSlot(1, driver_), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  EXPECT_EQ(kernel::EnabledInterfaces(td::kInterface).size(), 1u);
}

}  // namespace
