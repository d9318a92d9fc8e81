// A reader following its slot's bus power.
#include "kernel_control.h"
#include "sim.h"

namespace sim {

void FollowSlotPower(int slot, Reader *reader) {
  if (reader == nullptr) {
    kernel::SetSlotPowerHook(slot, nullptr);
    return;
  }
  kernel::SetSlotPowerHook(slot, [reader](bool on) { on ? reader->Replug() : reader->Unplug(); });
}

}  // namespace sim
