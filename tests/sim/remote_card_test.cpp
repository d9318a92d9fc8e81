// The card emulator behind the slot: the vpcd frame parser, the address rules, and a reader
// serving a scripted emulator of the test's own over a real socket, under the real clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "cac_card.h"
#include "clock.h"
#include "remote_card.h"
#include "vpcd_frame.h"
#include "wire_port.h"

namespace simtest {
namespace {

using sim::VpcdReader;
using ::testing::HasSubstr;

// ---- The frame parser -------------------------------------------------------------------------

struct FrameCase {
  const char *name;
  Bytes stream;
  size_t readSize;  // the stream arrives in reads of this size
  std::vector<Bytes> messages;
  VpcdReader::Next end;
  size_t badLength = 0;
};

TEST(VpcdFrame, StreamsCutIntoMessagesWhateverTheReadSizes) {
  Bytes full = {0x01, 0x02};
  for (int i = 0; i < 256; ++i) full.insert(full.end() - 2, static_cast<uint8_t>(i));
  full.erase(full.begin(), full.begin() + 2);
  full.insert(full.end(), {0x90, 0x00});
  Bytes fullStream = {0x01, 0x02};
  fullStream.insert(fullStream.end(), full.begin(), full.end());
  const FrameCase cases[] = {
      {"two answers in one read",
       {0, 2, 0x90, 0x00, 0, 3, 0x01, 0x6A, 0x82},
       64,
       {{0x90, 0x00}, {0x01, 0x6A, 0x82}},
       VpcdReader::Next::kNeedMore},
      {"byte by byte",
       {0, 2, 0x90, 0x00, 0, 3, 0x01, 0x6A, 0x82},
       1,
       {{0x90, 0x00}, {0x01, 0x6A, 0x82}},
       VpcdReader::Next::kNeedMore},
      {"a full short response is the limit", fullStream, 7, {full}, VpcdReader::Next::kNeedMore},
      {"cut short: waits for the rest", {0, 4, 0x61, 0x10}, 3, {}, VpcdReader::Next::kNeedMore},
      {"one byte over the limit", {0x01, 0x03, 0xAA}, 64, {}, VpcdReader::Next::kOversize, 259},
      {"the largest length there is", {0xFF, 0xFF, 0xAA}, 1, {}, VpcdReader::Next::kOversize, 65535},
      {"a message of no bytes after a good one",
       {0, 2, 0x90, 0x00, 0, 0, 0, 2, 0x90, 0x00},
       64,
       {{0x90, 0x00}},
       VpcdReader::Next::kEmpty},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.name);
    VpcdReader reader;
    std::vector<Bytes> got;
    VpcdReader::Next next = VpcdReader::Next::kNeedMore;
    for (size_t at = 0; at < c.stream.size() && next == VpcdReader::Next::kNeedMore;) {
      const size_t n = std::min(c.readSize, c.stream.size() - at);
      size_t fed = 0;
      while (fed < n) {
        const size_t taken = reader.Feed(std::span(c.stream).subspan(at + fed, n - fed));
        fed += taken;
        Bytes message;
        next = reader.Take(&message);
        if (next == VpcdReader::Next::kMessage) {
          got.push_back(message);
          next = VpcdReader::Next::kNeedMore;
          continue;
        }
        if (next != VpcdReader::Next::kNeedMore) break;
      }
      at += n;
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(next, c.end);
    if (c.end != VpcdReader::Next::kNeedMore) {
      EXPECT_EQ(reader.BadLength(), c.badLength);
      const Bytes more = {0, 2, 0x90, 0x00};
      EXPECT_EQ(reader.Feed(more), 0u) << "a spoiled stream takes nothing more";
      EXPECT_LE(reader.Pending(), 2u);
    }
  }
}

TEST(VpcdFrame, AtrsACardMayGive) {
  struct Case {
    const char *atr;
    bool usable;
    const char *why;
  } cases[] = {
      {"3B1411534C5430", true, ""},
      {"3B8481 31FE45534C5431 E2", false, "TCK"},  // T=1 with a wrong check byte
      {"3F1411534C5449", true, ""},
      {"3B8F", false, "cut short"},
      {"3B", false, "2 to 33"},
      {"2B1411534C5430", false, "TS"},
      {"3B0F"
       "000102030405060708090A0B0C0D0E0F"
       "101112131415161718191A1B1C1D1E1F",
       false, "2 to 33"},
      {"3B1411534C543000", false, "1 bytes past its end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.atr);
    std::string why;
    Bytes atr = *sim::ParseHex(c.atr);
    if (std::string(c.atr).find("E2") != std::string::npos) {
      // The same ATR with its right TCK is usable.
      Bytes right(atr.begin(), atr.end() - 1);
      uint8_t x = 0;
      for (size_t i = 1; i < right.size(); ++i) x ^= right[i];
      right.push_back(x);
      std::string none;
      EXPECT_TRUE(sim::VpcdAtrUsable(right, &none)) << none;
      atr.back() = static_cast<uint8_t>(x ^ 0x01);
    }
    EXPECT_EQ(sim::VpcdAtrUsable(atr, &why), c.usable);
    EXPECT_THAT(why, HasSubstr(c.why));
  }
}

TEST(RemoteAddress, LoopbackUnlessNamedAndStrictForms) {
  struct Case {
    bool listen;
    const char *address;
    const char *name;  // RemoteAddressName, or "" when refused
  } cases[] = {
      {true, "tcp:35963", "listen tcp:127.0.0.1:35963"},
      {true, "tcp:0.0.0.0:35963", "listen tcp:0.0.0.0:35963"},
      {true, "tcp:[::1]:4000", "listen tcp:[::1]:4000"},
      {false, "tcp:10.1.2.3:35963", "connect tcp:10.1.2.3:35963"},
      {true, "unix:/run/slotrw/card.sock", "listen unix:/run/slotrw/card.sock"},
      {false, "tcp:35963", ""},           // connecting needs a host
      {false, "unix:/run/x", ""},         // connecting is TCP only
      {true, "tcp:localhost:35963", ""},  // no name lookups
      {true, "tcp:0", ""},
      {true, "tcp:65536", ""},
      {true, "tcp:12ab", ""},
      {true, "unix:relative.sock", ""},
      {true, "udp:35963", ""},
      {true, "tcp:[::1:4000", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    std::string error;
    auto options = sim::ParseRemoteAddress(c.listen, c.address, &error);
    if (*c.name) {
      ASSERT_TRUE(options.has_value()) << error;
      EXPECT_EQ(sim::RemoteAddressName(*options), c.name);
    } else {
      EXPECT_FALSE(options.has_value());
      EXPECT_FALSE(error.empty());
    }
  }
}

// ---- A reader with a scripted emulator ---------------------------------------------------------

// A port nobody listens on now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// The emulator's side of the socket, scripted by the test.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        fd_ = fd;
      } else {
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Peer() { Close(); }
  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next message from the reader, or nullopt when none comes within `ms` or the reader
  // closed the connection (Closed() tells which).
  std::optional<Bytes> Receive(int ms = 3000) {
    uint8_t prefix[2];
    if (!ReadAll(prefix, 2, ms)) return std::nullopt;
    Bytes message(size_t{prefix[0]} << 8 | prefix[1]);
    if (!ReadAll(message.data(), message.size(), ms)) return std::nullopt;
    return message;
  }
  bool Closed() const { return closed_; }
  void Send(const Bytes &message) { SendRaw(sim::VpcdFrame(message)); }
  void SendRaw(const Bytes &bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // Power on, the ATR request, then `atr` as the answer.
  void Insert(const Bytes &atr) {
    EXPECT_EQ(Receive(), Bytes{sim::kVpcdPowerOn});
    EXPECT_EQ(Receive(), Bytes{sim::kVpcdAtr});
    Send(atr);
  }

 private:
  bool ReadAll(uint8_t *p, size_t n, int ms) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, ms) <= 0) return false;
      const ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) {
        closed_ = true;
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
};

const Bytes kAtr = {0x3B, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x30};

class RemoteCardTest : public ::testing::Test {
 protected:
  RemoteCardTest() {
    kernel::UseRealClock();
    reader.SetLog([this](const std::string &line) {
      std::lock_guard<std::mutex> guard(logMutex);
      log += line + "\n";
    });
  }

