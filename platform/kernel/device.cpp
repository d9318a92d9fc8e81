// Device objects and device stacks. A deleted device object stays readable until the last
// request or handle that refers to it lets it go.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel_internal.h"

namespace kernel {
namespace {

// Guards the AttachedDevice and attachedTo links of every device stack and each driver's
// NextDevice list. It is created on first use, so it is ready whenever the first device is made.
std::mutex &StackLock() {
  static std::mutex lock;
  return lock;
}

constexpr ULONG kDeviceTag = PoolTag("Devi");

}  // namespace

void NameDevice(PUNICODE_STRING name, PDEVICE_OBJECT device);
void UnnameDevice(PDEVICE_OBJECT device);

// IofCallDriver takes one of these for each location a request passes through. Each reference must
// be matched by a DereferenceDevice.
void ReferenceDevice(PDEVICE_OBJECT device) { Ext(device)->references.fetch_add(1); }

void DereferenceDevice(PDEVICE_OBJECT device) {
  _DEVOBJ_EXTENSION *ext = Ext(device);
  // fetch_sub returns the count as it was before. Only the call that takes it from 1 to 0 frees
  // anything. For example, with two references, the first call sees 2 and returns, and the second
  // sees 1 and frees.
  if (ext->references.fetch_sub(1) != 1) return;
  // The extension goes first because Ext() reads it from the device memory freed next. The memory
  // is freed under the same null context it was allocated in, in IoCreateDevice.
  delete ext;
  ScopedContext system(nullptr, nullptr);
  ExFreePool(device);
}

}  // namespace kernel

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject) {
  *DeviceObject = nullptr;
  // Rounds the object size up to a multiple of 16, so the driver's extension starts 16-byte
  // aligned. For example, a size of 200 gives (200 + 15) & ~15 = 208.
  const size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
  void *memory;
  {
    kernel::ScopedContext system(nullptr, nullptr);  // the object belongs to the I/O manager
    memory = ExAllocatePoolWithTag(NonPagedPool, head + DeviceExtensionSize, kernel::kDeviceTag);
  }
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The pool does not zero its memory, so the whole block is cleared here. This makes every field
  // not set below, and the extension, start at zero.
  std::memset(memory, 0, head + DeviceExtensionSize);
  auto *device = static_cast<PDEVICE_OBJECT>(memory);
  // LoadDriver gives driver objects Type 4, and IoWriteErrorLogEntry tells the two apart by that
  // field.
  device->Type = 3;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->ReferenceCount = 0;
  device->DriverObject = DriverObject;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = DeviceCharacteristics;
  device->DeviceExtension = DeviceExtensionSize ? static_cast<char *>(memory) + head : nullptr;
  device->DeviceType = DeviceType;
  // A device alone in its stack needs one location. IoAttachDeviceToDeviceStack raises this to one
  // more than the device it lands on.
  device->StackSize = 1;
  device->DeviceObjectExtension = new _DEVOBJ_EXTENSION;
  {
    std::lock_guard<std::mutex> guard(kernel::StackLock());
    // Pushes the device onto the head of the driver's list. IoDeleteDevice unlinks it from there,
    // and UnloadDriver counts what is left.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
  }
  if (DeviceName != nullptr && DeviceName->Buffer != nullptr) kernel::NameDevice(DeviceName, device);
  // Inside an add-device routine, what is allocated from here on belongs to the new device.
  kernel::CallContext &context = kernel::CurrentContext();
  // Only a context that has no device yet takes the new one. If a routine creates several devices,
  // later allocations stay with the first.
  if (context.driver == DriverObject && context.device == nullptr) context.device = device;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  _DEVOBJ_EXTENSION *ext = kernel::Ext(DeviceObject);
  // exchange returns the earlier flag. A second delete is reported and returns before anything is
  // released again, including the reference dropped at the end.
  if (ext->deleted.exchange(true)) {
    kernel::Violate("DEVICE_DELETED_TWICE", "IoDeleteDevice of a device that was already deleted");
    return;
  }
  // These checks report but do not stop the deletion.
  if (const size_t held = kernel::HeldIrpCount(DeviceObject); held > 0) {
    kernel::Violate("IRPS_LEAKED_AT_DEVICE_DELETE",
                    std::to_string(held) + " request(s) still held by the device being deleted");
  }
  if (DeviceObject->AttachedDevice != nullptr) {
    kernel::Violate("DEVICE_DELETED_WHILE_ATTACHED", "IoDeleteDevice while another device is attached on top");
  }
  if (ext->attachedTo != nullptr) {
    kernel::Violate("DEVICE_DELETED_WITHOUT_DETACH", "IoDeleteDevice of a device still attached to a lower device");
    // IoDetachDevice takes the lower device. It clears both that device's AttachedDevice and this
    // device's attachedTo. It takes StackLock itself, so it runs before the lock below is held.
    IoDetachDevice(ext->attachedTo);
  }
  kernel::CheckPoolAtDeviceDelete(DeviceObject);
  kernel::RemoveTimer(DeviceObject);
  kernel::UnnameDevice(DeviceObject);
  {
    std::lock_guard<std::mutex> guard(kernel::StackLock());
    // Walks pointers to the links, so the list head needs no special case. A device not found
    // leaves the list unchanged.
    PDEVICE_OBJECT *link = &DeviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != DeviceObject) link = &(*link)->NextDevice;
    if (*link == DeviceObject) *link = DeviceObject->NextDevice;
  }
  kernel::CallContext &context = kernel::CurrentContext();
  // Later allocations in this context stop going to the deleted device.
  if (context.device == DeviceObject) context.device = nullptr;
  // The memory survives as long as other references, such as those held by requests in flight,
  // remain.
  kernel::DereferenceDevice(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> guard(kernel::StackLock());
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  // A deleted top refuses the attach: SourceDevice is left unchanged and null is returned. For
  // example, with B attached on A, attaching C to A finds top B, and C gets B's StackSize + 1.
  if (kernel::Ext(top)->deleted.load()) return nullptr;
  top->AttachedDevice = SourceDevice;
  kernel::Ext(SourceDevice)->attachedTo = top;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

// TargetDevice is the lower device. Whatever sits directly on top of it is cut loose.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> guard(kernel::StackLock());
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (above == nullptr) {
    kernel::Violate("DETACH_WITHOUT_ATTACHED_DEVICE", "IoDetachDevice of a device with nothing attached on top");
    return;
  }
  TargetDevice->AttachedDevice = nullptr;
  kernel::Ext(above)->attachedTo = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> guard(kernel::StackLock());
  while (DeviceObject->AttachedDevice != nullptr) DeviceObject = DeviceObject->AttachedDevice;
  return DeviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> guard(kernel::StackLock());
  while (DeviceObject->AttachedDevice != nullptr) DeviceObject = DeviceObject->AttachedDevice;
  // The reference is taken while the lock is held, so the device found cannot be deleted before it
  // is counted. The caller drops it with ObDereferenceObject.
  kernel::ReferenceDevice(DeviceObject);
  return DeviceObject;
}

// Every object is counted as a device object here.
VOID ObReferenceObject(PVOID Object) { kernel::ReferenceDevice(static_cast<PDEVICE_OBJECT>(Object)); }

VOID ObDereferenceObject(PVOID Object) { kernel::DereferenceDevice(static_cast<PDEVICE_OBJECT>(Object)); }
