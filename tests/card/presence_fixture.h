// The test driver in slot 0 in front of the virtual reader, one handle open, so card-tracking
// requests travel through the library as real requests and can be cancelled and cleaned up.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../bounded_wait.h"
#include "card_ops.h"
#include "card_rig.h"
#include "clock.h"
#include "kernel_control.h"
#include "sim.h"
#include "stack_rig.h"

namespace cardtest {

class PresenceTest : public ::testing::Test {
 public:
  void SetUp() override {
    rigtest::StackOptions options;
    options.entry = card_rig::Entry;
    options.name = u"cardrig";
    options.portResources = false;  // the card rig's driver finds its reader on its own
    options.hookPower = false;
    const char *failed = stack_.Start(options);
    ASSERT_EQ(failed, nullptr) << failed;
    x_ = card_rig::Smartcard(kernel::SlotTopDevice(0));
  }
  void TearDown() override { stack_.Stop(); }

  std::shared_ptr<kernel::UserHandle> Open() {
    auto names = kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER);
    std::shared_ptr<kernel::UserHandle> handle;
    if (names.size() != 1 || kernel::OpenDevice(names[0], &handle) != STATUS_SUCCESS) return nullptr;
    return handle;
  }

  // A card-tracking request the library holds: waits for arrival in a state without a card,
  // for removal otherwise.
  std::unique_ptr<kernel::AsyncIoControl> Track(const std::shared_ptr<kernel::UserHandle> &handle) {
    // A poll may be changing the state on another thread; it does so under OsData->SpinLock.
    KIRQL irql = KfAcquireSpinLock(&x_->OsData->SpinLock);
    const ULONG state = x_->ReaderCapabilities.CurrentState;
    KfReleaseSpinLock(&x_->OsData->SpinLock, irql);
    ULONG code = state >= SCARD_PRESENT ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
    return kernel::StartDeviceIoControl(handle, code, nullptr, 0, 0);
  }
  std::unique_ptr<kernel::AsyncIoControl> Track() { return Track(handle()); }

  // The request's final status; one that never completes fails the test by name.
  static NTSTATUS Result(const std::unique_ptr<kernel::AsyncIoControl> &request) {
    return testing_support::Finish(*request, "the tracking request");
  }

  // Under the cancel spin lock, which guards the held request against its completers.
  bool Held() const {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const bool held = x_->OsData->NotificationIrp != nullptr;
    IoReleaseCancelSpinLock(irql);
    return held;
  }

  // Status register bits 0x20 and 0x80 read as `bits` until changed.
  void Presence(UCHAR bits) {
    reader().ClearFaults();
    reader().AddFault(sim::Fault::Of(sim::FaultKind::kPresence).Value(bits));
  }

  PSMARTCARD_EXTENSION x() { return x_; }
  sim::Reader &reader() { return stack_.reader(); }
  std::shared_ptr<kernel::UserHandle> &handle() { return stack_.handle(); }
  PDEVICE_OBJECT device() { return kernel::SlotTopDevice(0); }
  PDRIVER_OBJECT DriverObject() { return stack_.driver(); }
  // After the device was removed and added again.
  void Refresh() { x_ = card_rig::Smartcard(kernel::SlotTopDevice(0)); }

 private:
  rigtest::OneReaderStack stack_;
  PSMARTCARD_EXTENSION x_ = nullptr;
};

}  // namespace cardtest
