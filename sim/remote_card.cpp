// The card emulator's socket: one thread per slot that listens or connects, frames the vpcd
// protocol and keeps the emulator to it.
#include "remote_card.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "named_options.h"
#include "remote_socket.h"
#include "vpcd_frame.h"

namespace sim {
namespace {

// Counted from Adopt; an emulator with no ATR by then is closed.
constexpr uint64_t kAtrWaitUs = 2000000;    // an emulator that connects owes its ATR this soon
constexpr uint64_t kReconnectUs = 1000000;  // the reversed mode tries again this often
// Silences are counted in `late`. Once one more command goes silent than this allows, the session
// is closed.
constexpr int kMaxLateAnswers = 4;          // answers owed after silences, before giving up
// Size of the stack buffer that each Read takes in with one recv.
constexpr size_t kReadChunk = 4096;

// A monotonic microsecond clock, used only for this thread's deadlines and retries.
uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Shared by every endpoint in the process, so no two connections share a session id. It starts at
// 1, while Impl::session starts at 0 before any connection.
std::atomic<uint64_t> nextSession{1};

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

// options, events, listenFd and wake are set before the thread starts. jobs and stop pass between
// threads under mutex, and `connected` is atomic for Connected(). The fields after it belong to
// the loop thread alone; the destructor touches them only after join.
struct RemoteEndpoint::Impl {
  RemoteOptions options;
  RemoteEvents events;
  int listenFd = -1;
  // A self-pipe. A byte written to wake[1] ends the loop's poll when a job is queued or stop is
  // set.
  int wake[2] = {-1, -1};
  std::thread thread;

  struct Job {
    enum class Kind { kControl, kTransmit, kDrop } kind;
    uint64_t session;
    Bytes bytes;
    // Read only for kTransmit: how long the emulator has to answer.
    uint64_t waitUs;
  };
  std::mutex mutex;  // guards jobs and stop
  std::deque<Job> jobs;
  bool stop = false;
  std::atomic<bool> connected{false};

  // The thread's own state.
  enum class Phase { kNone, kConnecting, kAtr, kReady };
  int fd = -1;
  Phase phase = Phase::kNone;
  uint64_t session = 0;
  VpcdReader reader;
  Bytes out;
  // A transmitted command still waits for its answer. deadlineUs is that command's deadline, or
  // the ATR deadline during kAtr.
  bool inFlight = false;
  uint64_t deadlineUs = 0;
  // Answers still owed for commands already given up on. They are discarded as they arrive, oldest
  // first.
  int late = 0;
  uint64_t nextConnectUs = 0;
  bool toldUnreachable = false;

  void Log(const std::string &line) const {
    if (events.log) events.log("card emulator (" + RemoteAddressName(options) + "): " + line);
  }

  // The pipe is non-blocking. If it is full the write fails, but a byte is already pending, so the
  // loop still wakes.
  void Wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake[1], &byte, 1);
  }

