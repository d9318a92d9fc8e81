// HAL port I/O, dispatched by address to port devices registered with the stand-in.
#pragma once

#include "nt_types.h"

// Reads one byte from an I/O port; a port that no device claims reads 0xFF.
UCHAR READ_PORT_UCHAR(PUCHAR Port);

// Writes one byte to an I/O port; a write to an unclaimed port is dropped.
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);

namespace kernel {

// A device behind a window of I/O ports. Calls may come from any thread.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // `offset` is the port address minus the window's base.
  virtual UCHAR ReadPort(ULONG offset) = 0;
  virtual void WritePort(ULONG offset, UCHAR value) = 0;
};

// Claims ports [base, base + count) for `device`. Returns false if any port is already claimed
// or 16 windows are claimed already.
bool RegisterPortDevice(ULONG base, ULONG count, PortDevice *device);

// Releases every window claimed by `device`; no call reaches it after this returns.
void UnregisterPortDevice(PortDevice *device);

}  // namespace kernel
