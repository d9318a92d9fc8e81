// Waking a pcscd that its service manager starts on demand (socket activation): its own socket
// is there while pcscd is not, and one PC/SC context through it starts pcscd and its readers.
#pragma once

#include <string>

namespace simcli {

// pcscd's own socket: $PCSCLITE_CSOCK_NAME as the PC/SC library reads it, else the installed
// place.
std::string PcscdSocketPath();

// Whether something listens for pcscd at its socket path (a socket file is there).
bool PcscdSocketPresent();

// The two PC/SC calls waking takes, typed as libpcsclite exports SCardEstablishContext and
// SCardReleaseContext.
struct PcscCalls {
  long (*establish)(unsigned long scope, const void *reserved1, const void *reserved2, long *context) = nullptr;
  long (*release)(long context) = nullptr;
};

// One PC/SC context, held for as long as the object lives, so that pcscd stays up while its
// readers come; Woken() is false, with the reason in Error(), when no context could be made
// (no PC/SC library, pcscd not started).
class PcscdWake {
 public:
  PcscdWake();  // through libpcsclite.so.1, loaded here
  explicit PcscdWake(const PcscCalls &calls);
  ~PcscdWake();
  PcscdWake(const PcscdWake &) = delete;
  PcscdWake &operator=(const PcscdWake &) = delete;
  bool Woken() const { return context_ != 0; }
  const std::string &Error() const { return error_; }

 private:
  void Establish();

  void *library_ = nullptr;
  PcscCalls calls_;
  long context_ = 0;
  std::string error_;
};

}  // namespace simcli
