// Control of the emulated system, for tests and for the PC/SC host: settings, drivers, PC Card
// slots and their Plug and Play and power sequences, user-side I/O, and what tests inspect
// (pool, event log, verifier findings). Driver code never includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wdm.h"

namespace kernel {

// ---- settings of the emulated system ------------------------------------------------------

// The WDM version the system reports to IoIsWdmVersionAvailable (default 1.10, i.e. 1, 0x10).
void SetWdmVersion(UCHAR major, UCHAR minor);

// The ANSI code page of RtlUnicodeStringToAnsiString and friends (default 932). Returns false,
// leaving the setting alone, when the host cannot convert to it.
bool SetAnsiCodePage(unsigned codePage);
// The ANSI code page currently set.
unsigned AnsiCodePage();

// ---- Driver Verifier style checks ---------------------------------------------------------

// One finding: `check` is a short stable name (e.g. "IRP_COMPLETED_TWICE"), `message` says what
// happened in words.
struct Violation {
  std::string check;
  std::string message;
};

// While an instance lives, findings are collected instead of ending the process (the default
// is to print the finding to stderr and abort, which fails the running test). Nest-safe.
class VerifierCapture {
 public:
  VerifierCapture();
  ~VerifierCapture();
  VerifierCapture(const VerifierCapture &) = delete;
  VerifierCapture &operator=(const VerifierCapture &) = delete;
  // Findings so far, in order.
  std::vector<Violation> Violations() const;
  // Number of findings with this check name.
  size_t Count(std::string_view check) const;
  // Violations().size(), read without the findings' lock: a poller's cheap look for news.
  size_t Size() const;
};

// ---- pool ---------------------------------------------------------------------------------

// Builds a pool tag from its four characters as they read in a pool dump ("SCS4").
constexpr ULONG PoolTag(const char (&name)[5]) {
  return ULONG(UCHAR(name[0])) | ULONG(UCHAR(name[1])) << 8 | ULONG(UCHAR(name[2])) << 16 | ULONG(UCHAR(name[3])) << 24;
}

// Blocks currently allocated from the pool by drivers and platform routines on their behalf.
struct PoolUsage {
  size_t blocks = 0;
  size_t bytes = 0;
};
PoolUsage PoolOutstanding();
// As PoolOutstanding, counting only blocks allocated under `tag`.
PoolUsage PoolOutstandingWithTag(ULONG tag);

// Makes allocations fail: after `skip` more successful allocations (of `tag`, or of any tag
// when 0), the next `count` fail. A new call replaces the previous plan.
void FailPoolAllocations(uint64_t skip, uint64_t count = 1, ULONG tag = 0);
// Cancels the failure plan: every allocation succeeds again.
void StopPoolFailures();

// ---- event log ----------------------------------------------------------------------------

// One entry of the event log as a driver wrote it.
struct EventLogEntry {
  NTSTATUS errorCode = 0;
  NTSTATUS finalStatus = 0;
  ULONG uniqueErrorValue = 0;
  UCHAR majorFunctionCode = 0;
  const void *ioObject = nullptr;  // the driver or device object it was logged against
  bool againstDriver = false;      // true when ioObject is a driver object
  std::vector<std::u16string> strings;
  std::vector<UCHAR> dumpData;
};
// Every entry written since the last clear, oldest first.
std::vector<EventLogEntry> EventLog();
// Empties the event log.
void ClearEventLog();
// EventLog() and ClearEventLog() in one step, so no entry written between them is lost.
std::vector<EventLogEntry> TakeEventLog();
// EventLog().size(), read without the log's lock: a poller's cheap look for news.
size_t EventLogSize();

// ---- drivers -----------------------------------------------------------------------------

// Creates a driver object, runs its entry routine at PASSIVE_LEVEL and returns the object, or
// NULL when the entry routine fails (its status in *status when given).
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, NTSTATUS *status = nullptr);

// Calls the driver's unload routine, checks that it left no device, pool, request or registry
// handle behind, and frees the driver object.
void UnloadDriver(PDRIVER_OBJECT driver);

// ---- PC Card slots (PnP manager and bus driver) -------------------------------------------