  // Listens on a free port for an emulator.
  void Listen(bool t1 = false) {
    Listen(t1 ? sim::RemoteOptions::Protocol::kT1 : sim::RemoteOptions::Protocol::kAsAtr);
  }
  void Listen(sim::RemoteOptions::Protocol protocol) {
    port = FreePort();
    std::string error;
    auto options = sim::ParseRemoteAddress(true, "tcp:" + std::to_string(port), &error);
    options->protocol = protocol;
    ASSERT_TRUE(reader.InsertRemoteCard(*options, &error)) << error;
  }

  // Waits until the slot's presence is `present`.
  bool WaitPresent(bool present, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (reader.Slot().present == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool WaitLog(const std::string &text, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      {
        std::lock_guard<std::mutex> guard(logMutex);
        if (log.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(logMutex);
    ADD_FAILURE() << "no '" << text << "' in the log:\n" << log;
    return false;
  }

  // A connected emulator with its card powered over T=0 through the reader link.
  std::unique_ptr<Peer> Powered() {
    Listen();
    auto peer = std::make_unique<Peer>(port);
    peer->Insert(kAtr);
    EXPECT_TRUE(WaitPresent(true));
    EXPECT_TRUE(link.Resync());
    auto answer = ColdReset(link);
    EXPECT_TRUE(answer && AnswerStatus(*answer) == sim::kRsOk && AnswerData(*answer) == kAtr);
    EXPECT_EQ(peer->Receive(), Bytes{sim::kVpcdPowerOn});  // the reset reached the emulator
    return peer;
  }

  // Runs a T=0 command on a thread of its own (the test plays the emulator meanwhile).
  struct Running {
    std::thread thread;
    std::optional<Bytes> answer;
    ~Running() {
      if (thread.joinable()) thread.join();
    }
    std::optional<Bytes> Get() {
      thread.join();
      return answer;
    }
  };
  void Start(Running &r, const Bytes &tpdu) {
    r.thread = std::thread([this, &r, tpdu] { r.answer = T0(link, tpdu); });
  }

  // Before the reader: its socket's thread may log until the reader is gone.
  std::mutex logMutex;
  std::string log;
  sim::Reader reader;
  WirePort wire;
  TestLink link{wire};
  uint16_t port = 0;
};

// The words a client library passes its keywords as name the same slot as the plain ones.
TEST_F(RemoteCardTest, NamedOptionsListenAsThePlainWordsDo) {
  port = FreePort();
  EXPECT_EQ(sim::HandleControlLine(reader, "insert remote protocol=t1 listen=tcp:" + std::to_string(port)),
            "ok listen tcp:127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(sim::HandleControlLine(reader, "status"),
              HasSubstr("remote=listen:tcp:127.0.0.1:" + std::to_string(port) + " emulator=waiting"));
}

TEST_F(RemoteCardTest, ConnectionIsInsertionAndCommandsReachTheEmulator) {
  Listen();
  EXPECT_THAT(sim::HandleControlLine(reader, "status"), HasSubstr("present=no"));
  EXPECT_THAT(sim::HandleControlLine(reader, "status"), HasSubstr("emulator=waiting"));
  auto peer = Powered();
  const std::string status = sim::HandleControlLine(reader, "status");
  EXPECT_THAT(status, HasSubstr("card=remote atr=3B1411534C5430"));
  EXPECT_THAT(status, HasSubstr("remote=listen:tcp:127.0.0.1:" + std::to_string(port) + " emulator=connected"));

  // Case 4 over T=0: the emulator gets the command as sent and its data come with GET RESPONSE.
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x03, 0xA0, 0x00, 0x01};
  Running r;
  Start(r, select);
  EXPECT_EQ(peer->Receive(), select);
  peer->Send({0x6F, 0x01, 0x02, 0x90, 0x00});
  auto answer = r.Get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(AnswerStatus(*answer), sim::kRsOk);
  EXPECT_EQ(AnswerData(*answer), (Bytes{0x61, 0x03}));
  answer = T0(link, {0x00, 0xC0, 0x00, 0x00, 0x03});
  ASSERT_TRUE(answer);
  EXPECT_EQ(AnswerData(*answer), (Bytes{0x6F, 0x01, 0x02, 0x90, 0x00}));

  // Powering down and up again reach it as control codes.
  ASSERT_TRUE(link.Command({0xD0, 0xE1}));
  EXPECT_EQ(peer->Receive(), Bytes{sim::kVpcdPowerOff});
  ASSERT_TRUE(ColdReset(link));
  EXPECT_EQ(peer->Receive(), Bytes{sim::kVpcdPowerOn});
}

// Each way an emulator can break the protocol: what the command waiting on it gets, whether
// the card stays, and the log line that says why.
TEST_F(RemoteCardTest, BadEmulatorsAreMuteOrPulledCards) {
  struct Case {
    const char *name;
    std::function<void(Peer &)> misbehave;  // after the command reached it
    uint8_t status;                         // what the waiting command ends with
    bool pulled;
    const char *line;
    bool lateAnswer = false;  // the emulator still owes the answer it was given up on for
  };
  const Case cases[] = {
      {"closes mid-APDU", [](Peer &p) { p.Close(); }, sim::kRsCardRemoved, true, "in the middle of a command"},
      {"oversize length",
       [](Peer &p) {
         p.SendRaw({0x01, 0x03, 0x90, 0x00});
       },
       sim::kRsCardRemoved, true, "over the 258"},
      {"length with no bytes",
       [](Peer &p) {
         p.SendRaw({0x00, 0x00});
       },
       sim::kRsCardRemoved, true, "message of no bytes"},
      {"short read, then gone",
       [](Peer &p) {
         p.SendRaw({0x00, 0x08, 0x90});
         p.Close();
       },
       sim::kRsCardRemoved, true, "closed its connection"},
      {"answer without a status word", [](Peer &p) { p.Send({0x90}); }, sim::kRsCardFault, false, ""},
      {"silent", [](Peer &) {}, sim::kRsCardMute, false, "stayed silent past the card's waiting time", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(logMutex);
      log.clear();
    }
    auto peer = Powered();
    Running r;
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x04};
    Start(r, read);
    ASSERT_EQ(peer->Receive(), read);
    c.misbehave(*peer);
    auto answer = r.Get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(AnswerStatus(*answer), c.status);
    EXPECT_TRUE(WaitPresent(!c.pulled));
    if (*c.line) WaitLog(c.line);
    if (!c.pulled) {
      // Still the card: a late answer to the given-up command is dropped, the next one works.
      if (c.lateAnswer) peer->Send({0x01, 0x02, 0x03, 0x04, 0x90, 0x00});
      Start(r, read);
      ASSERT_EQ(peer->Receive(), read);
      peer->Send({0x05, 0x06, 0x07, 0x08, 0x90, 0x00});
      answer = r.Get();
      ASSERT_TRUE(answer);
      EXPECT_EQ(AnswerData(*answer), (Bytes{0x05, 0x06, 0x07, 0x08, 0x90, 0x00}));
    }
  }
}

TEST_F(RemoteCardTest, UnsolicitedBytesPullTheCard) {
  auto peer = Powered();
  peer->Send({0x90, 0x00});
  EXPECT_TRUE(WaitPresent(false));
  WaitLog("nobody asked for");
  EXPECT_TRUE(!peer->Receive(1000) && peer->Closed());
  // The slot listens on: the emulator coming back is the card inserted again.
  Peer again(port);
  again.Insert(kAtr);
  EXPECT_TRUE(WaitPresent(true));
}

TEST_F(RemoteCardTest, ConnectionsThatNeverBecomeACard) {
  struct Case {
    const char *name;
    Bytes atr;
    const char *line;
  } cases[] = {
      {"ATR cut short", {0x3B, 0x8F}, "does not parse"},
      {"ATR of one byte", {0x3B}, "does not parse"},
  };
  Listen();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(port);
    peer.Insert(c.atr);
    WaitLog(c.line);
    EXPECT_TRUE(!peer.Receive(1000) && peer.Closed());
    EXPECT_FALSE(reader.Slot().present);
  }
  // An emulator that never gives its ATR is let go as well.
  Peer mute(port);
  EXPECT_EQ(mute.Receive(), Bytes{sim::kVpcdPowerOn});
  EXPECT_EQ(mute.Receive(), Bytes{sim::kVpcdAtr});
  WaitLog("gave no ATR", 4000);
  EXPECT_FALSE(reader.Slot().present);
}

TEST_F(RemoteCardTest, ASecondEmulatorIsRefused) {
  auto first = Powered();
  Peer second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_FALSE(second.Receive(2000));
  EXPECT_TRUE(second.Closed());
  WaitLog("refused a second card emulator");
  // The first one is still the card.
  Running r;
  Start(r, {0x00, 0x20, 0x00, 0x01, 0x00});
  EXPECT_EQ(first->Receive(), (Bytes{0x00, 0x20, 0x00, 0x01, 0x00}));
  first->Send({0x63, 0xC3});
  auto answer = r.Get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(AnswerData(*answer), (Bytes{0x63, 0xC3}));
}

TEST_F(RemoteCardTest, T1BlocksCarryTheEmulatorsAnswerAndAPullMidCommandAnswersNothing) {
  Listen(true);
  auto peer = std::make_unique<Peer>(port);
  peer->Insert(kAtr);
  ASSERT_TRUE(WaitPresent(true));
  ASSERT_TRUE(link.Resync());
  auto reset = ColdReset(link);
  ASSERT_TRUE(reset);
  const Bytes atr = AnswerData(*reset);
  EXPECT_EQ(atr, sim::CacT1Atr(kAtr));
  EXPECT_EQ(reader.Slot().protocol, 2);
  EXPECT_EQ(peer->Receive(), Bytes{sim::kVpcdPowerOn});

  const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02};
  Reply reply;
  std::thread driver([&] { reply = wire.Exchange(Block(0x00, 0x00, apdu)); });
  EXPECT_EQ(peer->Receive(), apdu);
  peer->Send({0xAB, 0xCD, 0x90, 0x00});
  driver.join();
  ASSERT_TRUE(reply.Sound());
  EXPECT_EQ(reply.block, Block(0x00, 0x00, {0xAB, 0xCD, 0x90, 0x00}));

