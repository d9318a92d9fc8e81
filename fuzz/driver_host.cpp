#include "driver_host.h"

#include <optional>

#include "clock.h"
#include "device_extension.h"

namespace fuzzhost {

namespace {

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz host: %s\n", what);
  __builtin_trap();
}

}  // namespace

DriverHost::DriverHost() {
  kernel::UseVirtualClock(0);
  kernel::ResetSystem();
  // Faults make the driver wait out its time limits, polling the status register all the while;
  // a port access of 25 us (still far below every limit and the reader's byte timings that
  // matter) makes a 2 s wait 25 times cheaper in real time.
  kernel::ClockSetPortCostUs(25);
  reader_ = std::make_unique<sim::Reader>(sim::kDefaultPortBase);
  if (!reader_->Registered()) Fail("port window taken");
  sim::Reader *r = reader_.get();
  kernel::SetSlotPowerHook(0, [r](bool on) { on ? r->Replug() : r->Unplug(); });
  // The trace is not looked at; a small limit keeps a long run's memory flat.
  reader_->SetTraceLimit(64);
  driver_ = kernel::LoadDriver(DriverEntry, u"slotrw");
  if (driver_ == nullptr) Fail("driver did not load");
  kernel::SlotResources resources;
  resources.descriptors = {kernel::PortDescriptor(sim::kDefaultPortBase)};
  if (kernel::PopulateSlot(0, driver_, resources) != STATUS_SUCCESS) Fail("reader did not start");
  const auto names = kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER);
  if (names.empty() || kernel::OpenDevice(names[0], &handle_) != STATUS_SUCCESS) Fail("reader did not open");
  Reset(sim::CardKind::kT0);
  baseline_ = kernel::PoolOutstanding();
}

Reply DriverHost::Ioctl(ULONG code, const UCHAR *input, ULONG inputLength, ULONG outputLength) {
  Reply reply;
  std::unique_ptr<kernel::AsyncIoControl> request =
      kernel::StartDeviceIoControl(handle_, code, input, inputLength, outputLength);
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

void DriverHost::Poll() { kernel::ClockAdvanceUs(1100000); }

void DriverHost::Reset(sim::CardKind kind) {
  reader_->ClearFaults();
  reader_->SetTiming(sim::Timing{});
  if (!reader_->Slot().plugged) reader_->Replug();
  reader_->InsertCard(kind);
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
