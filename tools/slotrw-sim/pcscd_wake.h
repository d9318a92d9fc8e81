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

// One PC/SC context, held until `ready` answers true or `waitMs` passes; false with the reason
// when no context could be made (no PC/SC library, pcscd not started).
class PcscdWake {
 public:
  PcscdWake();
  ~PcscdWake();
  PcscdWake(const PcscdWake &) = delete;
  PcscdWake &operator=(const PcscdWake &) = delete;
  bool Woken() const { return context_ != 0; }
  const std::string &Error() const { return error_; }

 private:
  void *library_ = nullptr;
  long context_ = 0;
  std::string error_;
};

}  // namespace simcli
