// The handler's host with the slotrw driver and virtual readers, without pcscd: the third reader
// is refused cleanly, a card goes through power, protocol and transmit, and nothing is left
// behind once the channels close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ifd_host.h"
#include "kernel_control.h"
#include "log_capture.h"
#include "sim.h"
#include "smclib.h"

namespace {

using ifd::Ifd;

std::string Socket(int n) {
  return "/tmp/slotrw-ifd-real-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".sock";
}

// Waits (really) until the driver's once-a-second poll has seen the card, asking as pcscd's
// polling thread does: presence, a short wait on the handler, presence again.
bool WaitForPresence(uint32_t lun, Ifd want) {
  for (int i = 0; i < 100; ++i) {
    if (ifd::Presence(lun) == want) return true;
    ifd::WaitForCardEvent(lun, 50);
  }
  return false;
}

TEST(IfdHostWithDriver, TwoReadersServedThirdRefusedNothingLeft) {
  ifd::SetLogDetail(ifd::Detail::kChannels);
  log_capture::Clear();
  ASSERT_EQ(ifd::CreateChannel(0x00000, Socket(0)), Ifd::kSuccess);
  ASSERT_EQ(ifd::CreateChannel(0x10000, Socket(1)), Ifd::kSuccess);
  EXPECT_EQ(ifd::CreateChannel(0x20000, Socket(2)), Ifd::kCommunicationError);
  EXPECT_TRUE(log_capture::Contains("reader 2: the driver did not take the reader")) << "the refusal is logged";
  EXPECT_EQ(ifd::OpenChannels(), 2u);
  EXPECT_NE(access(Socket(2).c_str(), F_OK), 0) << "the refused reader's socket is gone";

  std::string reply, error;
  ASSERT_TRUE(sim::ControlRequest(Socket(1), "insert t1", &reply, &error)) << error;
  ASSERT_TRUE(WaitForPresence(0x10000, Ifd::kIccPresent));
  EXPECT_EQ(ifd::Presence(0x00000), Ifd::kIccNotPresent);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(0x10000, 500, atr, &atrLength), Ifd::kSuccess);
  EXPECT_EQ(atr[0], 0x3B);
  ASSERT_EQ(ifd::SetProtocol(0x10000, SCARD_PROTOCOL_T1), Ifd::kSuccess);
  const uint8_t echo[] = {0x80, 0xEC, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  ASSERT_EQ(ifd::Transmit(0x10000, SCARD_PROTOCOL_T1, echo, sizeof echo, rx, &rxLength), Ifd::kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLength), (std::vector<uint8_t>{0xAB, 0xCD, 0x90, 0x00}));
  // The longest APDU the reader takes, through the driver and the link: 255 bytes echoed.
  std::vector<uint8_t> longest = {0x80, 0xEC, 0x00, 0x00, 0xFF};
  for (int i = 0; i < 255; ++i) longest.push_back(static_cast<uint8_t>(i));
  longest.push_back(0x00);
  ASSERT_EQ(longest.size(), ifd::kMaxApdu);
  rxLength = sizeof rx;
  ASSERT_EQ(ifd::Transmit(0x10000, SCARD_PROTOCOL_T1, longest.data(), longest.size(), rx, &rxLength), Ifd::kSuccess);
  ASSERT_EQ(rxLength, 257u);
  EXPECT_TRUE(std::equal(rx, rx + 255, longest.begin() + 5));
  EXPECT_EQ(rx[255], 0x90);
  uint8_t firmware[8];
  size_t length = sizeof firmware;
  ASSERT_EQ(ifd::GetAttribute(0x10000, 0x701F0, firmware, &length), Ifd::kSuccess);
  EXPECT_EQ(length, 4u);
  // The firmware as clients read it from the properties and as pcscd's log names it.
  const std::string firmwareText = ifd::FirmwareText(std::vector<uint8_t>(firmware, firmware + length));
  uint8_t properties[64];
  size_t returned = 0;
  ASSERT_EQ(ifd::Control(0x10000, ifd::kGetTlvProperties, nullptr, 0, properties, sizeof properties, &returned),
            Ifd::kSuccess);
  const std::string id = "slotrw " + firmwareText;
  ASSERT_GE(returned, 2 + id.size());
  EXPECT_EQ(properties[0], 8) << "the firmware identity first";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(properties) + 2, properties[1]), id);
  EXPECT_TRUE(log_capture::Contains("serving reader 1 (" + Socket(1) + "): slotrw ")) << "the announcement";
  EXPECT_TRUE(log_capture::Contains("reader firmware " + firmwareText));
  // No card in reader 0: power fails as "no card", not as a broken reader.
  atrLength = sizeof atr;
  EXPECT_EQ(ifd::Power(0x00000, 500, atr, &atrLength), Ifd::kIccNotPresent);

  EXPECT_EQ(ifd::CloseChannel(0x10000), Ifd::kSuccess);
  EXPECT_EQ(ifd::CloseChannel(0x00000), Ifd::kSuccess);
  EXPECT_EQ(kernel::PoolOutstanding().blocks, 0u);
  EXPECT_EQ(ifd::VerifierFindings(), 0u);
  EXPECT_FALSE(log_capture::Contains("still allocated"));
  EXPECT_TRUE(log_capture::Contains("driver unloaded, nothing left behind"));
  EXPECT_EQ(kernel::SystemThreadCount(), 0u) << "the timer's and the worker's threads after the last channel";
}

}  // namespace

