// Power: device power requests a driver asks for, and the system's sleep and wake sequences.
#include <thread>

#include "fixture.h"

namespace {

using Events = std::vector<std::string>;

// Filled in by OnPowerDone; minor starts at 0xFF so a completion that never ran cannot pass for
// IRP_MN_SET_POWER (0x02).
struct Completion {
  KEVENT done;
  PDEVICE_OBJECT device = nullptr;
  UCHAR minor = 0xFF;
  POWER_STATE state{};
  NTSTATUS status = 0;
  KIRQL irql = 0;
};

// Copies what the power manager hands over, then signals the event the test waits on, so the event
// must already be initialized.
VOID OnPowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
  auto *c = static_cast<Completion *>(context);
  c->device = device;
  c->minor = minor;
  c->state = state;
  c->status = io->Status;
  KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
}

// Each power test starts with slot 0 populated and an empty event log.
class Power : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Populate(0);
    td::Seen().Clear();
    // A notification event stays signaled once set, so the wait returns even when the completion
    // ran before the test begins waiting.
    KeInitializeEvent(&completion_.done, NotificationEvent, FALSE);
  }
  // Sends a set-power request for the given device state to the top of slot 0's stack; the IRP
  // pointer is expected to be filled whatever the status.
  NTSTATUS Request(DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    PIRP irp = nullptr;
    const NTSTATUS status =
        PoRequestPowerIrp(kernel::SlotTopDevice(0), IRP_MN_SET_POWER, s, OnPowerDone, &completion_, &irp);
    EXPECT_NE(irp, nullptr);
    return status;
  }
  Completion completion_;
};

// Event strings carry the state value: PowerDeviceD3 is 4. The request returns STATUS_PENDING, and
// the completion function gets the top device, the minor code, the state and the bus's status.
TEST_F(Power, RequestedDevicePowerIrpReachesTheStackAndItsCompletionFunction) {
  ASSERT_EQ(Request(PowerDeviceD3), STATUS_PENDING);
  KeWaitForSingleObject(&completion_.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(td::Seen().Events(), (Events{"power:dev:set:4"}));
  EXPECT_EQ(kernel::BusRequests(0).back(), std::make_pair(UCHAR{IRP_MJ_POWER}, UCHAR{IRP_MN_SET_POWER}));
  EXPECT_EQ(completion_.device, kernel::SlotTopDevice(0));
  EXPECT_EQ(completion_.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(completion_.state.DeviceState, PowerDeviceD3);
  EXPECT_EQ(completion_.status, STATUS_SUCCESS);
  EXPECT_EQ(kernel::ReportedDevicePowerState(kernel::SlotTopDevice(0)), PowerDeviceD3);
  // The requested IRP is recorded along with its final status.
  const auto records = kernel::RequestedPowerIrps();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].finalStatus, STATUS_SUCCESS);
}

// A bus failure completed from the bus's thread still reaches the completion function as its
// status.
TEST_F(Power, BusFailureReachesTheCompletionFunction) {
  kernel::SetBusStatus(0, IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_DEVICE_NOT_CONNECTED);
  kernel::SetBusCompletesAsynchronously(0, true);
  ASSERT_EQ(Request(PowerDeviceD0), STATUS_PENDING);
  KeWaitForSingleObject(&completion_.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(completion_.status, STATUS_DEVICE_NOT_CONNECTED);
}

// Requested at DISPATCH_LEVEL, the call still returns STATUS_PENDING; once the IRQL is lowered and
// the event is signaled, the driver has seen the set-power request.
TEST_F(Power, RequestAtDispatchLevelIsSentAtPassiveLevelLater) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(Request(PowerDeviceD3), STATUS_PENDING);
  KeLowerIrql(old);
  KeWaitForSingleObject(&completion_.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(td::Seen().Events(), (Events{"power:dev:set:4"}));
}

// With the "PoIr" allocation failing, the request is refused and nothing reaches the driver;
// passing nullptr for the IRP pointer is accepted.
TEST_F(Power, PoolFailureRefusesTheRequest) {
  kernel::FailPoolAllocations(0, 1, kernel::PoolTag("PoIr"));
  POWER_STATE s;
  s.DeviceState = PowerDeviceD3;
  EXPECT_EQ(PoRequestPowerIrp(kernel::SlotTopDevice(0), IRP_MN_SET_POWER, s, OnPowerDone, &completion_, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(td::Seen().Events().empty());
  // A wait-wake minor code is rejected as a bad second parameter.
  EXPECT_EQ(PoRequestPowerIrp(kernel::SlotTopDevice(0), IRP_MN_WAIT_WAKE, s, OnPowerDone, &completion_, nullptr),
            STATUS_INVALID_PARAMETER_2);
}

// PowerSystemSleeping3 is 4: query then set for the system state, after which the driver
// (requestPowerOnSystemIrps is on by default) asks for D3 (4), and that request's completion is
// counted once.
TEST_F(Power, SleepQueriesThenSetsAndTheDevicesOwnRequestFlowsThroughTheStack) {
  EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"power:sys:query:4", "power:sys:set:4", "power:dev:set:4"}));
  EXPECT_EQ(td::Seen().powerCompletions.load(), 1);
  td::Seen().Clear();
  // Waking sends no query: a system set to working (1), then the driver's own D0 (1) request.
  EXPECT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"power:sys:set:1", "power:dev:set:1"}));
  EXPECT_EQ(kernel::ReportedDevicePowerState(kernel::SlotTopDevice(0)), PowerDeviceD0);
}

// PowerSystemShutdown is 6; as with sleep, the driver follows with a D3 request.
TEST_F(Power, ShutdownIsSentLikeSleep) {
  EXPECT_EQ(kernel::SystemSleep(PowerSystemShutdown), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"power:sys:query:6", "power:sys:set:6", "power:dev:set:4"}));
}

// PowerSystemSleeping1 is 2; when the bus refuses the query, no set follows and the bus status is
// returned.
TEST_F(Power, RefusedQueryKeepsTheSystemWorking) {
  kernel::SetBusStatus(0, IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_UNSUCCESSFUL);
  td::Seen().requestPowerOnSystemIrps = false;
  EXPECT_EQ(kernel::SystemSleep(PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(td::Seen().Events(), (Events{"power:sys:query:2"}));
}

// Slots 0 and 2 both take part, and the default sleep state shows as 4; driver-requested device
// IRPs are switched off so only system requests are logged.
TEST_F(Power, EverySlotTakesPartInOrder) {
  kernel::SlotResources second;
  second.descriptors = {kernel::PortDescriptor(0x310)};
  Populate(2, second);
  td::Seen().Clear();
  td::Seen().requestPowerOnSystemIrps = false;
  EXPECT_EQ(kernel::SystemSleep(), STATUS_SUCCESS);
  // Both queried before either is set.
  EXPECT_EQ(td::Seen().Events(),
            (Events{"power:sys:query:4", "power:sys:query:4", "power:sys:set:4", "power:sys:set:4"}));
}

}  // namespace
