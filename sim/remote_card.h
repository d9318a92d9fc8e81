// A card emulator behind the slot, reached over a socket with the vpcd card protocol.
//
// The slot listens (TCP or a unix socket) for one emulator, or connects to one that listens.
// An emulator connecting is a card inserted: the reader powers it and asks its ATR, and the
// card is in the slot once the ATR came and is sound. Its connection closing is the card
// pulled. Every byte on the socket moves on the endpoint's own thread, which never holds the
// reader's lock while it waits: commands are queued to it and answers handed back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim.h"

namespace sim {

inline constexpr const char *kRemoteCardName = "remote";

struct RemoteOptions {
  enum class Mode { kListenTcp, kListenUnix, kConnectTcp };
  Mode mode = Mode::kListenTcp;
  std::string host = "127.0.0.1";  // numeric IPv4 or IPv6 address
  uint16_t port = 0;
  std::string path;  // kListenUnix
  // T=0 or T=1 framing as for the CAC card: T=0 with the emulator's ATR, T=1 with one made
  // from it (CacT1Atr). Unless named, the protocol the emulator's ATR names first, ATR as given.
  enum class Protocol { kAsAtr, kT0, kT1 };
  Protocol protocol = Protocol::kAsAtr;
};

// "tcp:[HOST:]PORT" (HOST a numeric address, 127.0.0.1 when left out; [V6]:PORT for IPv6)
// or, when listening, "unix:PATH" (an absolute path).
std::optional<RemoteOptions> ParseRemoteAddress(bool listen, std::string_view address, std::string *error);
// "listen tcp:127.0.0.1:35963", "connect tcp:10.0.0.2:35963", "listen unix:/run/x.sock".
std::string RemoteAddressName(const RemoteOptions &options);

// What the endpoint tells its slot, on the endpoint's thread. A session is one connection.
struct RemoteEvents {
  std::function<void(uint64_t session, const Bytes &atr)> connected;
  std::function<void(uint64_t session)> disconnected;
  // The answer to the command of `session` in flight; nullopt when the emulator stayed silent
  // past the time the command was given.
  std::function<void(uint64_t session, std::optional<Bytes> response)> answered;
  std::function<void(const std::string &line)> log;
};

class RemoteEndpoint {
 public:
  // Binds (when listening); nullptr with a one-line `error` when the address cannot be served
  // (in use, a unix path that exists or sits in a folder others may write). Nothing moves
  // until Run, so the slot can take the endpoint in before its first event.
  static std::unique_ptr<RemoteEndpoint> Start(const RemoteOptions &options, RemoteEvents events, std::string *error);
  // Starts the thread: accepting, or connecting in the reversed mode.
  void Run();
  // Stops the thread and closes every socket (a unix socket file is removed). Never call it
  // while holding a lock that an event handler takes.
  ~RemoteEndpoint();
  RemoteEndpoint(const RemoteEndpoint &) = delete;
  RemoteEndpoint &operator=(const RemoteEndpoint &) = delete;

  // Queued, never waiting on the socket: a control code; a command APDU whose answer the
  // emulator owes within `waitUs`; the end of the session (the card taken out on this side).
  void Control(uint64_t session, uint8_t code);
  void Transmit(uint64_t session, std::span<const uint8_t> apdu, uint64_t waitUs);
  void Drop(uint64_t session);

  const RemoteOptions &Options() const;
  bool Connected() const;

 private:
  struct Impl;
  explicit RemoteEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "insert remote listen|connect ADDRESS [t0|t1]" with `args` the words after "remote".
std::string InsertRemoteLine(Reader &reader, std::span<const std::string_view> args);

}  // namespace sim