namespace {

// A card pulled during a transmit: the transmit fails as "no card", the driver's card state
// follows, and the held card-tracking request sees the next card come. The wire goes to the log
// once, and stays for `slotrw-sim trace` too.
TEST(IfdHostWithDriver, CardPulledMidTransmitThenANewCard) {
  ifd::SetLogDetail(ifd::Detail::kWire);
  log_capture::Clear();
  const uint32_t lun = 0;
  ASSERT_EQ(ifd::CreateChannel(lun, Socket(5)), Ifd::kSuccess);
  std::string reply, error;
  // A card in, out and in again first, as a person trying the reader would.
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "insert t1", &reply, &error)) << error;
  ASSERT_TRUE(WaitForPresence(lun, Ifd::kIccPresent));
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "remove", &reply, &error)) << error;
  ASSERT_TRUE(WaitForPresence(lun, Ifd::kIccNotPresent));
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "insert t0", &reply, &error)) << error;
  ASSERT_TRUE(WaitForPresence(lun, Ifd::kIccPresent));
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(lun, 500, atr, &atrLength), Ifd::kSuccess);
  ASSERT_EQ(ifd::SetProtocol(lun, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  // pcscd's polling thread waits for the card to leave meanwhile.
  ifd::Presence(lun);
  std::thread leaving([&] { EXPECT_EQ(ifd::WaitForCardEvent(lun, 8000), Ifd::kSuccess); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "fault pull-card", &reply, &error)) << error;
  const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(lun, SCARD_PROTOCOL_T0, select, sizeof select, rx, &rxLength), Ifd::kIccNotPresent);
  leaving.join();
  const std::string selectOnTheWire = "D0 23 00 A4 00 0C 02 3F 00  T=0 exchange";
  EXPECT_TRUE(log_capture::Contains(selectOnTheWire));
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "trace", &reply, &error)) << error;
  EXPECT_NE(reply, "ok entries=0") << "the log took the trace away";
  // As pcscd does at the disconnect that follows: the polling thread's wait is stopped and
  // started again.
  std::thread again([&] { ifd::WaitForCardEvent(lun, 3000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ifd::StopCardEvents(lun);
  again.join();
  EXPECT_TRUE(WaitForPresence(lun, Ifd::kIccNotPresent)) << "the driver still takes the card as there";
  // pcscd's polling thread now waits for a card, looking after each wait as pcscd does (a wait
  // may end at once when the stop above found the thread between two waits).
  std::thread poller([&] {
    for (int waits = 0; waits < 10; ++waits) {
      EXPECT_EQ(ifd::WaitForCardEvent(lun, 10000), Ifd::kSuccess);
      if (ifd::Presence(lun) == Ifd::kIccPresent) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "insert t0", &reply, &error)) << error;
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6))
      << "the new card was not seen by the held request";
  EXPECT_EQ(ifd::Presence(lun), Ifd::kIccPresent);
  EXPECT_EQ(ifd::CloseChannel(lun), Ifd::kSuccess);
  EXPECT_EQ(ifd::VerifierFindings(), 0u);
  const auto lines = log_capture::Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string &line) { return line.find(selectOnTheWire) != std::string::npos; }),
            1)
      << "each byte on the wire is logged once";
}

}  // namespace

namespace {

// pcscd's event thread, as it runs against the handler: it asks for presence, waits on the
// handler's held tracking request (with a timeout) and asks again; pcscd acts only on a change
// it sees between two presence answers, so a card that leaves and comes back unseen is never
// powered again. Records each change of the answer.
class EventThread {
 public:
  explicit EventThread(uint32_t lun) : lun_(lun), thread_([this] { Run(); }) {}
  ~EventThread() {
    stop_.store(true);
    ifd::StopCardEvents(lun_);
    thread_.join();
  }

