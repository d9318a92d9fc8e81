// What the bench client reaches beside PC/SC: a virtual reader's control socket, the peer
// reader's virtual card, and pcscd's own figures from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "mini_card.h"

namespace bench {

// Sends one line to a slotrw-sim control socket and returns the reply line; throws
// std::runtime_error when the socket cannot be reached or the reply is not "ok ...".
std::string SimControl(const std::string &socketPath, const std::string &line);

// A field "name=value" of an "ok ..." reply, as a number.
uint64_t ReplyNumber(const std::string &reply, const std::string &name);

// The minimal card, offered to a listening vpcd reader at localhost:port on a thread of its own
// (length-prefixed messages: one control byte for power off, on, reset and ATR, else an APDU).
class PeerCard {
 public:
  ~PeerCard();
  // Connects, retrying for up to `timeoutMs`; false when vpcd never listened.
  bool Start(int port, int timeoutMs);

 private:
  void Serve();
  int fd_ = -1;
  std::thread thread_;
  minicard::Card card_;
};

// Processor time (user + system) a process has used, in seconds; nullopt when unreadable.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// A line "Name:   value kB" of /proc/PID/status, in KiB; nullopt when unreadable.
std::optional<uint64_t> ProcessStatusKb(pid_t pid, const std::string &name);

}  // namespace bench