// Partial resource descriptors for a slot's start request.
// An I/O port window of `length` ports at `base`.
CM_PARTIAL_RESOURCE_DESCRIPTOR PortDescriptor(ULONG base, ULONG length = 2);
// A latched interrupt at the given level and vector.
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptDescriptor(ULONG level, ULONG vector);
// A read-write memory window.
CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryDescriptor(ULONG start, ULONG length);
// A device-private descriptor carrying three words.
CM_PARTIAL_RESOURCE_DESCRIPTOR DevicePrivateDescriptor(ULONG data0, ULONG data1, ULONG data2);

// What a start request carries: the descriptors in order. The default is the reader's port
// window of two ports at 0x300. An empty list sends a resource list with no descriptors.
struct SlotResources {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors{PortDescriptor(0x300)};
};

constexpr int kSlotCount = 4;

// Puts a card of `driver`'s kind into slot `slot` (0..kSlotCount-1): the bus reports a new
// physical device object, the driver's add-device routine runs, then IRP_MN_START_DEVICE with
// the raw and translated lists. A failed start is followed by IRP_MN_REMOVE_DEVICE, as the
// system does. Returns the add-device or start status.
NTSTATUS PopulateSlot(int slot, PDRIVER_OBJECT driver, const SlotResources &resources = {});

// The slot's physical device object (NULL when the slot is empty).
PDEVICE_OBJECT SlotPhysicalDevice(int slot);
// The top of the slot's device stack (NULL when the slot is empty).
PDEVICE_OBJECT SlotTopDevice(int slot);

// Sends one PnP request with the given minor code to the top of the slot's stack and returns
// its final status. For IRP_MN_START_DEVICE `resources` is used.
NTSTATUS SendPnp(int slot, UCHAR minor, const SlotResources &resources = {});

// Sends IRP_MJ_SYSTEM_CONTROL (a WMI query, minor 0) to the top of the slot's stack and returns
// its final status; the bus leaves the request's status (STATUS_NOT_SUPPORTED) as it is.
NTSTATUS SendSystemControl(int slot);

// Orderly removal: query-remove, then remove (or cancel-remove when the query fails, whose
// status is returned). The slot is empty afterwards on success.
NTSTATUS RemoveSlot(int slot);

// Stop for rebalance: query-stop then stop (or cancel-stop when the query fails); then start
// again with `resources`. Returns the first failure or the start's status.
NTSTATUS RebalanceSlot(int slot, const SlotResources &resources = {});

// The card is pulled: surprise removal now, the remove request once no handle is open.
NTSTATUS SurpriseRemoveSlot(int slot);

// What the bus driver at the bottom answers for requests passed to it: for PnP and power
// requests of the given minor code (nullopt: every one), the status it completes them with.
// The bus completes PnP minor codes it does not handle with the status already in the request.
void SetBusStatus(int slot, UCHAR major, std::optional<UCHAR> minor, NTSTATUS status);
// Makes the bus complete requests later from another thread at DISPATCH_LEVEL, as a DPC would
// (returning STATUS_PENDING), or inline.
void SetBusCompletesAsynchronously(int slot, bool async);
// Connects the card in the slot to the bus's power switch: the bus calls `hook` with false when
// it cuts the card's power (device set-power D3, system set-power shutdown) and with true when it
// restores it (device set-power D0), once per change. A slot's card is powered when it arrives.
// ResetSystem or an empty function disconnects it.
void SetSlotPowerHook(int slot, std::function<void(bool powered)> hook);
// Whether the bus has the slot's card powered now.
bool SlotPowered(int slot);
// Every request the bus received, as (major, minor) pairs, oldest first.
std::vector<std::pair<UCHAR, UCHAR>> BusRequests(int slot);

// Writes (or with nullopt removes) a string value in the slot's hardware key.
void SetHardwareKeyString(int slot, std::u16string_view name, std::optional<std::u16string> value);
// Writes a REG_DWORD value in the slot's hardware key.
void SetHardwareKeyDword(int slot, std::u16string_view name, ULONG value);

// ---- power --------------------------------------------------------------------------------

