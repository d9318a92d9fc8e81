// The stack rig (see stack_rig.h).
#include "stack_rig.h"

#include "clock.h"
#include "smclib.h"

namespace rigtest {

// The clock goes virtual at 0 before the reset, and the port cost is set only after it; a cost of
// 0 skips the call and leaves the clock's default.
void FreshVirtualSystem(uint32_t portCostUs) {
  kernel::UseVirtualClock(0);
  kernel::ResetSystem();
  if (portCostUs != 0) kernel::ClockSetPortCostUs(portCostUs);
}

// The slot's resources hold a single port descriptor at portBase, and PopulateSlot's status is
// returned as it is.
NTSTATUS PopulateReaderSlot(int slot, PDRIVER_OBJECT driver, ULONG portBase) {
  kernel::SlotResources resources;
  resources.descriptors = {kernel::PortDescriptor(portBase)};
  return kernel::PopulateSlot(slot, driver, resources);
}

NTSTATUS OpenFirstReader(std::shared_ptr<kernel::UserHandle> *handle) {
  const auto names = kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER);
  // With no enabled reader interface nothing is opened and STATUS_OBJECT_NAME_NOT_FOUND is
  // returned; otherwise the first name listed is opened.
  if (names.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  return kernel::OpenDevice(names[0], handle);
}

// 1100000 microseconds is 1.1 seconds of the virtual clock.
void PollOnce() { kernel::ClockAdvanceUs(1100000); }

const char *OneReaderStack::Start(const StackOptions &options) {
  FreshVirtualSystem(options.portCostUs);
  reader_ = std::make_unique<sim::Reader>(sim::kDefaultPortBase);
  if (!reader_->Registered()) return "the reader's port window is taken";
  if (options.traceLimit != 0) reader_->SetTraceLimit(options.traceLimit);
  if (options.hookPower) {
    sim::FollowSlotPower(0, reader_.get());
    // Set only once the hook is in, so Stop takes away only a hook that was made.
    hooked_ = true;
  }
  driver_ = kernel::LoadDriver(options.entry, options.name);
  if (driver_ == nullptr) return "the driver did not load";
  const NTSTATUS populated =
      options.portResources ? PopulateReaderSlot(0, driver_, sim::kDefaultPortBase) : kernel::PopulateSlot(0, driver_);
  if (populated != STATUS_SUCCESS) return "the reader did not start";
  if (OpenFirstReader(&handle_) != STATUS_SUCCESS) return "the reader did not open";
  return nullptr;
}

void OneReaderStack::Stop() {
  if (handle_) kernel::CloseDevice(handle_);
  handle_.reset();
  // The slot is removed only while it still has a device, so Stop also works after a Start that
  // failed before populating it.
  if (kernel::SlotPhysicalDevice(0) != nullptr) kernel::RemoveSlot(0);
  if (driver_ != nullptr) kernel::UnloadDriver(driver_);
  driver_ = nullptr;
  if (hooked_) sim::FollowSlotPower(0, nullptr);
  hooked_ = false;
  reader_.reset();
}

}  // namespace rigtest
