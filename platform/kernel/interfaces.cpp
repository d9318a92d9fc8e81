// Device interfaces, device names and symbolic links: the object names a user-side open resolves.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace kernel {
namespace {

struct Interface {
  std::u16string name;
  PDEVICE_OBJECT pdo;
  GUID guid;
  bool enabled = false;
};

struct Names {
  std::mutex lock;
  std::vector<Interface> interfaces;                 // registration order
  std::map<std::u16string, std::u16string> links;    // upper-cased link -> target
  std::map<std::u16string, PDEVICE_OBJECT> devices;  // upper-cased device name -> device
  unsigned nextInstance = 1;
};

Names &N() { return Record<Names>(); }

// Object names compare without regard to ASCII case.
std::u16string Key(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t &c : key) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return key;
}

std::u16string GuidText(const GUID &g) {
  char text[48];
  // Formats the GUID in lowercase hex with braces, 38 characters plus the terminator, which fits
  // in the 48-byte buffer.
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Widens each byte on its own, so the result matches the input only for ASCII text such as the
// decimal numbers built below.
std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The caller holds N().lock; this scans in registration order and compares upper-cased names, so a
// lookup costs one Key per registered interface.
Interface *FindInterface(std::u16string_view name) {
  const std::u16string key = Key(name);
  for (Interface &i : N().interfaces) {
    if (Key(i.name) == key) return &i;
  }
  return nullptr;
}

}  // namespace

void NameDevice(PUNICODE_STRING name, PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(N().lock);
  // A second device given the same name, in any case, replaces the first.
  N().devices[Key(ToU16(name))] = device;
}

void UnnameDevice(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(N().lock);
  // Drops every name that maps to the device, whichever case it was given in.
  std::erase_if(N().devices, [device](const auto &entry) { return entry.second == device; });
}

// Each hop tries an interface first, then a device name, then a link, so a link cannot shadow a
// device or interface of the same name. The lock is dropped before the reference is taken, and the
// caller receives the top of the stack, which it must give back.
PDEVICE_OBJECT ResolveSymbolicName(std::u16string_view name) {
  std::unique_lock<std::mutex> guard(N().lock);
  std::u16string current(name);
  // With links A to B and B to a device, B resolves on the second hop; a chain needing more than
  // eight hops counts as a loop.
  for (int hop = 0; hop < 8; ++hop) {
    if (Interface *i = FindInterface(current)) {
      // A disabled interface ends the lookup here; its name is not also tried as a device or link.
      if (!i->enabled) return nullptr;
      PDEVICE_OBJECT pdo = i->pdo;
      guard.unlock();
      return IoGetAttachedDeviceReference(pdo);
    }
    if (auto d = N().devices.find(Key(current)); d != N().devices.end()) {
      PDEVICE_OBJECT device = d->second;
      guard.unlock();
      return IoGetAttachedDeviceReference(device);
    }
    auto link = N().links.find(Key(current));
    if (link == N().links.end()) return nullptr;
    current = link->second;
  }
  return nullptr;  // a loop of links
}

void ForgetInterfacesOf(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(N().lock);
  // Links whose target was one of these names now resolve to nothing.
  std::erase_if(N().interfaces, [pdo](const Interface &i) { return i.pdo == pdo; });
}

// nextInstance is kept, so names built after a reset still differ from the earlier ones.
void ResetInterfaces() {
  std::lock_guard<std::mutex> guard(N().lock);
  N().interfaces.clear();
  N().links.clear();
  N().devices.clear();
}

std::vector<std::u16string> EnabledInterfaces(const GUID &interfaceClass) {
  std::lock_guard<std::mutex> guard(N().lock);
  std::vector<std::u16string> names;
  for (const Interface &i : N().interfaces) {
    if (i.enabled && IsEqualGUID(i.guid, interfaceClass)) names.push_back(i.name);
  }
  return names;
}

}  // namespace kernel

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  using namespace kernel;
  if (PhysicalDeviceObject == nullptr || Ext(PhysicalDeviceObject)->slot < 0) {
    return STATUS_INVALID_DEVICE_REQUEST;  // only devices reported by a bus have interfaces
  }
  std::u16string name;
  {
    std::lock_guard<std::mutex> guard(N().lock);
    const std::u16string reference = ReferenceString ? ToU16(ReferenceString) : std::u16string();
    for (const Interface &i : N().interfaces) {
      // Without a reference string, a name matches only if it has no backslash after its leading
      // four-character prefix; with one, it must end in a backslash and that string.
      const bool sameRef =
          reference.empty() ? i.name.find(u'\\', 4) == std::u16string::npos : i.name.ends_with(u"\\" + reference);
      // A match keeps the name already issued, so registering the same device and class again
      // returns it and consumes no instance number.
      if (i.pdo == PhysicalDeviceObject && IsEqualGUID(i.guid, *InterfaceClassGuid) && sameRef) name = i.name;
    }
    if (name.empty()) {
      name = u"\\??\\PCMCIA#SLOT" + Ascii(std::to_string(Ext(PhysicalDeviceObject)->slot)) + u"#" +
             Ascii(std::to_string(N().nextInstance++)) + u"#" + GuidText(*InterfaceClassGuid);
      if (!reference.empty()) name += u"\\" + reference;
      N().interfaces.push_back(Interface{name, PhysicalDeviceObject, *InterfaceClassGuid});
    }
  }
  // The copy is made outside the lock; if it fails, the interface stays registered.
  return AllocateUnicodeString(SymbolicLinkName, name);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  using namespace kernel;
  std::lock_guard<std::mutex> guard(N().lock);
  Interface *i = FindInterface(ToU16(SymbolicLinkName));
  if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (Enable) {
    if (i->enabled) return STATUS_OBJECT_NAME_EXISTS;
    i->enabled = true;
  } else {
    if (!i->enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    i->enabled = false;
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR *SymbolicLinkList) {
  UNREFERENCED_PARAMETER(Flags);
  std::u16string list;
  {
    std::lock_guard<std::mutex> guard(kernel::N().lock);
    for (const auto &i : kernel::N().interfaces) {
      // With a null PhysicalDeviceObject, enabled interfaces of every device are listed.
      if (!i.enabled || !IsEqualGUID(i.guid, *InterfaceClassGuid)) continue;
      if (PhysicalDeviceObject != nullptr && i.pdo != PhysicalDeviceObject) continue;
      list += i.name;
      list.push_back(0);
    }
  }
  // The names "A" and "B" give "A\0B\0\0"; with none, the list is the single final zero.
  list.push_back(0);
  auto *buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), kernel::PoolTag("Ifce")));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::copy(list.begin(), list.end(), buffer);
  *SymbolicLinkList = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  using namespace kernel;
  std::lock_guard<std::mutex> guard(N().lock);
  const std::u16string key = Key(ToU16(SymbolicLinkName));
  // A link must have a name; its upper-cased form is what later lookups compare against.
  if (key.empty()) return STATUS_OBJECT_NAME_INVALID;
  // The target is stored as given, not upper-cased, and is only looked up when the link is
  // resolved, so it may name something not yet created.
  if (N().links.count(key) || N().devices.count(key) || FindInterface(key)) return STATUS_OBJECT_NAME_COLLISION;
  N().links[key] = ToU16(DeviceName);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  std::lock_guard<std::mutex> guard(kernel::N().lock);
  return kernel::N().links.erase(kernel::Key(kernel::ToU16(SymbolicLinkName))) ? STATUS_SUCCESS
                                                                               : STATUS_OBJECT_NAME_NOT_FOUND;
}
