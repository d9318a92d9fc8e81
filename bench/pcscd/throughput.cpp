// The APDU loops through pcscd.
#include "throughput.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "side_channels.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Two uppercase hex digits per byte; pair has room for both and the NUL.
std::string Hex(const uint8_t *bytes, size_t length) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

// One connection to a reader's card under one protocol, with the file the workload writes and
// reads selected.
class Session {
 public:
  Session(SCARDCONTEXT context, const std::string &reader, DWORD protocol) : protocol_(protocol) {
    DWORD active = 0;
    Check(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, protocol, &card_, &active),
          "SCardConnect to " + reader);
    if (active != protocol) throw std::runtime_error(reader + ": connected with another protocol");
    // SELECT by file id 0002 with P2 0C, which asks for no answer data, so only the status word
    // 9000 is expected.
    const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02};
    Bytes answer = Transmit(select);
    Expect(answer, 2, "SELECT EF 0002");
  }
  ~Session() { SCardDisconnect(card_, SCARD_RESET_CARD); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  Bytes Transmit(const Bytes &apdu) {
    // Room for 256 answer bytes and the status word, with spare bytes.
    uint8_t answer[258 + 16];
    DWORD length = sizeof answer;
    const SCARD_IO_REQUEST *pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    Check(SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, answer, &length),
          "SCardTransmit " + Hex(apdu.data(), std::min<size_t>(apdu.size(), 8)));
    return Bytes(answer, answer + length);
  }

  // Runs APDU number `i` of a workload and checks its answer.
  void Run(Kind kind, uint64_t i) {
    switch (kind) {
      // Le 8 gives 8 bytes plus 90 00, so 10 in all.
      case Kind::kChallenge: Expect(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), 10, "GET CHALLENGE"); return;
      case Kind::kUpdate: {
        Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 0xFF};
        // Byte j is (i * 7 + j) mod 256, so successive APDUs write different data: for i = 1 the
        // data starts 07 08 09.
        for (size_t j = 0; j < 255; ++j) apdu.push_back(static_cast<uint8_t>(i * 7 + j));
        Expect(Transmit(apdu), 2, "UPDATE BINARY");
        // The data is kept so a later READ in the same session can be compared with it.
        written_.assign(apdu.begin() + 5, apdu.end());
        return;
      }
      case Kind::kRead: {
        const Bytes answer = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
        // Le 00 asks for 256 bytes, which with 90 00 makes 258.
        Expect(answer, 258, "READ BINARY");
        // Compares the first 255 answer bytes with the last UPDATE. The check is skipped when no
        // UPDATE ran on this session, for example when the workload filter left it out.
        if (!written_.empty() && !std::equal(written_.begin(), written_.end(), answer.begin())) {
          throw std::runtime_error("READ BINARY gave back other bytes than UPDATE BINARY wrote");
        }
        return;
      }
    }
  }

  // Runs APDUs `first` .. `first + count - 1` and returns the seconds they took.
  double Time(Kind kind, uint64_t first, int count) {
    const auto start = Clock::now();
    for (int j = 0; j < count; ++j) Run(kind, first + static_cast<uint64_t>(j));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  static void Expect(const Bytes &answer, size_t length, const char *what) {
    // The length is checked first, then that the answer ends in status word 90 00.
    if (answer.size() != length || answer[length - 2] != 0x90 || answer[length - 1] != 0x00) {
      throw std::runtime_error(std::string(what) + " answered " + Hex(answer.data(), answer.size()));
    }
  }

  SCARDHANDLE card_ = 0;
  DWORD protocol_;
  Bytes written_;
};

// Bursts per loop: enough that the median stands when some of them meet the machine's other
// work, short enough (a few milliseconds each) that both sides of a pair meet the same.
constexpr int kBursts = 40;

int Count(const LoopOptions &o, const Workload &w, bool real) {
  if (o.count > 0) return o.count;
  // Readers with realistic timing get far fewer APDUs.
  if (real) return o.smoke ? 2 : (Short(w) ? 40 : 8);
  return o.smoke ? (Short(w) ? 60 : 20) : (Short(w) ? 20000 : 4000);
}

// A substring test, so an empty filter chooses every workload.
bool Chosen(const LoopOptions &o, const Workload &w) { return WorkloadName(w).find(o.workload) != std::string::npos; }

}  // namespace

