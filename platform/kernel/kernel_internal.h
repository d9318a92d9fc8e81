// Shared internals of the kernel stand-in; not for drivers or tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_control.h"
#include "record.h"
#include "wdm.h"

// What the I/O manager keeps per device object beside the public record.
struct _DEVOBJ_EXTENSION {
  std::atomic<LONG> references{1};  // 1 for existence, plus requests and handles in flight
  std::atomic<bool> deleted{false};
  PDEVICE_OBJECT attachedTo = nullptr;  // the device below, when attached
  int slot = -1;                        // for a physical device object: its PC Card slot
  std::atomic<DEVICE_POWER_STATE> powerState{PowerDeviceD0};
  std::atomic<LONG> openHandles{0};
};

namespace kernel {

// ---- what the system keeps, and its own threads -------------------------------------------

// Marks the calling thread as one the system started and will join (so that it never waits
// for itself).
void EnterSystemThread();

// Per part: its threads now, and stopping and joining them (each restarts on its next use).
size_t TickThreadCount();
void StopTicking();
size_t WorkerThreadCount();
void StopWorker();
size_t BusThreadCount();
void JoinBusCompletions();
// The bus driver goes (it comes back with the next slot populated).
void UnloadBusDriver();
bool BusDriverLoaded();

// Drivers loaded and not unloaded, the bus driver included.
size_t LoadedDriverCount();
// Requests allocated and not freed.
size_t LiveIrpCount();
// VerifierCapture instances alive.
int ActiveCaptures();

// ---- verifier -----------------------------------------------------------------------------

// Reports one finding: ends the process unless a VerifierCapture is active.
void Violate(const char *check, const std::string &message);

// ---- which driver code is running on this thread -----------------------------------------

struct CallContext {
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
};
CallContext &CurrentContext();

// Runs driver code for `device` (or for `driver` alone) with the context set, restoring the
// previous context afterwards.
class ScopedContext {
 public:
  ScopedContext(PDRIVER_OBJECT driver, PDEVICE_OBJECT device);
  ~ScopedContext();
  ScopedContext(const ScopedContext &) = delete;
  ScopedContext &operator=(const ScopedContext &) = delete;

 private:
  CallContext saved_;
};

// Checks, after driver code returned, that it left the IRQL as it found it.
void CheckIrqlRestored(KIRQL expected, const char *what);

// Sets the thread's IRQL without checks (the I/O manager's own transitions).
void SetIrql(KIRQL irql);

// ---- pool ---------------------------------------------------------------------------------

// Blocks of pool still owned by this device / driver; each is reported once.
void CheckPoolAtDeviceDelete(PDEVICE_OBJECT device);
void CheckPoolAtUnload(PDRIVER_OBJECT driver);
// Moves ownership of a block to the driver alone (it outlives a device).
void ResetPool();

// ---- devices ------------------------------------------------------------------------------

inline _DEVOBJ_EXTENSION *Ext(PDEVICE_OBJECT device) { return device->DeviceObjectExtension; }
void ReferenceDevice(PDEVICE_OBJECT device);
void DereferenceDevice(PDEVICE_OBJECT device);
// Creates a physical device object for a bus slot (owned by the bus driver).
PDEVICE_OBJECT CreateBusDevice(int slot);
PDRIVER_OBJECT BusDriver();

// ---- requests -----------------------------------------------------------------------------

// Called when completion of a request reaches its issuer (the top of the stack).
using IrpFinisher = std::function<void(PIRP)>;

// Allocates a request for the I/O manager or power manager itself (not owned by any driver).
PIRP AllocateSystemIrp(CCHAR stackSize, IrpFinisher finisher);
// Outstanding requests whose current stack location belongs to `device`, except those being
// dispatched on this thread.
size_t HeldIrpCount(PDEVICE_OBJECT device);
// Requests allocated by the driver and not freed.
size_t DriverIrpCount(PDRIVER_OBJECT driver);
// Fills the first stack location of a fresh request (what IofCallDriver will pass down).
PIO_STACK_LOCATION FirstStackLocation(PIRP irp);
// Sends a request and waits (without a limit, not on the emulated clock) until it reached its
// issuer; the caller frees it.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp);
// The I/O manager's own wait for a request it issued: until `event` is signalled, without a
// limit, not on the emulated clock, with none of a driver's checks or tick refresh.
void WaitForSignal(PRKEVENT event);

// ---- timers -------------------------------------------------------------------------------

void RemoveTimer(PDEVICE_OBJECT device);
// Runs ticks that were deferred while this thread was at DISPATCH_LEVEL.
void RunDeferredTicks();

// ---- interfaces and links -----------------------------------------------------------------

// The physical device object behind a symbolic name, with a reference; NULL if none or disabled.
PDEVICE_OBJECT ResolveSymbolicName(std::u16string_view name);
void ForgetInterfacesOf(PDEVICE_OBJECT pdo);
void ResetInterfaces();

// ---- registry -----------------------------------------------------------------------------

size_t OpenKeyCount(PDRIVER_OBJECT driver);
void ResetRegistry();

// ---- power --------------------------------------------------------------------------------

void ResetPower();

// ---- system worker ------------------------------------------------------------------------

// Runs `work` at PASSIVE_LEVEL on the system worker thread.
void QueueWork(std::function<void()> work);

// ---- strings ------------------------------------------------------------------------------

// Fills a UNICODE_STRING with a pool copy of `text` (zero-terminated), owned by the caller.
NTSTATUS AllocateUnicodeString(PUNICODE_STRING out, std::u16string_view text);

void ResetEventLog();
void ResetSettings();
void ResetBus();

}  // namespace kernel
