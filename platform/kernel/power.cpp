// Power manager: passing power requests, recording reported states, and device power requests
// that a driver asks for (sent to the top of its stack, then its completion function runs).
#include <mutex>
#include <thread>

#include "irp_header.h"

namespace kernel {
namespace {

// Holds the requests finished through PoRequestPowerIrp, appended in the order their completions
// take the lock. RequestedPowerIrps reads them and ResetPower empties them.
struct PowerRecords {
  std::mutex lock;
  std::vector<PowerRequestRecord> requested;
};

// Made on first use, then shared by every routine in this file.
PowerRecords &Records() { return Record<PowerRecords>(); }

}  // namespace

// Reads the device power state that PoSetPowerState last stored for this device.
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT device) { return Ext(device)->powerState.load(); }

// Returns a copy taken under the lock, so the caller can read it while completions keep appending.
std::vector<PowerRequestRecord> RequestedPowerIrps() {
  std::lock_guard<std::mutex> guard(Records().lock);
  return Records().requested;
}

void ResetPower() {
  std::lock_guard<std::mutex> guard(Records().lock);
  Records().requested.clear();
}

}  // namespace kernel

// Checks the next stack location, the one the caller filled in for the driver it is calling,
// because the caller has not advanced to it yet.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
    kernel::Violate("POCALLDRIVER_NOT_POWER", "PoCallDriver with a request that is not IRP_MJ_POWER");
  }
  return IofCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp) {
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
    kernel::Violate("POSTARTNEXT_NOT_POWER", "PoStartNextPowerIrp with a request that is not IRP_MJ_POWER");
  }
  kernel::IrpHeader *header = kernel::LiveHeader(Irp, "PoStartNextPowerIrp");
  if (header == nullptr) return;
  // Calls are counted per request for the device in the current context; that device's second call
  // is flagged, and later calls are counted but not flagged again.
  PDEVICE_OBJECT device = kernel::CurrentContext().device;
  bool twice = false;
  {
    // refsLock guards powerStarts; the violation is raised only after the lock is released.
    std::lock_guard<std::mutex> guard(header->refsLock);
    bool found = false;
    for (auto &s : header->powerStarts) {
      if (s.first != device) continue;
      found = true;
      twice = ++s.second == 2;
    }
    if (!found) header->powerStarts.emplace_back(device, 1);
  }
  if (twice) {
    kernel::Violate("POWER_IRP_STARTED_TWICE", "PoStartNextPowerIrp called twice by one device for one power request");
  }
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE previous{};
  if (Type == DevicePowerState) {
    previous.DeviceState = kernel::Ext(DeviceObject)->powerState.exchange(State.DeviceState);
  } else {
    // Only device power states are stored. For a system state nothing is kept, and the previous
    // state is reported as PowerSystemWorking.
    previous.SystemState = PowerSystemWorking;
  }
  return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp) {
  // Any other minor function fails before anything is allocated or referenced.
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
  {
    // Building the request costs pool, so a failure plan reaches this routine as well.
    void *probe = ExAllocatePoolWithTag(NonPagedPool, 1, kernel::PoolTag("PoIr"));
    if (probe == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ExFreePool(probe);
  }
  // Takes a reference on the top of the stack. The completion below releases it, or it is released
  // at once if no request can be allocated.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  // On completion, the result is recorded and the driver's function runs in that driver's context
  // with a copy of the final status. Then the request is freed and the reference is dropped.
  PIRP irp = kernel::AllocateSystemIrp(top->StackSize, [=](PIRP done) {
    {
      std::lock_guard<std::mutex> guard(kernel::Records().lock);
      kernel::Records().requested.push_back({DeviceObject, MinorFunction, PowerState, done->IoStatus.Status});
    }
    if (CompletionFunction != nullptr) {
      IO_STATUS_BLOCK status = done->IoStatus;
      kernel::ScopedContext scope(DeviceObject->DriverObject, DeviceObject);
      CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
    }
    IoFreeIrp(done);
    ObDereferenceObject(top);
  });
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Preset, so a request that no driver in the stack handles completes as not supported.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // Only this first location is filled; PoCallDriver sees it as the next stack location and checks
  // its major function.
  PIO_STACK_LOCATION stack = kernel::FirstStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = MinorFunction;
  stack->Parameters.Power.Type = DevicePowerState;
  stack->Parameters.Power.State = PowerState;
  stack->Parameters.Power.ShutdownType = PowerActionNone;
  // The request is handed back before it is sent.
  if (Irp != nullptr) *Irp = irp;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    // Power requests reach pageable drivers at PASSIVE_LEVEL: send it from the worker.
    kernel::QueueWork([top, irp] { PoCallDriver(top, irp); });
  } else {
    PoCallDriver(top, irp);
  }
  // Pending once sent, whichever path sends it; the outcome reaches the caller only through
  // CompletionFunction.
  return STATUS_PENDING;
}