  // A command given up on (the driver resets the card while it works): its answer, coming
  // late, is not taken for the next command's.
  reply = wire.Exchange(Block(0x00, 0x40, apdu), 200000);
  EXPECT_TRUE(reply.timedOut);
  EXPECT_EQ(peer->Receive(), apdu);
  ASSERT_TRUE(ColdReset(link));
  EXPECT_EQ(peer->Receive(), Bytes{sim::kVpcdReset});
  std::thread next([&] { reply = wire.Exchange(Block(0x00, 0x00, apdu)); });
  EXPECT_EQ(peer->Receive(), apdu);
  peer->Send({0x11, 0x11, 0x90, 0x00});
  peer->Send({0x22, 0x22, 0x90, 0x00});
  next.join();
  EXPECT_EQ(reply.block, Block(0x00, 0x00, {0x22, 0x22, 0x90, 0x00}));
  EXPECT_TRUE(reader.Slot().present);

  std::thread pulled([&] { reply = wire.Exchange(Block(0x00, 0x40, apdu), 1000000); });
  EXPECT_EQ(peer->Receive(), apdu);
  peer->Close();
  pulled.join();
  EXPECT_TRUE(reply.timedOut);
  EXPECT_TRUE(reply.block.empty());
  EXPECT_FALSE(reader.Slot().present);
}

TEST_F(RemoteCardTest, ProtocolAsTheAtrNamesItUnlessGiven) {
  using Protocol = sim::RemoteOptions::Protocol;
  const Bytes t1Only = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
  struct Case {
    const char *name;
    Protocol protocol;
    Bytes atr;
    int expected;  // protocol after the reset; 0: no card, logged
    Bytes resetAtr;
  } cases[] = {
      {"T=0 ATR, protocol as the ATR", Protocol::kAsAtr, kAtr, 1, kAtr},
      {"T=1 ATR, protocol as the ATR", Protocol::kAsAtr, t1Only, 2, t1Only},
      {"T=1 ATR named T=1: taken as it is", Protocol::kT1, t1Only, 2, t1Only},
      {"T=0 ATR named T=1: one made from it", Protocol::kT1, kAtr, 2, sim::CacT1Atr(kAtr)},
      {"T=1 ATR named T=0", Protocol::kT0, t1Only, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Listen(c.protocol);
    Peer peer(port);
    peer.Insert(c.atr);
    if (c.expected == 0) {
      WaitLog("its ATR offers no T=0");
      EXPECT_TRUE(!peer.Receive(1000) && peer.Closed());
      EXPECT_FALSE(reader.Slot().present);
      continue;
    }
    ASSERT_TRUE(WaitPresent(true));
    ASSERT_TRUE(link.Resync());
    auto reset = ColdReset(link);
    ASSERT_TRUE(reset);
    EXPECT_EQ(AnswerData(*reset), c.resetAtr);
    EXPECT_EQ(reader.Slot().protocol, c.expected);
    reader.RemoveCard();
  }
}

TEST_F(RemoteCardTest, RemovingTheCardClosesTheSocket) {
  auto peer = Powered();
  reader.RemoveCard();
  EXPECT_TRUE(!peer->Receive(1000) && peer->Closed());
  EXPECT_THAT(sim::HandleControlLine(reader, "status"), ::testing::Not(HasSubstr("remote=")));
  // The port is free again.
  Listen();
}

TEST(RemoteUnixSocket, MadeOnlyAnewInAFolderNoOneElseWrites) {
  char templ[] = "/tmp/slotrw-remote-XXXXXX";
  ASSERT_TRUE(mkdtemp(templ));
  const std::string dir = templ;
  sim::Reader reader;
  std::string error;
  // Under root's sticky /tmp, in a folder of our own: no one else can move it or the socket.
  auto options = sim::ParseRemoteAddress(true, "unix:" + dir + "/card.sock", &error);
  ASSERT_TRUE(options);
  EXPECT_TRUE(reader.InsertRemoteCard(*options, &error)) << error;
  reader.RemoveCard();

  // A folder of the test's own, reached through folders only root writes.
  // ctest runs in the build tree, whose folders only their owner writes.
  const std::string safe = std::filesystem::current_path().string() + "/remote-unix-test";
  std::filesystem::remove_all(safe);
  std::filesystem::create_directories(safe);
  chmod(safe.c_str(), 0700);
  struct Case {
    const char *name;
    std::function<std::string()> path;  // prepares and returns the path
    const char *refusal;                // "" when it is served
  } cases[] = {
      {"a fresh name", [&] { return safe + "/card.sock"; }, ""},
      {"a file there already",
       [&] {
         close(creat((safe + "/taken").c_str(), 0600));
         return safe + "/taken";
       },
       "exists already"},
      {"a link in place of a folder",
       [&] {
         symlink(safe.c_str(), (safe + "/link").c_str());
         return safe + "/link/card.sock";
       },
       "is a symbolic link"},
      {"a folder others may write",
       [&] {
         mkdir((safe + "/open").c_str(), 0777);
         chmod((safe + "/open").c_str(), 0777);
         return safe + "/open/card.sock";
       },
       "can be written by others"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    options = sim::ParseRemoteAddress(true, "unix:" + c.path(), &error);
    ASSERT_TRUE(options) << error;
    error.clear();
    const bool served = reader.InsertRemoteCard(*options, &error);
    EXPECT_EQ(served, *c.refusal == 0) << error;
    if (!served) {
      EXPECT_THAT(error, HasSubstr(c.refusal));
    }
    if (served) {
      struct stat st {};
      ASSERT_EQ(lstat(options->path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 0077, 0u) << "owner only";
      reader.RemoveCard();
      EXPECT_NE(lstat(options->path.c_str(), &st), 0) << "the socket file goes with the card";
    }
  }
  std::filesystem::remove_all(safe);
  rmdir(templ);
}

}  // namespace
}  // namespace simtest
