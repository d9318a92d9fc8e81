#include "driver_host.h"

#include <optional>

#include "clock.h"
#include "device_extension.h"
#include "stack_rig.h"

namespace fuzzhost {

namespace {

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz host: %s\n", what);
  __builtin_trap();
}

}  // namespace

DriverHost::DriverHost() {
  rigtest::StackOptions options;
  options.entry = DriverEntry;
  options.name = u"slotrw";
  // Faults make the driver wait out its time limits, polling the status register all the while;
  // a port access of 25 us (still far below every limit and the reader's byte timings that
  // matter) makes a 2 s wait 25 times cheaper in real time.
  options.portCostUs = 25;
  // The trace is not looked at; a small limit keeps a long run's memory flat.
  options.traceLimit = 64;
  if (const char *failed = stack_.Start(options)) Fail(failed);
  Reset(sim::CardKind::kT0);
  baseline_ = kernel::PoolOutstanding();
}

Reply DriverHost::Ioctl(ULONG code, const UCHAR *input, ULONG inputLength, ULONG outputLength) {
  Reply reply;
  std::unique_ptr<kernel::AsyncIoControl> request =
      kernel::StartDeviceIoControl(stack_.handle(), code, input, inputLength, outputLength);
  if (!request) Fail("the handle refused a request");
  // Dispatch ran on this thread; what is still outstanding now is held by the library.
  if (!request->Done()) request->Cancel();
  std::optional<NTSTATUS> status = request->WaitFor(30000);
  if (!status) Fail("a request neither ended nor could be cancelled");
  reply.status = *status;
  reply.output = request->Output();
  if (reply.output.size() > outputLength) Fail("more output than the buffer holds");
  return reply;
}

void DriverHost::Poll() { rigtest::PollOnce(); }

void DriverHost::Reset(sim::CardKind kind) {
  stack_.reader().ClearFaults();
  stack_.reader().SetTiming(sim::Timing{});
  if (!stack_.reader().Slot().plugged) stack_.reader().Replug();
  stack_.reader().InsertCard(kind);
  Poll();
  Poll();
}

void DriverHost::CheckNothingLeaked() {
  const PDEVICE_EXTENSION x = static_cast<PDEVICE_EXTENSION>(kernel::SlotTopDevice(0)->DeviceExtension);
  KIRQL irql = KfAcquireSpinLock(&x->SpinLock);
  const LONG inFlight = x->IoCount;
  KfReleaseSpinLock(&x->SpinLock, irql);
  if (inFlight != 0) Fail("a device-control request stayed counted in IoCount");
  if (x->SmartcardExtension.OsData->NotificationIrp != nullptr) Fail("a card-tracking request stayed held");
  const kernel::PoolUsage now = kernel::PoolOutstanding();
  if (now.blocks != baseline_.blocks || now.bytes != baseline_.bytes) Fail("pool grew over one input");
}

DriverHost &Host() {
  static DriverHost host;
  return host;
}

}  // namespace fuzzhost
