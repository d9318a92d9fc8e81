// The whole driver, loaded once per fuzz process into the kernel stand-in on the virtual clock,
// with one virtual reader started in slot 0 and opened. Every verifier check stays fatal, so a
// finding ends the run as a crash with the input that caused it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel_control.h"
#include "sim.h"
#include "stack_rig.h"
#include "wdm.h"

namespace fuzzhost {

struct Reply {
  NTSTATUS status = 0;
  std::vector<UCHAR> output;
};

class DriverHost {
 public:
  // Loads the driver, starts the reader in slot 0 and opens it; traps when any step fails.
  DriverHost();

  sim::Reader &reader() { return stack_.reader(); }

  // One buffered device-control request. A request the driver holds (card tracking) is
  // cancelled; one that does not end within a generous bound is a hang and traps.
  Reply Ioctl(ULONG code, const UCHAR *input, ULONG inputLength, ULONG outputLength);

  // Lets the presence poll run once (a little over a second of the virtual clock).
  void Poll();

  // Puts the reader back into a known state between inputs: faults cleared, default timing,
  // plugged in, a card of `kind` inserted and seen by the poll, the handle open.
  void Reset(sim::CardKind kind);

  // Traps unless the driver holds exactly its reader record in pool and no request is left in it.
  void CheckNothingLeaked();

 private:
  rigtest::OneReaderStack stack_;
  kernel::PoolUsage baseline_;
};

// The process's one host, made on first use.
DriverHost &Host();

}  // namespace fuzzhost
