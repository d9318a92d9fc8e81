// Common set-up for the kernel stand-in tests: a fresh virtual clock and system, the test driver
// loaded, and on the way out every slot emptied and the driver unloaded (its checks included).
#pragma once

#include <gtest/gtest.h>

#include "clock.h"
#include "kernel_control.h"
#include "test_driver.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock(0);
    kernel::ResetSystem();
    td::Seen().Clear();
    td::Seen().timerCalls = 0;
    td::Seen().timerWrongIrql = 0;
    td::Seen().powerCompletions = 0;
    td::Seen().failAddDevice = false;
    td::Seen().requestPowerOnSystemIrps = true;
    driver_ = kernel::LoadDriver(td::DriverEntry, u"tdrv");
    ASSERT_NE(driver_, nullptr);
  }

  void TearDown() override {
    kernel::StopPoolFailures();
    for (int slot = 0; slot < kernel::kSlotCount; ++slot) {
      if (kernel::SlotPhysicalDevice(slot) == nullptr) continue;
      kernel::SetBusStatus(slot, IRP_MJ_PNP, std::nullopt, STATUS_SUCCESS);
      kernel::SendPnp(slot, IRP_MN_REMOVE_DEVICE);
    }
    kernel::UnloadDriver(driver_);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(td::kTag).blocks, 0u);
    kernel::ResetSystem();
  }

  // Populates `slot` with the test driver's device and checks that it started.
  void Populate(int slot, const kernel::SlotResources &resources = {}) {
    ASSERT_EQ(kernel::PopulateSlot(slot, driver_, resources), STATUS_SUCCESS);
  }

  PDRIVER_OBJECT driver_ = nullptr;
};
