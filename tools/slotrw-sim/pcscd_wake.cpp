// Waking pcscd with one PC/SC context; the library is loaded only here, so slotrw-sim needs
// no PC/SC library for anything else.
#include "pcscd_wake.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <PCSC/wintypes.h>
#include <PCSC/pcsclite.h>

namespace simcli {

std::string PcscdSocketPath() {
  // A set, non-empty PCSCLITE_CSOCK_NAME wins over the built-in SLOTRW_PCSCD_SOCKET.
  if (const char *name = std::getenv("PCSCLITE_CSOCK_NAME"); name && *name) return name;
  return SLOTRW_PCSCD_SOCKET;
}

bool PcscdSocketPresent() {
  struct stat st;
  // Only a socket counts; a plain file, or nothing at the path, gives false.
  return stat(PcscdSocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// PcscCalls is written with plain long and unsigned long. This ensures those are the library's
// LONG, DWORD and SCARDCONTEXT, so the cast pointers match the real calls.
static_assert(std::is_same_v<LONG, long> && std::is_same_v<DWORD, unsigned long> && std::is_same_v<SCARDCONTEXT, long>);

PcscdWake::PcscdWake() {
  library_ = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ = "the PC/SC library (libpcsclite.so.1) is not installed";
    return;
  }
  // A missing symbol leaves a null pointer, and Establish then fails with SCARD_F_INTERNAL_ERROR.
  calls_.establish = reinterpret_cast<decltype(calls_.establish)>(dlsym(library_, "SCardEstablishContext"));
  calls_.release = reinterpret_cast<decltype(calls_.release)>(dlsym(library_, "SCardReleaseContext"));
  Establish();
}

// No library is loaded on this path, so library_ stays null and the destructor calls no dlclose.
PcscdWake::PcscdWake(const PcscCalls &calls) : calls_(calls) { Establish(); }

void PcscdWake::Establish() {
  SCARDCONTEXT context = 0;
  const LONG rv =
      calls_.establish ? calls_.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) : SCARD_F_INTERNAL_ERROR;
  if (rv != SCARD_S_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "no PC/SC context (0x%08lX): pcscd did not start", static_cast<unsigned long>(rv));
    error_ = text;
    return;
  }
  // context_ stays 0 on failure, and that is what Woken() checks.
  context_ = context;
}

PcscdWake::~PcscdWake() {
  // The context is released before dlclose, while the release function is still mapped.
  if (context_ != 0 && calls_.release != nullptr) calls_.release(context_);
  if (library_ != nullptr) dlclose(library_);
}

}  // namespace simcli