  // Waits until the answers seen since the last call include `want`, with a generous bound.
  bool Saw(Ifd want, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    const bool seen =
        changed_.wait_for(guard, bound, [&] { return std::find(seen_.begin(), seen_.end(), want) != seen_.end(); });
    if (seen) seen_.erase(seen_.begin(), std::find(seen_.begin(), seen_.end(), want) + 1);
    return seen;
  }

 private:
  void Run() {
    Ifd last = Ifd::kSuccess;
    while (!stop_.load()) {
      const Ifd now = ifd::Presence(lun_);
      if (now != last) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(now);
        last = now;
        changed_.notify_all();
      }
      ifd::WaitForCardEvent(lun_, 500);
    }
  }

  const uint32_t lun_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Ifd> seen_;
  std::thread thread_;
};

// The card is powered and in use, then something happens to it while pcscd's event thread
// waits for it to leave and a transmit fails; pcscd stops and restarts the wait at the
// disconnect. Whatever the poll sees in between, pcscd must be told the card went and came,
// so that it powers the card now in the slot.
struct FaultCase {
  const char *what;
  std::vector<std::string> during;  // control commands while the transmit runs or just after
  Ifd transmitAnswer;
};

void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.what; }

class CardBackAfterAFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CardBackAfterAFault, PcscdSeesTheCardGoAndComeAndPowersItAgain) {
  const FaultCase &fault = GetParam();
  ifd::SetLogDetail(ifd::Detail::kCalls);
  const uint32_t lun = 0;
  const std::string socket = Socket(7);
  ASSERT_EQ(ifd::CreateChannel(lun, socket), Ifd::kSuccess);
  std::string reply, error;
  ASSERT_TRUE(sim::ControlRequest(socket, "insert t0", &reply, &error)) << error;
  {
    EventThread pcscd(lun);
    ASSERT_TRUE(pcscd.Saw(Ifd::kIccPresent, std::chrono::seconds(10)));
    uint8_t atr[33];
    size_t atrLength = sizeof atr;
    ASSERT_EQ(ifd::Power(lun, 500, atr, &atrLength), Ifd::kSuccess);
    ASSERT_EQ(ifd::SetProtocol(lun, SCARD_PROTOCOL_T0), Ifd::kSuccess);
    const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    uint8_t rx[258];
    size_t rxLength = sizeof rx;
    // pcscd's event thread holds a request for the card to leave by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sim::ControlRequest(socket, fault.during[0], &reply, &error)) << error;
    EXPECT_EQ(ifd::Transmit(lun, SCARD_PROTOCOL_T0, select, sizeof select, rx, &rxLength), fault.transmitAnswer);
    for (size_t i = 1; i < fault.during.size(); ++i) {
      ASSERT_TRUE(sim::ControlRequest(socket, fault.during[i], &reply, &error)) << error;
    }
    ifd::StopCardEvents(lun);  // the client disconnects
    EXPECT_TRUE(pcscd.Saw(Ifd::kIccNotPresent, std::chrono::seconds(10))) << "pcscd never hears the card went";
    EXPECT_TRUE(pcscd.Saw(Ifd::kIccPresent, std::chrono::seconds(10))) << "pcscd never hears a card came";
    // pcscd powers the card it saw arrive; it works.
    atrLength = sizeof atr;
    ASSERT_EQ(ifd::Power(lun, 500, atr, &atrLength), Ifd::kSuccess);
    ASSERT_EQ(ifd::SetProtocol(lun, SCARD_PROTOCOL_T0), Ifd::kSuccess);
    rxLength = sizeof rx;
    ASSERT_EQ(ifd::Transmit(lun, SCARD_PROTOCOL_T0, select, sizeof select, rx, &rxLength), Ifd::kSuccess);
    EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLength), (std::vector<uint8_t>{0x90, 0x00}));
  }
  EXPECT_EQ(ifd::CloseChannel(lun), Ifd::kSuccess);
  EXPECT_EQ(ifd::VerifierFindings(), 0u);
}

// A replugged reader always reads as a new card with the old one powered before (no poll can
// see the card leave), so that case fails without fail whenever the swap goes unreported; a
// card put back right after the pull does so whenever no poll falls in between, which is
// almost always.
INSTANTIATE_TEST_SUITE_P(
    Faults, CardBackAfterAFault,
    testing::Values(
        FaultCase{"pulled mid-transmit, a new card in at once", {"fault pull-card", "insert t0"}, Ifd::kIccNotPresent},
        FaultCase{"reader unplugged, then replugged", {"unplug", "replug"}, Ifd::kResponseTimeout}),
    [](const testing::TestParamInfo<FaultCase> &info) {
      return info.index == 0 ? std::string("PulledAndReplaced") : std::string("Replugged");
    });

}  // namespace