  // The job is pushed under the mutex and the loop woken outside it. The thread then swaps the
  // queue out in RunJobs.
  void Queue(Job job) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      jobs.push_back(std::move(job));
    }
    Wake();
  }

  // Starts a session on a connected socket: power on and the ATR request.
  void Adopt(int newFd) {
    // TCP_NODELAY sends small frames at once; on a unix socket the call fails and is ignored. A
    // fresh session id makes jobs queued for an earlier connection fall through in RunJobs.
    // Resetting the reader drops any half-read frame. Power-on and the ATR request go out as two
    // one-byte frames when poll reports POLLOUT.
    fd = newFd;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session = nextSession.fetch_add(1);
    phase = Phase::kAtr;
    reader = VpcdReader();
    out.clear();
    inFlight = false;
    late = 0;
    deadlineUs = NowUs() + kAtrWaitUs;
    toldUnreachable = false;
    for (uint8_t code : {kVpcdPowerOn, kVpcdAtr}) {
      const Bytes frame = VpcdFrame(std::span(&code, 1));
      out.insert(out.end(), frame.begin(), frame.end());
    }
    Log("connected; asking for its ATR");
  }

  // Ends the session; the slot hears of it unless it ended it itself.
  void Close(const std::string &why, bool tellSlot = true) {
    // Does nothing without a socket. Nothing is logged while still connecting, because TryConnect
    // failures are reported once in Loop. The slot hears of the disconnect only for a session that
    // reached kReady, and only when tellSlot is set.
    if (fd < 0) return;
    close(fd);
    fd = -1;
    const bool wasCard = phase == Phase::kReady;
    if (phase != Phase::kConnecting) {
      Log(why + (inFlight ? " in the middle of a command" : "") + (wasCard ? ": the card is pulled" : ""));
    }
    phase = Phase::kNone;
    inFlight = false;
    out.clear();
    connected = false;
    if (options.mode == RemoteOptions::Mode::kConnectTcp) nextConnectUs = NowUs() + kReconnectUs;
    // `session` still holds the ended connection's id here, so the slot can match it.
    if (wasCard && tellSlot && events.disconnected) events.disconnected(session);
  }

  // A non-blocking connect. If it succeeds at once, the session is adopted. EINPROGRESS leaves the
  // socket in kConnecting until poll reports it, and Loop then reads SO_ERROR. Any other error
  // waits kReconnectUs before the next try.
  void TryConnect() {
    sockaddr_storage address{};
    socklen_t length = 0;
    TcpAddress(options, &address, &length);
    const int s = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return;
    if (connect(s, reinterpret_cast<sockaddr *>(&address), length) == 0) {
      Adopt(s);
    } else if (errno == EINPROGRESS) {
      fd = s;
      phase = Phase::kConnecting;
    } else {
      close(s);
      nextConnectUs = NowUs() + kReconnectUs;
    }
  }

  // The queue is swapped out under the mutex so the socket work runs without holding it. Jobs for
  // another session, or arriving before the ATR was accepted, are discarded.
  void RunJobs() {
    std::deque<Job> taken;
    {
      std::lock_guard<std::mutex> guard(mutex);
      taken.swap(jobs);
    }
    for (Job &job : taken) {
      if (job.session != session || phase != Phase::kReady) continue;  // a session gone already
      if (job.kind == Job::Kind::kDrop) {
        Close("taken out of the slot", false);
        continue;
      }
      const Bytes frame = VpcdFrame(job.bytes);
      out.insert(out.end(), frame.begin(), frame.end());
      if (job.kind == Job::Kind::kTransmit) {
        // Example: the slot times out command A, and late goes to 1 in Loop. It then sends B, and
        // if A had not yet been counted, this counts it. The first answer after that is dropped as
        // A's.
        if (inFlight) ++late;  // the slot gave up on the command before: its answer is not wanted
        inFlight = true;
        deadlineUs = NowUs() + job.waitUs;
      }
    }
  }

  // During kAtr the first message is the ATR. Only an ATR that VpcdAtrUsable accepts makes the
  // card present and tells the slot. After that, owed late answers are consumed first. A message
  // with no command waiting ends the session.
  void OnMessage(Bytes &message) {
    if (phase == Phase::kAtr) {
      std::string why;
      if (!VpcdAtrUsable(message, &why)) {
        Close("sent an ATR that does not parse (" +
              HexString(std::span(message).first(std::min<size_t>(message.size(), 40)), '\0') + ": " + why + ")");
        return;
      }
      phase = Phase::kReady;
      connected = true;
      Log("card inserted, ATR " + HexString(message, '\0'));
      if (events.connected) events.connected(session, message);
      return;
    }
    if (late > 0) {
      --late;  // the answer to a command given up on as mute
      return;
    }
    if (!inFlight) {
      Close("sent " + std::to_string(message.size()) + " bytes nobody asked for");
      return;
    }
    inFlight = false;
    if (events.answered) events.answered(session, std::move(message));
  }

  // One recv per readiness, and zero bytes means the peer closed. The chunk is fed into the frame
  // reader piece by piece, taking each complete message in turn. The loop stops on a bad frame, or
  // when OnMessage has closed the socket (fd < 0). Otherwise it ends once the reader needs more
  // and the whole chunk is consumed.
  void Read() {
    uint8_t chunk[kReadChunk];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) {
      Close(phase == Phase::kAtr ? "closed its connection before its ATR" : "closed its connection");
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close("connection failed: " + ErrnoText());
      return;
    }
    size_t at = 0;
    while (fd >= 0) {
      at += reader.Feed(std::span(chunk + at, static_cast<size_t>(n) - at));
      Bytes message;
      switch (reader.Take(&message)) {
        case VpcdReader::Next::kMessage: OnMessage(message); continue;
        case VpcdReader::Next::kOversize:
          Close("sent a length of " + std::to_string(reader.BadLength()) + " bytes, over the " +
                std::to_string(kVpcdMaxCardMessage) + " a card may send");
          return;
        case VpcdReader::Next::kEmpty: Close("sent a message of no bytes"); return;
        case VpcdReader::Next::kNeedMore: break;
      }
      if (at >= static_cast<size_t>(n)) return;
    }
  }

  // Sends until `out` is empty, removing the part sent. On EAGAIN the rest waits for the next
  // POLLOUT. MSG_NOSIGNAL makes a closed peer an error, not a SIGPIPE.
  void Write() {
    while (!out.empty()) {
      const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close("connection failed: " + ErrnoText());
        return;
      }
      out.erase(out.begin(), out.begin() + n);
    }
  }

  // Accepts even when a session exists, so a pending connection does not keep the listen socket
  // readable. The extra one is closed at once.
  void Accept() {
    const int s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) return;
    if (fd >= 0) {
      close(s);
      Log("refused a second card emulator: one emulator per slot");
      return;
    }
    Adopt(s);
  }

  // Each pass runs in this order: stop check, queued jobs, reconnect, deadlines, poll, then wake
  // drain, accept and socket I/O.
  void Loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (stop) break;
      }
      RunJobs();
      const uint64_t now = NowUs();
      if (options.mode == RemoteOptions::Mode::kConnectTcp && fd < 0 && now >= nextConnectUs) TryConnect();
      // An expired ATR wait closes the session. An expired command deadline makes the answer owed
      // (`late`) and tells the slot nullopt. Example: five answers owed at once (late 5 > 4)
      // closes the session instead.
      if (fd >= 0 && (inFlight || phase == Phase::kAtr) && now >= deadlineUs) {
        if (phase == Phase::kAtr) {
          Close("gave no ATR within " + std::to_string(kAtrWaitUs / 1000) + " ms");
        } else {
          inFlight = false;
          Log("stayed silent past the card's waiting time: the command fails as with a mute card");
          if (++late > kMaxLateAnswers) {
            Close("stayed silent " + std::to_string(late) + " times");
          } else if (events.answered) {
            events.answered(session, std::nullopt);
          }
        }
      }
      // poll ignores entries whose descriptor is -1, such as listenFd in connect mode or no socket
      // yet.
      pollfd fds[3] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}, {fd, 0, 0}};
      if (fd >= 0)
        fds[2].events = static_cast<short>(POLLIN | (phase == Phase::kConnecting || !out.empty() ? POLLOUT : 0));
      // Wakes at least once a second, or sooner for a deadline or a reconnect. The timeout is
      // rounded up, e.g. 1500 µs left gives 2 ms, so poll does not return just before the
      // deadline.
      uint64_t until = now + 1000000;
      if (fd >= 0 && (inFlight || phase == Phase::kAtr)) until = std::min(until, deadlineUs);
      if (options.mode == RemoteOptions::Mode::kConnectTcp && fd < 0) until = std::min(until, nextConnectUs);
      const int timeoutMs = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
      // A poll failure other than EINTR ends the thread.
      if (poll(fds, 3, timeoutMs) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        // The non-blocking read empties the pipe and stops at EAGAIN.
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) Accept();
      if (fd < 0 || fds[2].revents == 0) continue;
      // Readiness while connecting means connect finished, and SO_ERROR tells how. Unreachability
      // is logged once until a later Adopt clears toldUnreachable. The quiet Close then schedules
      // the next try.
      if (phase == Phase::kConnecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          if (!toldUnreachable)
            Log("not reachable yet (" + std::string(std::strerror(error)) + "); trying every second");
          toldUnreachable = true;
          Close("unreachable", false);
          continue;
        }
        const int s = fd;
        fd = -1;
        Adopt(s);
        continue;
      }
      // Hang-up and error also go to Read, so recv reports the end or the failure and the session
      // closes.
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) Read();
      // Read may have closed the socket.
      if (fd >= 0 && (fds[2].revents & POLLOUT)) Write();
    }
  }
};

