// The card emulator's sockets, for its endpoint's thread (remote_card.cpp).
#pragma once

#include <sys/socket.h>

#include <string>

#include "remote_card.h"

namespace sim {

bool Loopback(const std::string &host);
// A numeric address and port as a socket address; false when `host` is not numeric.
bool TcpAddress(const RemoteOptions &o, sockaddr_storage *storage, socklen_t *length);
// A listening socket made anew at `path` (mode 0600), in a folder only root or this process's
// user writes, or -1 with `error`.
int ListenUnix(const std::string &path, std::string *error);
// A listening TCP socket on the address of `o`, or -1 with `error`.
int ListenTcp(const RemoteOptions &o, std::string *error);

}  // namespace sim
