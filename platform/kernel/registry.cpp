// The registry: one hardware key per PC Card slot, key handles, and query tables.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace kernel {
namespace {

// type is one of the REG_* kinds; data holds the raw bytes handed to queries.
struct Value {
  ULONG type;
  std::vector<UCHAR> data;  // REG_SZ: UTF-16 with its terminating zero
};

// Lives in Registry::handles from IoOpenDeviceRegistryKey until ZwClose, and owner is the driver
// that opened it.
struct KeyHandle {
  int slot;
  PDRIVER_OBJECT owner;
};

// lock guards both maps. hardwareKeys maps a slot to its values, keyed by the name as Key makes
// it. handles holds every open handle and is the only test of whether a handle is valid.
struct Registry {
  std::mutex lock;
  std::map<int, std::map<std::u16string, Value>> hardwareKeys;
  std::set<KeyHandle *> handles;
};

Registry &R() { return Record<Registry>(); }

// Uppercases ASCII letters only, so "Port" and "PORT" name one value while other characters must
// match exactly.
std::u16string Key(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t &c : key) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return key;
}

// Stores one value into a direct query's EntryContext.
NTSTATUS StoreDirect(ULONG type, const UCHAR *data, ULONG length, PVOID entryContext) {
  // Trailing zeros are dropped, so a stored L"ab\0" becomes two characters. A caller's buffer then
  // needs the text plus a terminator: two characters need 6 bytes of MaximumLength.
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    auto *target = static_cast<PUNICODE_STRING>(entryContext);
    size_t chars = length / sizeof(WCHAR);
    std::u16string text(chars, 0);
    std::memcpy(text.data(), data, chars * sizeof(WCHAR));
    while (!text.empty() && text.back() == 0) text.pop_back();
    // A null Buffer gets a pool buffer sized to the text.
    if (target->Buffer == nullptr) return AllocateUnicodeString(target, text);
    const size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(target->Buffer, text.data(), bytes);
    target->Buffer[text.size()] = 0;
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  if (type == REG_DWORD) {
    // Fewer than 4 bytes fails; longer data copies only its first ULONG.
    if (length < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    std::memcpy(entryContext, data, sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  // Other kinds: a ULONG size (negative: room in bytes) precedes the caller's buffer, as the
  // real routine does for binary data.
  auto *room = static_cast<LONG *>(entryContext);
  // Copies only when the leading LONG is negative and its magnitude covers length: -8 takes up to
  // 8 bytes. A non-negative LONG writes nothing and still succeeds.
  if (*room < 0 && static_cast<ULONG>(-*room) < length) return STATUS_BUFFER_TOO_SMALL;
  if (*room < 0) std::memcpy(room + 1, data, length);
  return STATUS_SUCCESS;
}

}  // namespace

void SetHardwareKeyString(int slot, std::u16string_view name, std::optional<std::u16string> value) {
  std::lock_guard<std::mutex> guard(R().lock);
  auto &key = R().hardwareKeys[slot];
  // An empty optional removes the value instead of storing one.
  if (!value) {
    key.erase(Key(name));
    return;
  }
  Value v{REG_SZ, {}};
  // Zero-filled with room for one extra character, so the stored data always ends in a terminator:
  // "ab" is 6 bytes.
  v.data.resize((value->size() + 1) * sizeof(WCHAR), 0);
  std::memcpy(v.data.data(), value->data(), value->size() * sizeof(WCHAR));
  key[Key(name)] = std::move(v);
}

void SetHardwareKeyDword(int slot, std::u16string_view name, ULONG value) {
  std::lock_guard<std::mutex> guard(R().lock);
  Value v{REG_DWORD, std::vector<UCHAR>(sizeof(ULONG))};
  std::memcpy(v.data.data(), &value, sizeof value);
  R().hardwareKeys[slot][Key(name)] = std::move(v);
}

// Counts the open handles this driver opened and has not closed.
size_t OpenKeyCount(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(R().lock);
  size_t n = 0;
  for (KeyHandle *h : R().handles) n += h->owner == driver;
  return n;
}

// Clears stored values only; open handles stay valid.
void ResetRegistry() {
  std::lock_guard<std::mutex> guard(R().lock);
  R().hardwareKeys.clear();
}

}  // namespace kernel

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
  UNREFERENCED_PARAMETER(DesiredAccess);
  PAGED_CODE();
  *DevInstRegKey = nullptr;
  // Fails here when the device has no slot, or a negative slot.
  if (DeviceObject == nullptr || kernel::Ext(DeviceObject)->slot < 0) return STATUS_INVALID_DEVICE_REQUEST;
  // Only the device hardware key is supported; any other key type fails.
  if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_PARAMETER;
  // The key handle costs pool like any object, so a failure plan reaches it too.
  void *probe = ExAllocatePoolWithTag(PagedPool, 1, kernel::PoolTag("RKey"));
  if (probe == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ExFreePool(probe);
  // The owner is the driver in the current context, which OpenKeyCount later matches.
  auto *handle = new kernel::KeyHandle{kernel::Ext(DeviceObject)->slot, kernel::CurrentContext().driver};
  std::lock_guard<std::mutex> guard(kernel::R().lock);
  kernel::R().handles.insert(handle);
  *DevInstRegKey = handle;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  auto *handle = static_cast<kernel::KeyHandle *>(Handle);
  {
    std::lock_guard<std::mutex> guard(kernel::R().lock);
    // A handle that is unknown or already closed fails here.
    if (kernel::R().handles.erase(handle) == 0) return STATUS_INVALID_HANDLE;
  }
  delete handle;
  return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
  UNREFERENCED_PARAMETER(Environment);
  PAGED_CODE();
  // The optional bit is ignored, and only handle-relative queries are supported.
  if ((RelativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_HANDLE) return STATUS_NOT_IMPLEMENTED;
  auto *handle = reinterpret_cast<kernel::KeyHandle *>(const_cast<PWSTR>(Path));
  std::map<std::u16string, kernel::Value> values;
  {
    std::lock_guard<std::mutex> guard(kernel::R().lock);
    if (kernel::R().handles.count(handle) == 0) return STATUS_INVALID_HANDLE;
    // The values are copied under the lock, so query routines run without holding it. A slot with
    // no values gets an empty map created here.
    values = kernel::R().hardwareKeys[handle->slot];
  }
  // The table ends at the first entry whose routine and name are both null.
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
       ++entry) {
    // An entry that names no value is rejected.
    if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
    const kernel::Value *found = nullptr;
    if (auto it = values.find(kernel::Key(entry->Name)); it != values.end()) found = &it->second;
    ULONG type;
    const UCHAR *data;
    ULONG length;
    std::vector<UCHAR> defaultCopy;
    if (found != nullptr) {
      type = found->type;
      data = found->data.data();
      length = static_cast<ULONG>(found->data.size());
    } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (entry->DefaultType == REG_NONE || entry->DefaultData == nullptr) {
      // A missing value with no usable default is skipped, and no callback runs for it.
      continue;  // nothing to report for this entry
    } else {
      type = entry->DefaultType;
      length = entry->DefaultLength;
      // A string default with length 0 is measured, terminator included: L"ab" gives 6.
      if (length == 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        const auto *text = static_cast<PCWSTR>(entry->DefaultData);
        size_t n = 0;
        while (text[n] != 0) ++n;
        length = static_cast<ULONG>((n + 1) * sizeof(WCHAR));
      }
      data = static_cast<const UCHAR *>(entry->DefaultData);
    }
    NTSTATUS status;
    if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
      status = kernel::StoreDirect(type, data, length, entry->EntryContext);
    } else {
      // The routine gets a copy, so anything it writes never reaches the stored value or the
      // default.
      defaultCopy.assign(data, data + length);
      status = entry->QueryRoutine(entry->Name, type, defaultCopy.data(), length, Context, entry->EntryContext);
    }
    // The first failing entry ends the query with its status.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
