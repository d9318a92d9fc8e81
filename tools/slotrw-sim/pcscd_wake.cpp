// Waking pcscd with one PC/SC context; the library is loaded only here, so slotrw-sim needs
// no PC/SC library for anything else.
#include "pcscd_wake.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include <PCSC/wintypes.h>
#include <PCSC/pcsclite.h>

namespace simcli {

std::string PcscdSocketPath() {
  if (const char *name = std::getenv("PCSCLITE_CSOCK_NAME"); name && *name) return name;
  return SLOTRW_PCSCD_SOCKET;
}

bool PcscdSocketPresent() {
  struct stat st;
  return stat(PcscdSocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

PcscdWake::PcscdWake() {
  using Establish = LONG (*)(DWORD, const void *, const void *, SCARDCONTEXT *);
  library_ = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ = "the PC/SC library (libpcsclite.so.1) is not installed";
    return;
  }
  const auto establish = reinterpret_cast<Establish>(dlsym(library_, "SCardEstablishContext"));
  SCARDCONTEXT context = 0;
  const LONG rv = establish ? establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) : SCARD_F_INTERNAL_ERROR;
  if (rv != SCARD_S_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "no PC/SC context (0x%08lX): pcscd did not start", static_cast<unsigned long>(rv));
    error_ = text;
    return;
  }
  context_ = static_cast<long>(context);
}

PcscdWake::~PcscdWake() {
  if (context_ != 0) {
    using Release = LONG (*)(SCARDCONTEXT);
    if (const auto release = reinterpret_cast<Release>(dlsym(library_, "SCardReleaseContext"))) {
      release(static_cast<SCARDCONTEXT>(context_));
    }
  }
  if (library_ != nullptr) dlclose(library_);
}

}  // namespace simcli
