// The stack stood up for a test, the fuzz host or the soak, in the recipe's order: the virtual
// clock, a fresh system, a virtual reader, the slot's bus power switching the reader's plug
// (sim::FollowSlotPower), the driver loaded, the slot populated with the reader's port window,
// a handle open on the reader.
// Each step is a building block of its own, for fixtures that set up more than one reader or
// stop half way; OneReaderStack runs them all for one reader in slot 0 and takes the stack down
// again in the reverse order.
#pragma once

#include <memory>
#include <string_view>

#include "kernel_control.h"
#include "sim.h"
#include "wdm.h"

namespace rigtest {

// The virtual clock from 0 and every record of the kernel stand-in cleared. A port access costs
// `portCostUs` (0: the clock's default).
void FreshVirtualSystem(uint32_t portCostUs = 0);

// Adds and starts the driver's device in `slot`, its resources the port window at `portBase`.
NTSTATUS PopulateReaderSlot(int slot, PDRIVER_OBJECT driver, ULONG portBase);

// Opens the first enabled smart card reader interface into `handle`.
NTSTATUS OpenFirstReader(std::shared_ptr<kernel::UserHandle> *handle);

// Lets the presence poll run once: a little over a second of the virtual clock.
void PollOnce();

struct StackOptions {
  PDRIVER_INITIALIZE entry = nullptr;
  std::u16string_view name;
  uint32_t portCostUs = 0;    // 0: the clock's default
  size_t traceLimit = 0;      // 0: the reader's default
  bool portResources = true;  // the slot gets the reader's port window; else the bus's default
  bool hookPower = true;
};

// One virtual reader at its default port window in slot 0, the driver loaded there, a handle
// open.
class OneReaderStack {
 public:
  OneReaderStack() = default;
  OneReaderStack(const OneReaderStack &) = delete;
  OneReaderStack &operator=(const OneReaderStack &) = delete;
  ~OneReaderStack() { Stop(); }

  // Runs the recipe; the step that failed, or nullptr when all went.
  const char *Start(const StackOptions &options);

  // Closes the handle, removes the slot's device, unloads the driver (which checks that nothing
  // is left), takes the power hook away and the reader out. Safe after a partial Start.
  void Stop();

  sim::Reader &reader() { return *reader_; }
  PDRIVER_OBJECT driver() const { return driver_; }
  std::shared_ptr<kernel::UserHandle> &handle() { return handle_; }

 private:
  std::unique_ptr<sim::Reader> reader_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::shared_ptr<kernel::UserHandle> handle_;
  bool hooked_ = false;
};

}  // namespace rigtest
