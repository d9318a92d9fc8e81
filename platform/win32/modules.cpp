// The module loader: DLL names map to host libraries, loaded with the dynamic loader.
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "settings_internal.h"
#include "windows.h"

namespace win32::detail {
namespace {

// One entry per loaded DLL name. references counts LoadLibraryA calls not yet matched by
// FreeLibrary.
struct Module {
  std::string dllName;  // normalised, e.g. "winscard.dll"
  void *library = nullptr;
  int references = 0;
};

struct Modules {
  std::mutex lock;
  std::map<uintptr_t, std::unique_ptr<Module>> byHandle;
  // Handles are numbers issued in steps of 0x10 and never reused, not the loader's library
  // pointers.
  uintptr_t nextHandle = 0x6D0010;
};

// Allocated once and never deleted, so it stays usable while static objects are being destroyed.
Modules &M() {
  static Modules *m = new Modules;
  return *m;
}

// The smart card library has A-suffixed names where the host library has plain ones.
const char *WinscardAlias(const char *name) {
  static const std::pair<const char *, const char *> kAliases[] = {
      {"SCardListReadersA", "SCardListReaders"},
      {"SCardListReaderGroupsA", "SCardListReaderGroups"},
      {"SCardGetStatusChangeA", "SCardGetStatusChange"},
      {"SCardConnectA", "SCardConnect"},
      {"SCardStatusA", "SCardStatus"},
  };
  for (const auto &[from, to] : kAliases)
    if (std::strcmp(name, from) == 0) return to;
  return name;
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

// The name is normalised and mapped first, so a DLL without a mapping fails before any dlopen.
// Loading the same name again only adds a reference and returns the earlier handle.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string dll = NormalDllName(lpLibFileName);
  std::string target = win32::MappedLibrary(dll);
  if (target.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Modules &m = M();
  std::lock_guard guard(m.lock);
  for (auto &[h, mod] : m.byHandle) {
    if (mod->dllName == dll) {
      ++mod->references;
      return reinterpret_cast<HMODULE>(h);
    }
  }
  // RTLD_NOW resolves every symbol at load time, so a library with missing symbols fails here
  // rather than at a later call.
  void *lib = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto mod = std::make_unique<Module>();
  mod->dllName = dll;
  mod->library = lib;
  mod->references = 1;
  uintptr_t h = m.nextHandle;
  m.nextHandle += 0x10;
  m.byHandle[h] = std::move(mod);
  return reinterpret_cast<HMODULE>(h);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // Lookups by ordinal are rejected; only names are resolved.
  if (!lpProcName || IS_INTRESOURCE(lpProcName)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  Modules &m = M();
  std::lock_guard guard(m.lock);
  auto it = m.byHandle.find(reinterpret_cast<uintptr_t>(hModule));
  if (it == m.byHandle.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const char *name = it->second->dllName == "winscard.dll" ? WinscardAlias(lpProcName) : lpProcName;
  // Clears any earlier loader error before the lookup.
  dlerror();
  void *sym = dlsym(it->second->library, name);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

// A null name returns the address of a static byte. That handle is not in byHandle, so
// GetProcAddress and FreeLibrary fail on it. A named lookup adds no reference.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  // One program per process: every resource lookup goes to the same table.
  static char self;
  if (!lpModuleName) return reinterpret_cast<HMODULE>(&self);
  std::string dll = NormalDllName(lpModuleName);
  Modules &m = M();
  std::lock_guard guard(m.lock);
  for (auto &[h, mod] : m.byHandle)
    if (mod->dllName == dll) return reinterpret_cast<HMODULE>(h);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// The last release closes the library and erases the entry, and the handle is invalid from then
// on.
BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  Modules &m = M();
  std::lock_guard guard(m.lock);
  auto it = m.byHandle.find(reinterpret_cast<uintptr_t>(hLibModule));
  if (it == m.byHandle.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--it->second->references == 0) {
    dlclose(it->second->library);
    m.byHandle.erase(it);
  }
  return TRUE;
}

}  // extern "C"