namespace {

// A "status" field of a reader's control socket, e.g. Field(socket, "powered") == "yes".
std::string Field(const std::string &socket, const std::string &name) {
  std::string reply, error;
  if (!sim::ControlRequest(socket, "status", &reply, &error)) return "unreachable: " + error;
  const size_t at = reply.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return reply.substr(start, reply.find(' ', start) - start);
}

// Sleep and wake asked on one reader's socket reach the whole hosted system: the powered card
// is powered down and the readers lose power; on wake they come back, the card is still known
// to be there and answers again once powered up, over a link whose sequence starts anew.
TEST(IfdHostWithDriver, SystemSleepAndWakeFromTheControlSocket) {
  ifd::SetLogDetail(ifd::Detail::kChannels);
  log_capture::Clear();
  const uint32_t lun = 0x10000;
  ASSERT_EQ(ifd::CreateChannel(0x00000, Socket(6)), Ifd::kSuccess);
  ASSERT_EQ(ifd::CreateChannel(lun, Socket(7)), Ifd::kSuccess);
  std::string reply, error;
  ASSERT_TRUE(sim::ControlRequest(Socket(7), "insert t1", &reply, &error)) << error;
  ASSERT_TRUE(WaitForPresence(lun, Ifd::kIccPresent));
  const uint8_t echo[] = {0x80, 0xEC, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00};
  auto powerAndEcho = [&] {
    uint8_t atr[33];
    size_t atrLength = sizeof atr;
    ASSERT_EQ(ifd::Power(lun, 500, atr, &atrLength), Ifd::kSuccess);
    ASSERT_EQ(ifd::SetProtocol(lun, SCARD_PROTOCOL_T1), Ifd::kSuccess);
    uint8_t rx[258];
    size_t rxLength = sizeof rx;
    ASSERT_EQ(ifd::Transmit(lun, SCARD_PROTOCOL_T1, echo, sizeof echo, rx, &rxLength), Ifd::kSuccess);
    EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLength), (std::vector<uint8_t>{0xAB, 0xCD, 0x90, 0x00}));
  };
  powerAndEcho();
  ASSERT_EQ(Field(Socket(7), "powered"), "yes");

  // Asked on the other reader's socket: the system sleeps, not one reader.
  ASSERT_TRUE(sim::ControlRequest(Socket(6), "sleep", &reply, &error)) << error;
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(Field(Socket(7), "powered"), "no") << "sleep leaves the card powered";
  EXPECT_EQ(Field(Socket(7), "plugged"), "no") << "the bus still powers the reader";
  EXPECT_EQ(Field(Socket(6), "plugged"), "no");
  EXPECT_TRUE(log_capture::Contains("system asleep"));

  ASSERT_TRUE(sim::ControlRequest(Socket(7), "wake", &reply, &error)) << error;
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(Field(Socket(7), "plugged"), "yes");
  EXPECT_EQ(Field(Socket(6), "plugged"), "yes");
  EXPECT_EQ(Field(Socket(7), "present"), "yes");
  ASSERT_TRUE(WaitForPresence(lun, Ifd::kIccPresent));
  powerAndEcho();

  // Both in one request, several times over: each leaves the readers working.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sim::ControlRequest(Socket(7), "suspend", &reply, &error)) << error;
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(Field(Socket(7), "powered"), "no");
    EXPECT_EQ(Field(Socket(7), "plugged"), "yes");
    ASSERT_TRUE(WaitForPresence(lun, Ifd::kIccPresent));
    powerAndEcho();
  }
  // The reader without a card slept and woke as well and still sees one arrive.
  ASSERT_TRUE(sim::ControlRequest(Socket(6), "insert t0", &reply, &error)) << error;
  EXPECT_TRUE(WaitForPresence(0x00000, Ifd::kIccPresent));

  EXPECT_EQ(ifd::CloseChannel(lun), Ifd::kSuccess);
  EXPECT_EQ(ifd::CloseChannel(0x00000), Ifd::kSuccess);
  EXPECT_EQ(kernel::PoolOutstanding().blocks, 0u);
  EXPECT_EQ(ifd::VerifierFindings(), 0u);
  EXPECT_TRUE(log_capture::Contains("driver unloaded, nothing left behind"));
}

}  // namespace