void Check(LONG rv, const std::string &what) {
  if (rv != SCARD_S_SUCCESS) throw std::runtime_error(what + ": " + pcsc_stringify_error(rv));
}

const Workload kWorkloads[6] = {
    {Kind::kChallenge, SCARD_PROTOCOL_T0}, {Kind::kChallenge, SCARD_PROTOCOL_T1}, {Kind::kUpdate, SCARD_PROTOCOL_T0},
    {Kind::kUpdate, SCARD_PROTOCOL_T1},    {Kind::kRead, SCARD_PROTOCOL_T0},      {Kind::kRead, SCARD_PROTOCOL_T1},
};

std::string WorkloadName(const Workload &w) {
  const char *t = w.protocol == SCARD_PROTOCOL_T0 ? "T=0" : "T=1";
  switch (w.kind) {
    case Kind::kChallenge: return std::string("GET CHALLENGE, 8 bytes, ") + t;
    case Kind::kUpdate: return std::string("UPDATE BINARY, 255-byte command, ") + t;
    case Kind::kRead: return std::string("READ BINARY, 256-byte answer, ") + t;
  }
  return "?";
}

bool Short(const Workload &w) { return w.kind == Kind::kChallenge; }

int BurstsPerLoop(const LoopOptions &o) { return o.smoke ? 2 : kBursts; }

Bursts MeasureBursts(SCARDCONTEXT context, const LoopOptions &o, const std::vector<Target> &targets) {
  Bursts bursts;
  const int rounds = BurstsPerLoop(o);
  for (DWORD protocol : {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1}) {
    std::vector<std::unique_ptr<Session>> sessions;
    // One session per target for this protocol. All of them are disconnected before the other
    // protocol's sessions open, and kWorkloads order runs UPDATE before READ on them.
    for (const Target &t : targets) sessions.push_back(std::make_unique<Session>(context, t.reader, protocol));
    for (int k = 0; k < int(std::size(kWorkloads)); ++k) {
      const Workload &w = kWorkloads[k];
      if (w.protocol != protocol || !Chosen(o, w)) continue;
      // APDUs per burst: 20000 / 40 = 500 for GET CHALLENGE, 4000 / 40 = 100 otherwise, and at
      // least 1.
      const int each = std::max(1, Count(o, w, false) / rounds);
      for (auto &session : sessions) session->Time(w.kind, 0, std::min(each, 100));  // warm-up
      for (int b = 0; b < rounds; ++b) {
        for (size_t n = 0; n < targets.size(); ++n) {
          // Even bursts take the targets in order and odd ones in reverse: with three targets, 0 1
          // 2, then 2 1 0.
          const size_t i = b % 2 == 0 ? n : targets.size() - 1 - n;
          // Starting at b * each gives every burst its own UPDATE data.
          const double seconds = sessions[i]->Time(w.kind, uint64_t(b) * each, each);
          bursts[targets[i].label][k].push_back(each / seconds);
        }
      }
    }
  }
  return bursts;
}

std::map<int, WireFigure> MeasureWire(SCARDCONTEXT context, const LoopOptions &o, const Target &real) {
  std::map<int, WireFigure> figures;
  for (DWORD protocol : {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1}) {
    Session session(context, real.reader, protocol);
    for (int k = 0; k < int(std::size(kWorkloads)); ++k) {
      const Workload &w = kWorkloads[k];
      if (w.protocol != protocol || !Chosen(o, w)) continue;
      const int count = Count(o, w, true);
      session.Run(w.kind, 0);  // warm-up
      // Clears the reader's wire counter just before the timed loop. The reply to the second "wire
      // clear" then carries the wire-us gathered during it.
      SimControl(real.socket, "wire clear");
      const double seconds = session.Time(w.kind, 0, count);
      const double wireUs = double(ReplyNumber(SimControl(real.socket, "wire clear"), "wire-us"));
      // 8 APDUs in 0.04 s give 0.04 * 1000 / 8 = 5 ms per APDU. The wire time goes from
      // microseconds to milliseconds and is divided by the same count.
      figures[k] = {seconds * 1000 / count, wireUs / 1000.0 / count};
    }
  }
  return figures;
}

}  // namespace bench
