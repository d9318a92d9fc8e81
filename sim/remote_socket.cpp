// The card emulator's sockets: addresses read and named, and the listening socket made, over TCP
// or in a folder only trusted users write.
#include "remote_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trusted_folder.h"

namespace sim {
namespace {

// Reads `errno` left by the call that just failed; callers use it before making any other system
// call.
std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

bool Loopback(const std::string &host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// A numeric address and port as a socket address; false when `host` is not numeric.
bool TcpAddress(const RemoteOptions &o, sockaddr_storage *storage, socklen_t *length) {
  *storage = {};
  // One zeroed storage is viewed first as IPv4 and then as IPv6, so fields that are not set stay
  // zero. "::1" fails the IPv4 parse and takes the IPv6 branch. The port is stored in network byte
  // order.
  auto *v4 = reinterpret_cast<sockaddr_in *>(storage);
  if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o.port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(storage);
  if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o.port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int ListenUnix(const std::string &path, std::string *error) {
  sockaddr_un address{};
  // The path must be absolute. `>=` keeps room for the terminating NUL in `sun_path`.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) {
    *error = "a unix socket path is absolute and shorter than " + std::to_string(sizeof address.sun_path) + " bytes";
    return -1;
  }
  // Another user able to write a folder on the way could swap the socket for one of their own:
  // the folder is the one the walk judged, reached through its descriptor.
  std::string name;
  // Yields a descriptor for the folder holding the socket and, in `name`, the last path component.
  const int folder = OpenFileFolder(path, &name, error);
  if (folder < 0) return -1;
  struct stat st {};
  // The bind goes through the descriptor's `/proc` entry, so the socket is created in the folder
  // already opened rather than by walking `path` again. For example, folder descriptor 7 and name
  // "card.sock" give "/proc/self/fd/7/card.sock".
  const std::string via = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  int fd = -1;
  // The check does not follow links, so anything already at the name, including a symlink, is
  // refused. A stat failure other than ENOENT is refused too.
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    *error = path + " exists already; the card's socket is made anew, never over a file";
  } else if (via.size() >= sizeof address.sun_path) {
    *error = "the socket's name is too long: " + name;
  } else if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
    *error = "socket: " + ErrnoText();
  } else {
    address.sun_family = AF_UNIX;
    // `address` was zeroed and `via` is shorter than `sun_path`, so the copied name stays
    // NUL-terminated.
    std::memcpy(address.sun_path, via.c_str(), via.size());
    // Owner only from the start: the emulator runs as the reader's user.
    const mode_t mask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    umask(mask);
    if (bound != 0 || listen(fd, 2) != 0) {
      *error = "cannot listen on " + path + ": " + ErrnoText();
      // A socket file that was bound but cannot listen is removed, so a retry does not fail with
      // "exists already".
      if (bound == 0) unlinkat(folder, name.c_str(), 0);
      close(fd);
      fd = -1;
    }
  }
  // The folder descriptor is closed on every path. The result is -1 after any error.
  close(folder);
  return fd;
}

int ListenTcp(const RemoteOptions &o, std::string *error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!TcpAddress(o, &address, &length)) {
    *error = "not a numeric address: " + o.host;
    return -1;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = "socket: " + ErrnoText();
    return -1;
  }
  const int one = 1;
  // Lets the port be bound again while an earlier connection on it is still closing.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 2) != 0) {
    *error = "cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + ErrnoText();
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<RemoteOptions> ParseRemoteAddress(bool listen, std::string_view address, std::string *error) {
  RemoteOptions o;
  o.mode = listen ? RemoteOptions::Mode::kListenTcp : RemoteOptions::Mode::kConnectTcp;
  // A unix socket is accepted only for listening; connecting is TCP only.
  if (address.starts_with("unix:")) {
    if (!listen) {
      *error = "the reader connects to an emulator over TCP only";
      return std::nullopt;
    }
    o.mode = RemoteOptions::Mode::kListenUnix;
    o.path = std::string(address.substr(5));
    if (o.path.empty() || o.path[0] != '/' || o.path.size() > 100) {
      *error = "unix:PATH wants an absolute path of at most 100 bytes";
      return std::nullopt;
    }
    return o;
  }
  if (!address.starts_with("tcp:")) {
    *error = "an address is tcp:[HOST:]PORT or unix:PATH";
    return std::nullopt;
  }
  std::string_view rest = address.substr(4);
  std::string_view portText = rest;
  // A bracketed host is IPv6: "[::1]:35963" gives host "::1" and port "35963".
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find("]:");
    if (close == std::string_view::npos) {
      *error = "an IPv6 address is written [ADDRESS]:PORT";
      return std::nullopt;
    }
    o.host = std::string(rest.substr(1, close - 1));
    portText = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    o.host = std::string(rest.substr(0, colon));
    portText = rest.substr(colon + 1);
  } else if (!listen) {
    *error = "connect wants tcp:HOST:PORT";
    return std::nullopt;
  }
  unsigned port = 0;
  for (char c : portText) {
    // Stops at the first non-digit or once the value is above 65535, so `port` cannot overflow.
    // The test below refuses anything that is not 1 to 5 digits, is 0 or is above 65535. For
    // example, "70000" reaches 70000 and is refused, while "080" gives 80.
    if (c < '0' || c > '9' || port > 65535) break;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos ||
      port == 0 || port > 65535) {
    *error = "a port is 1 to 65535";
    return std::nullopt;
  }
  o.port = static_cast<uint16_t>(port);
  sockaddr_storage unused{};
  socklen_t length = 0;
  // Validates the host with the same parse the socket will use. The error quotes at most 40 bytes
  // of it.
  if (!TcpAddress(o, &unused, &length)) {
    *error = "the host is a numeric IPv4 or IPv6 address, not '" + o.host.substr(0, 40) + "'";
    return std::nullopt;
  }
  return o;
}

std::string RemoteAddressName(const RemoteOptions &o) {
  if (o.mode == RemoteOptions::Mode::kListenUnix) return "listen unix:" + o.path;
  // An IPv6 host is bracketed, so listening on ::1 port 35963 is named "listen tcp:[::1]:35963".
  // `InsertRemoteCard` compares these names to detect that an address is being reused.
  const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  return std::string(o.mode == RemoteOptions::Mode::kConnectTcp ? "connect" : "listen") + " tcp:" + host + ":" +
         std::to_string(o.port);
}

}  // namespace sim