// Sends the system's sleep (or shutdown) sequence to every populated slot: query-power for the
// state, then set-power when every query succeeded. Returns the first failing query's status.
NTSTATUS SystemSleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
// Sends set-power PowerSystemWorking to every populated slot.
NTSTATUS SystemWake();
// Last device power state the device reported through PoSetPowerState (PowerDeviceD0 at start).
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT device);
// One device power request issued through PoRequestPowerIrp, with its final status.
struct PowerRequestRecord {
  PDEVICE_OBJECT device;
  UCHAR minor;
  POWER_STATE state;
  NTSTATUS finalStatus;
};
// Device power requests issued through PoRequestPowerIrp and completed so far, oldest first.
std::vector<PowerRequestRecord> RequestedPowerIrps();

// ---- device interfaces --------------------------------------------------------------------

// Symbolic names of the enabled interfaces of a class, in registration order.
std::vector<std::u16string> EnabledInterfaces(const GUID &interfaceClass);

// ---- user-side I/O -----------------------------------------------------------------------

class UserHandle;

// Opens the device behind a symbolic name (interface name or link): IRP_MJ_CREATE to the top of
// its stack. On success *handle is set.
NTSTATUS OpenDevice(std::u16string_view symbolicName, std::shared_ptr<UserHandle> *handle);

// Sends IRP_MJ_CLEANUP, then IRP_MJ_CLOSE once no request of the handle is outstanding.
NTSTATUS CloseDevice(const std::shared_ptr<UserHandle> &handle);

// Synchronous buffered device I/O control. *returned receives the bytes copied out.
NTSTATUS DeviceIoControl(const std::shared_ptr<UserHandle> &handle, ULONG code, const void *input, ULONG inputLength,
                         void *output, ULONG outputLength, ULONG *returned);

// One asynchronous device I/O control request with its own output buffer.
class AsyncIoControl {
 public:
  virtual ~AsyncIoControl() = default;
  // True once the request has completed.
  virtual bool Done() const = 0;
  // Waits (really, not on the emulated clock) for completion; returns the final status.
  virtual NTSTATUS Wait() = 0;
  // As Wait, giving up after `ms` real milliseconds; nullopt when still outstanding.
  virtual std::optional<NTSTATUS> WaitFor(uint32_t ms) = 0;
  // Asks for cancellation (IoCancelIrp); true when a cancel routine was called.
  virtual bool Cancel() = 0;
  // Output bytes copied back at completion.
  virtual std::vector<UCHAR> Output() const = 0;
};
// Starts a buffered device I/O control request; NULL when the handle was closed.
std::unique_ptr<AsyncIoControl> StartDeviceIoControl(const std::shared_ptr<UserHandle> &handle, ULONG code,
                                                     const void *input, ULONG inputLength, ULONG outputLength);

// ---- helpers ------------------------------------------------------------------------------

// The characters of a counted UTF-16 string (empty for NULL or a NULL buffer).
std::u16string ToU16(PCUNICODE_STRING s);

// ---- the system's own threads and records -------------------------------------------------

// What StopSystemThreads found.
enum class SystemStop {
  kStopped,              // none of the system's threads runs now (also when none had started)
  kDriverLoaded,         // a driver other than the bus is loaded; nothing was stopped
  kRequestsOutstanding,  // a request is allocated and not freed; the tick thread still runs
  kOnSystemThread,       // called on a thread it would have to wait for; nothing was stopped
};

// Stops and joins every thread the system started: the system worker once its queue has run
// dry, the bus's completion threads, the I/O timer's tick thread (and the timer stops following
// the clock). Each starts again on its next use. Refuses while a driver other than the bus is
// loaded (stopping nothing) or a request is still allocated once the worker and the bus threads
// have finished theirs (leaving the tick thread running), so that a host may call it after its
// last driver went and then unload the code.
SystemStop StopSystemThreads();
// Threads the system runs now (tick thread, worker, bus completions not yet joined).
size_t SystemThreadCount();

// Frees everything the system keeps between uses (the bus driver, its tables, the event log,
// findings, the clock's state), for a host about to unload the code; the next use starts from a
// fresh system on the real clock with the default settings. Only when StopSystemThreads succeeds
// and no VerifierCapture is alive; returns false, freeing nothing, otherwise.
bool FreeSystemRecords();

// ---- reset --------------------------------------------------------------------------------

// Forgets the event log, the pool failure plan and which driver owns outstanding pool, the power
// records, bus settings and hardware keys, restores the default settings (WDM 1.10, code page
// 932), and joins the bus's completion threads. Meant between tests, with the slots empty and the
// drivers unloaded.
void ResetSystem();

}  // namespace kernel
