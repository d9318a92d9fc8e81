// HAL port I/O, dispatched by address to port devices registered with the stand-in.
#pragma once

#include <atomic>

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

// What one thread is doing at the ports: the window it is inside now (null between accesses),
// and whether it waits there for something another thread may have to finish first. A device's
// lock-free path goes by it to tell the thread it serves: no two threads share one.
struct PortAccess {
  std::atomic<const void *> window{nullptr};
  std::atomic<bool> parked{false};
};

namespace hal_internal {
extern thread_local constinit PortAccess *threadAccess __attribute__((tls_model("initial-exec")));
extern thread_local constinit unsigned threadSlotGeneration __attribute__((tls_model("initial-exec")));
extern constinit std::atomic<unsigned> slotGeneration;
}  // namespace hal_internal

// The calling thread's access while it is inside one, called from the device; null otherwise.
inline PortAccess *CurrentPortAccess() {
  PortAccess *access = hal_internal::threadAccess;
  if (access == nullptr ||
      hal_internal::threadSlotGeneration != hal_internal::slotGeneration.load(std::memory_order_relaxed) ||
      access->window.load(std::memory_order_relaxed) == nullptr) [[unlikely]] {
    return nullptr;
  }
  return access;
}

// Marks the calling thread's access, if any, as waiting for another thread (for a lock of the
// device's, say) while the object lives: WaitForPortAccess does not wait for it meanwhile.
class ParkedPortAccess {
 public:
  ParkedPortAccess() : access_(CurrentPortAccess()) {
    if (access_ != nullptr) access_->parked.store(true);
  }
  ~ParkedPortAccess() {
    if (access_ != nullptr) access_->parked.store(false, std::memory_order_release);
  }
  ParkedPortAccess(const ParkedPortAccess &) = delete;
  ParkedPortAccess &operator=(const ParkedPortAccess &) = delete;

 private:
  PortAccess *access_;
};

// Returns once `access` is no longer inside `window` as it may be now, or is parked: whatever it
// does in the device after the return sees every change made before the call. A thread must never
// call it while it holds up `access` itself. Costs a process-wide barrier.
void WaitForPortAccess(const PortAccess *access, const void *window);

}  // namespace kernel
