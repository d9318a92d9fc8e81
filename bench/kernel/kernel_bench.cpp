// The driver's polling loop on the virtual clock: a status register read and a 1 us timed wait
// per iteration, with a started device I/O timer observing the clock; plus the request path.
#include <benchmark/benchmark.h>

#include "clock.h"
#include "kernel_control.h"
#include "wdm.h"

namespace {

// Port device whose reads all return 0x00 and whose writes are dropped, so the status read in the
// loop costs only the port dispatch.
class Register : public kernel::PortDevice {
 public:
  UCHAR ReadPort(ULONG) override { return 0x00; }
  void WritePort(ULONG, UCHAR) override {}
};

// Does nothing; the timer only has to be started on the device while the loop runs.
VOID Tick(PDEVICE_OBJECT, PVOID) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Completes each internal device control request at once with success, so the round trip below
  // measures dispatch and completion alone.
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  return STATUS_SUCCESS;
}

void BM_PollIteration(benchmark::State &state) {
  // Clock set to virtual at 0 before any timed wait, so the loop's waits run on it.
  kernel::UseVirtualClock(0);
  Register reg;
  // Two ports from 0x300, so the read of 0x301 below falls on this device.
  kernel::RegisterPortDevice(0x300, 2, &reg);
  PDRIVER_OBJECT driver = kernel::LoadDriver(Entry, u"bench");
  PDEVICE_OBJECT device;
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  IoInitializeTimer(device, Tick, nullptr);
  IoStartTimer(device);
  KEVENT delay;
  // Never set, so each wait below ends by its timeout.
  KeInitializeEvent(&delay, SynchronizationEvent, FALSE);
  LARGE_INTEGER oneUs;
  // Negative means relative, in 100 ns units: -10 is 1 us.
  oneUs.QuadPart = -10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x301)));
    benchmark::DoNotOptimize(KeWaitForSingleObject(&delay, Executive, KernelMode, FALSE, &oneUs));
  }
  // Teardown reverses setup; the port device goes last because reg lives on this stack frame.
  IoStopTimer(device);
  IoDeleteDevice(device);
  kernel::UnloadDriver(driver);
  kernel::UnregisterPortDevice(&reg);
}
BENCHMARK(BM_PollIteration);

void BM_SpinLockPair(benchmark::State &state) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL old = KfAcquireSpinLock(&lock);
    KfReleaseSpinLock(&lock, old);
  }
}
BENCHMARK(BM_SpinLockPair);

void BM_RequestRoundTrip(benchmark::State &state) {
  PDRIVER_OBJECT driver = kernel::LoadDriver(Entry, u"bench");
  PDEVICE_OBJECT device;
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  for (auto _ : state) {
    // Stack size comes from the device so that a next stack location exists to carry the major
    // function.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    benchmark::DoNotOptimize(IoCallDriver(device, irp));
    IoFreeIrp(irp);
  }
  IoDeleteDevice(device);
  kernel::UnloadDriver(driver);
}
BENCHMARK(BM_RequestRoundTrip);

}  // namespace

BENCHMARK_MAIN();