RemoteEndpoint::RemoteEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only the listen modes bind here; connect mode opens its socket in the thread. If the wake pipe
// fails, the listen socket and any unix path are undone. No thread runs until Run.
std::unique_ptr<RemoteEndpoint> RemoteEndpoint::Start(const RemoteOptions &options, RemoteEvents events,
                                                      std::string *error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->events = std::move(events);
  if (options.mode == RemoteOptions::Mode::kListenUnix) {
    impl->listenFd = ListenUnix(options.path, error);
    if (impl->listenFd < 0) return nullptr;
  } else if (options.mode == RemoteOptions::Mode::kListenTcp) {
    impl->listenFd = ListenTcp(options, error);
    if (impl->listenFd < 0) return nullptr;
    if (!Loopback(options.host)) {
      impl->Log("listening beyond loopback: whoever reaches this address can be the card in this slot");
    }
  }
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "pipe: " + ErrnoText();
    if (impl->listenFd >= 0) close(impl->listenFd);
    if (options.mode == RemoteOptions::Mode::kListenUnix) unlink(options.path.c_str());
    return nullptr;
  }
  return std::unique_ptr<RemoteEndpoint>(new RemoteEndpoint(std::move(impl)));
}

// Starts the thread at most once. Impl outlives the thread because the destructor joins it before
// impl_ goes.
void RemoteEndpoint::Run() {
  Impl *raw = impl_.get();
  if (!raw->thread.joinable()) raw->thread = std::thread([raw] { raw->Loop(); });
}

