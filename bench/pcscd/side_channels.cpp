// Control socket client, the peer's virtual card and /proc readings.
#include "side_channels.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. An error or a zero-byte send gives false.
bool WriteAll(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void *data, size_t length) {
  char *p = static_cast<char *>(data);
  while (length > 0) {
    const ssize_t n = recv(fd, p, length, 0);
    // recv returns 0 when the peer closes, so a connection that ends before `length` bytes arrive
    // gives false.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SimControl(const std::string &socketPath, const std::string &line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path, hence the >= test.
  if (fd < 0 || socketPath.size() >= sizeof address.sun_path) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("control socket " + socketPath + ": cannot make a socket");
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  std::string reply;
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            WriteAll(fd, (line + "\n").data(), line.size() + 1);
  // Reads one byte at a time up to the newline, so nothing past the reply line is consumed. The
  // newline is not kept, and an early close leaves a partial reply.
  for (char c; ok && recv(fd, &c, 1, 0) == 1 && c != '\n';) reply += c;
  close(fd);
  // rfind at position 0 is a prefix test, so any reply not starting with "ok" throws, even after a
  // good connect.
  if (!ok || reply.rfind("ok", 0) != 0) {
    throw std::runtime_error("control socket " + socketPath + ": '" + line + "' answered '" + reply + "'");
  }
  return reply;
}

uint64_t ReplyNumber(const std::string &reply, const std::string &name) {
  const size_t at = reply.find(" " + name + "=");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in '" + reply + "'");
  // Skips the space, the name and '='. For "ok wire-us=1234" with name "wire-us", `at` is 2, and
  // the substring starting 9 characters later is "1234". stoull stops at the first non-digit.
  return std::stoull(reply.substr(at + name.size() + 2));
}

PeerCard::~PeerCard() {
  // shutdown wakes Serve if it is blocked in recv, so the join can return. close comes only after
  // the join, while no thread uses the descriptor any more.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool PeerCard::Start(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each attempt uses a new socket, and attempts repeat every 50 ms until one connects or the
    // deadline has passed.
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) break;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int one = 1;
  // Lets each small framed reply go out at once instead of waiting to be coalesced.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void PeerCard::Serve() {
  // 0x10000 bytes hold the largest length a two-byte prefix can name, 65535.
  std::vector<uint8_t> message(0x10000);
  uint8_t answer[minicard::kMaxAnswer];
  for (;;) {
    // vpcd writes a message in two parts; an acknowledgement held back for the second part
    // would stall every APDU by the delayed-ACK time.
    const int one = 1;
    // Set again for every message because Linux does not keep quick-ack mode on permanently.
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    uint8_t prefix[2];
    if (!ReadAll(fd_, prefix, 2)) return;
    // The prefix is big-endian: bytes 0x01 0x05 give 261.
    const size_t length = size_t{prefix[0]} << 8 | prefix[1];
    if (!ReadAll(fd_, message.data(), length)) return;
    const uint8_t *reply = answer;
    size_t replyLength = 0;
    // One-byte messages are control codes. Only code 4 is answered, with the card's ATR.
    if (length == 1) {
      if (message[0] != 4) continue;  // power off, on and reset need no answer
      reply = minicard::kAtr;
      replyLength = sizeof minicard::kAtr;
    } else {
      // Any other length is an APDU. card_.Process fills `answer` and returns how many bytes it
      // wrote.
      replyLength = card_.Process(message.data(), length, answer);
    }
    const uint8_t out[2] = {static_cast<uint8_t>(replyLength >> 8), static_cast<uint8_t>(replyLength)};
    // Any failed send ends the thread, as does any failed read above.
    if (!WriteAll(fd_, out, 2) || !WriteAll(fd_, reply, replyLength)) return;
  }
}

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so the search runs from the
  // end. close + 2 skips the ')' and the space after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // A stat line with fewer than 15 fields leaves the stream failed.
  if (!fields) return std::nullopt;
  // utime and stime are in clock ticks, and _SC_CLK_TCK ticks make one second.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<uint64_t> ProcessStatusKb(pid_t pid, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   5120 kB" with name "VmRSS", stoull skips the leading spaces and stops at "
    // kB", giving 5120.
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace bench
