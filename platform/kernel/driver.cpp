// Driver objects: loading runs the entry routine; unloading checks what the driver left behind.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace {

// Installed for every major function a driver leaves unset. It completes the request itself, so
// the caller must not complete it again.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

struct DriverRecord {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string name;
};

// Driver objects whose devices were left behind at unload keep pointing at them: kept until the
// system's records are freed.
struct Kept {
  std::mutex lock;
  std::vector<DriverRecord *> records;
  // Deletes every record kept by UnloadDriver when the system's records are freed.
  ~Kept() {
    for (DriverRecord *r : records) delete r;
  }
};

// Counts drivers whose entry routine succeeded and that have not been unloaded since.
std::atomic<size_t> loaded{0};

}  // namespace

namespace kernel {

size_t LoadedDriverCount() { return loaded.load(); }

PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, NTSTATUS *status) {
  auto *record = new DriverRecord;
  record->name = u"\\Driver\\" + std::u16string(name);
  PDRIVER_OBJECT driver = &record->object;
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &record->extension;
  record->extension.DriverObject = driver;
  driver->DriverName.Buffer = record->name.data();
  driver->DriverName.Length = static_cast<USHORT>(record->name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  driver->DriverSection = record;
  driver->DriverInit = entry;
  // The defaults are set before the entry routine runs, so the driver overrides only what it
  // handles.
  for (PDRIVER_DISPATCH &dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;

  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
  // Lengths are in bytes, two per UTF-16 unit, with no terminator counted. The string points into
  // the local path, so it is valid only during the entry call.
  UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  NTSTATUS result;
  {
    ScopedContext context(driver, nullptr);
    result = entry(driver, &registryPath);
  }
  CheckIrqlRestored(PASSIVE_LEVEL, "a driver entry routine");
  if (status != nullptr) *status = result;
  // A failed entry is still checked for pool leaks. The record is then deleted and loaded is not
  // counted. *status gets the result either way.
  if (!NT_SUCCESS(result)) {
    CheckPoolAtUnload(driver);
    delete record;
    return nullptr;
  }
  ++loaded;
  return driver;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
  if (driver->DriverUnload != nullptr) {
    ScopedContext context(driver, nullptr);
    driver->DriverUnload(driver);
  }
  CheckIrqlRestored(PASSIVE_LEVEL, "a driver unload routine");
  if (driver->DeviceObject != nullptr) {
    size_t count = 0;
    // Walks the NextDevice list that IoCreateDevice pushes onto and IoDeleteDevice unlinks from.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) ++count;
    Violate("DEVICES_LEFT_AT_DRIVER_UNLOAD", std::to_string(count) + " device object(s) still exist at unload");
  }
  CheckPoolAtUnload(driver);
  if (const size_t irps = DriverIrpCount(driver); irps > 0) {
    Violate("IRPS_LEAKED_AT_DRIVER_UNLOAD", std::to_string(irps) + " request(s) allocated by the driver not freed");
  }
  if (const size_t keys = OpenKeyCount(driver); keys > 0) {
    Violate("REGISTRY_KEYS_LEFT_OPEN", std::to_string(keys) + " registry key handle(s) not closed at unload");
  }
  // Devices that were left behind keep pointing at the driver object: keep it then.
  auto *record = static_cast<DriverRecord *>(driver->DriverSection);
  --loaded;
  // A device's DriverObject points into this record. The record is freed only when no device is
  // left, and otherwise stays in the kept list.
  if (driver->DeviceObject == nullptr) {
    delete record;
  } else {
    Kept &kept = Record<Kept>();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.records.push_back(record);
  }
}

}  // namespace kernel