// The thread is woken and joined before any descriptor is closed, so it never uses a closed one.
// Events can still fire while joining.
RemoteEndpoint::~RemoteEndpoint() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->stop = true;
  }
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) close(impl_->fd);
  if (impl_->listenFd >= 0) close(impl_->listenFd);
  if (impl_->options.mode == RemoteOptions::Mode::kListenUnix) unlink(impl_->options.path.c_str());
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

// Framed and sent only while that session is ready; unlike Transmit, it sets no deadline.
void RemoteEndpoint::Control(uint64_t session, uint8_t code) {
  impl_->Queue({Impl::Job::Kind::kControl, session, Bytes{code}, 0});
}

// The APDU is copied, since the span need not outlive the call.
void RemoteEndpoint::Transmit(uint64_t session, std::span<const uint8_t> apdu, uint64_t waitUs) {
  impl_->Queue({Impl::Job::Kind::kTransmit, session, Bytes(apdu.begin(), apdu.end()), waitUs});
}

// The session closes without a disconnected event, because this side ended it.
void RemoteEndpoint::Drop(uint64_t session) { impl_->Queue({Impl::Job::Kind::kDrop, session, {}, 0}); }

const RemoteOptions &RemoteEndpoint::Options() const { return impl_->options; }

bool RemoteEndpoint::Connected() const { return impl_->connected.load(); }

// The named form is rewritten into the positional words and checked by the same code. Every reply
// starts with "ok" or "error", including kUsage.
std::string InsertRemoteLine(Reader &reader, std::span<const std::string_view> args) {
  const std::string kUsage =
      "error usage: insert remote listen|connect ADDRESS [t0|t1], or listen=|connect=ADDRESS [protocol=t0|t1]";
  std::vector<std::string_view> named;
  if (LooksNamed(args)) {
    static constexpr std::string_view kNames[] = {"listen", "connect", "protocol"};
    std::string_view values[3];
    if (std::string error = ReadNamedOptions("remote", args, kNames, values, kUsage); !error.empty()) return error;
    // Rejects both addresses given as well as neither.
    if (values[0].empty() == values[1].empty())
      return "error insert remote needs one of listen=ADDRESS, connect=ADDRESS";
    if (!values[2].empty() && values[2] != "t0" && values[2] != "t1") return "error protocol must be t0 or t1";
    named = {values[0].empty() ? "connect" : "listen", values[0].empty() ? values[1] : values[0]};
    if (!values[2].empty()) named.push_back(values[2]);
    args = named;
  }
  if (args.size() < 2 || args.size() > 3 || (args[0] != "listen" && args[0] != "connect")) return kUsage;
  std::string error;
  std::optional<RemoteOptions> options = ParseRemoteAddress(args[0] == "listen", args[1], &error);
  if (!options) return "error " + error;
  // Without a protocol word the emulator's own ATR decides (kAsAtr).
  if (args.size() == 3) {
    if (args[2] != "t0" && args[2] != "t1") return kUsage;
    options->protocol = args[2] == "t1" ? RemoteOptions::Protocol::kT1 : RemoteOptions::Protocol::kT0;
  }
  if (!reader.InsertRemoteCard(*options, &error)) return "error " + error;
  return "ok " + RemoteAddressName(*options);
}

}  // namespace sim
