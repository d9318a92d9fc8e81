// The control socket: a Unix stream socket served by one thread, and its one-line client.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim.h"
#include "slot_state.h"

namespace sim {
namespace {

constexpr size_t kMaxClients = 8;
constexpr int kIdleLimitMs = 10000;
constexpr size_t kMaxReply = 4096;
// What is read from a client turned away before its socket is closed.
constexpr size_t kMaxDrained = 4 * (kControlMaxLine + 1);

bool MakeAddress(const std::string &path, sockaddr_un *addr, std::string *error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    if (error) *error = "socket path empty or longer than " + std::to_string(sizeof addr->sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Sends the whole text or reports that it could not. A server socket is non-blocking: a client
// whose receive buffer is full has stopped reading its replies.
bool SendAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Binds `fd` at `path` with mode 0600 from the start, without the process-wide umask (a service
// has other threads creating files meanwhile): the socket is made in a private 0700 folder
// beside `path`, given its mode there, and moved into place.
bool BindPrivately(int fd, const std::string &path, const sockaddr_un &target, std::string *error) {
  const size_t slash = path.rfind('/');
  std::string folder =
      (slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash)) + "/.slotrw-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    if (error) *error = Errno("cannot make a private folder beside " + path);
    return false;
  }
  const std::string inside = folder + "/s";
  sockaddr_un addr;
  bool ok = MakeAddress(inside, &addr, nullptr);
  if (ok) {
    ok = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 && chmod(inside.c_str(), 0600) == 0 &&
         rename(inside.c_str(), path.c_str()) == 0;
    if (!ok && error) *error = Errno("cannot serve " + path);
    unlink(inside.c_str());
  } else {
    // The folder's name made the path too long for a socket address: bind in place, where the
    // socket is reachable only through the folder's own permissions until its mode is set.
    ok = bind(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0 && chmod(path.c_str(), 0600) == 0;
    if (!ok && error) *error = Errno("cannot serve " + path);
  }
  rmdir(folder.c_str());
  return ok;
}

using Clock = std::chrono::steady_clock;

struct Client {
  int fd;
  std::string buffer;
  bool discarding = false;     // inside an over-long line: skip to its end
  Clock::time_point lastLine;  // connection or last whole line: bytes alone do not count
};

}  // namespace

struct ControlServer::Impl {
  Reader &reader;
  SystemPowerHook power;
  std::optional<SlotState> state;
  std::function<void(const std::string &)> report;
  bool saveFailed = false;  // reported once, not once per line
  std::string path;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  ino_t inode = 0;
  std::thread thread;
  std::mutex restoreLock;
  std::condition_variable restoreDone;
  bool restoring = false;  // under restoreLock

  explicit Impl(Reader &r) : reader(r) {}

  // Handles newly read bytes of one client; false when the client is to be dropped (it does
  // not read its replies).
  bool Feed(Client &c, const char *data, size_t size, Clock::time_point now) {
    c.buffer.append(data, size);
    size_t newline;
    while ((newline = c.buffer.find('\n')) != std::string::npos) {
      const std::string line = c.buffer.substr(0, newline);
      c.buffer.erase(0, newline + 1);
      c.lastLine = now;
      if (c.discarding) {
        c.discarding = false;
        continue;
      }
      const std::string reply = HandleControlLine(reader, line, power);
      if (state && state->Note(line, reply)) SaveState();
      if (!SendAll(c.fd, reply + "\n")) return false;
    }
    // A line waiting for its newline may still end with the carriage return a line of the
    // limit is allowed.
    if (c.buffer.size() > kControlMaxLine + 1 || (c.buffer.size() > kControlMaxLine && c.buffer.back() != '\r')) {
      if (!c.discarding && !SendAll(c.fd, "error line too long\n")) return false;
      c.discarding = true;
      c.buffer.clear();
    }
    return true;
  }

  void SaveState() {
    const std::string error = state->Save(reader);
    if (!error.empty() && !saveFailed && report) report("the slot's state is not kept: " + error);
    saveFailed = !error.empty();
  }

  // On the serving thread, before its first line: the replay may open a CAC card's database,
  // which can take long, and whoever started the server must not wait for it under its locks.
  void Restore() {
    if (state) {
      const std::string why = state->Restore(reader);
      if (!why.empty() && report) report("the slot's saved state in " + state->Path() + " was ignored: " + why);
    }
    std::lock_guard<std::mutex> guard(restoreLock);
    restoring = false;
    restoreDone.notify_all();
  }

  void Serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      const auto now = Clock::now();
      if (fds[1].revents & POLLIN) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          if (clients.size() >= kMaxClients) {
            (void)SendAll(fd, "error too many clients\n");
            // A socket closed with unread input resets the connection, and the client would
            // lose the answer: what it sent so far is read and dropped first, but no more than
            // a few lines' worth, or a client that keeps sending would hold this thread.
            char drop[kControlMaxLine + 1];
            for (size_t dropped = 0; dropped < kMaxDrained;) {
              const ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
              if (n <= 0) break;
              dropped += static_cast<size_t>(n);
            }
            close(fd);
          } else {
            clients.push_back(Client{fd, {}, false, now});
          }
        }
      }
      for (size_t i = 0; i < clients.size(); ++i) {
        Client &c = clients[i];
        bool keep = true;
        if (i + 2 < fds.size() && fds[i + 2].revents) {
          char data[1024];
          const ssize_t n = recv(c.fd, data, sizeof data, 0);
          if (n > 0) {
            keep = Feed(c, data, static_cast<size_t>(n), now);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            keep = false;
          }
        }
        // A client that sends no whole line for the idle limit gives its place up, however
        // many single bytes it trickles in.
        if (now - c.lastLine > std::chrono::milliseconds(kIdleLimitMs)) keep = false;
        if (!keep) c.fd = (close(c.fd), -1);
      }
      std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
    }
    for (Client &c : clients) close(c.fd);
  }
};

ControlServer::ControlServer(Reader &reader) : impl_(std::make_unique<Impl>(reader)) {}

ControlServer::~ControlServer() { Stop(); }

const std::string &ControlServer::Path() const { return impl_->path; }

void ControlServer::SetSystemPowerHook(SystemPowerHook hook) { impl_->power = std::move(hook); }

void ControlServer::KeepState(const std::string &statePath, std::function<void(const std::string &)> report) {
  impl_->state.emplace(statePath);
  impl_->report = std::move(report);
}

std::string StatePathFor(const std::string &socketPath) {
  constexpr std::string_view kSuffix = ".sock";
  if (socketPath.ends_with(kSuffix)) return socketPath.substr(0, socketPath.size() - kSuffix.size()) + ".state";
  return socketPath + ".state";
}

bool ControlServer::Start(const std::string &path, std::string *error) {
  Impl &m = *impl_;
  if (m.thread.joinable()) {
    if (error) *error = "already serving " + m.path;
    return false;
  }
  sockaddr_un addr;
  if (!MakeAddress(path, &addr, error)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error) *error = path + " exists and is not a socket";
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      if (error) *error = path + " is served by another reader";
      return false;
    }
    unlink(path.c_str());  // left behind by a reader that is gone
  }
  m.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m.listenFd < 0) {
    if (error) *error = Errno("socket");
    return false;
  }
  // Only the owner may drive the reader.
  const bool bound = BindPrivately(m.listenFd, path, addr, error);
  if (!bound || listen(m.listenFd, 8) != 0 || pipe2(m.wake, O_CLOEXEC) != 0) {
    if (bound && error) *error = Errno("cannot serve " + path);
    close(m.listenFd);
    m.listenFd = -1;
    if (bound) unlink(path.c_str());
    return false;
  }
  if (lstat(path.c_str(), &st) == 0) m.inode = st.st_ino;
  m.path = path;
  m.restoring = true;
  m.thread = std::thread([&m] {
    m.Restore();
    m.Serve();
  });
  return true;
}

bool ControlServer::WaitRestored(std::chrono::milliseconds limit) {
  Impl &m = *impl_;
  std::unique_lock<std::mutex> guard(m.restoreLock);
  return m.restoreDone.wait_for(guard, limit, [&m] { return !m.restoring; });
}

void ControlServer::Stop() {
  Impl &m = *impl_;
  if (!m.thread.joinable()) return;
  const char byte = 1;
  (void)!write(m.wake[1], &byte, 1);
  m.thread.join();
  // The card may have left meanwhile by a scripted fault; what is kept is the slot as it is.
  if (m.state) m.SaveState();
  close(m.listenFd);
  close(m.wake[0]);
  close(m.wake[1]);
  m.listenFd = m.wake[0] = m.wake[1] = -1;
  struct stat st;
  if (lstat(m.path.c_str(), &st) == 0 && st.st_ino == m.inode) unlink(m.path.c_str());
}

bool ControlRequest(const std::string &path, std::string_view line, std::string *reply, std::string *error,
                    int timeoutMs) {
  std::string dummy;
  if (!error) error = &dummy;
  if (line.find('\n') != std::string_view::npos) {
    *error = "a control line cannot contain a newline";
    return false;
  }
  sockaddr_un addr;
  if (!MakeAddress(path, &addr, error)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *error = Errno("cannot reach the reader at " + path);
    close(fd);
    return false;
  }
  if (!SendAll(fd, std::string(line) + "\n") && errno != EPIPE && errno != ECONNRESET) {
    *error = Errno("cannot send to the reader at " + path);
    close(fd);
    return false;
  }
  // A reader that turned this client away may have closed before the line went out: its answer
  // can still be waiting to be read, and otherwise the read below reports the close.
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t newline = got.find('\n');
    if (newline != std::string::npos) {
      if (reply) *reply = got.substr(0, newline);
      close(fd);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      *error = "no answer from the reader at " + path;
      break;
    }
    char data[512];
    const ssize_t n = recv(fd, data, sizeof data, 0);
    if (n <= 0) {
      *error = "the reader at " + path + " closed the connection";
      break;
    }
    got.append(data, static_cast<size_t>(n));
    if (got.size() > kMaxReply) {
      *error = "over-long answer from the reader";
      break;
    }
  }
  close(fd);
  return false;
}

}  // namespace sim
