// The handler's host with the slotrw driver, and pcscd's polling thread imitated: the card loses
// power behind pcscd (the system sleeps and wakes, the reader is unplugged and put back with the
// card left in) while that thread waits on the handler or while it is between two waits; a
// transmit answered "no card" while the card stays in; transmits that time out on a card that
// lost power. pcscd powers a card only when it sees it arrive, so whatever happens it must hear
// the card go and come, and the card must work again. Neither a card pulled nor one a client
// powered itself is taken for a loss of power.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clock.h"
#include "ifd_host.h"
#include "kernel_control.h"
#include "log_capture.h"
#include "sim.h"
#include "smclib.h"

namespace {

using ifd::Ifd;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kLun = 0;

std::string Socket(const std::string &name) {
  return "/tmp/slotrw-ifd-loss-" + std::to_string(getpid()) + "-" + name + ".sock";
}

void Control(const std::string &socket, const std::string &line) {
  std::string reply, error;
  ASSERT_TRUE(sim::ControlRequest(socket, line, &reply, &error)) << line << ": " << error;
  ASSERT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
}

// Where pcscd's polling thread may be when the card loses power.
enum class Window {
  kWaiting,         // inside its wait on the handler's held tracking request
  kBeforeWait,      // between two waits: it has asked for presence and not yet waited again
  kBeforePresence,  // between two waits: its wait ended and it has not yet asked for presence
};

// pcscd's polling thread as it runs against the handler, and what pcscd makes of the answers: it
// asks for presence, waits (with the long timeout pcscd uses while a card is in use) and asks
// again; a card it sees arrive it powers up at once. Every presence answer that differs from the
// one before is recorded, and each power-up as kSuccess or its failure.
class PcscdPoller {
 public:
  enum class Event { kGone, kCame, kPoweredUp, kPowerUpFailed };

  explicit PcscdPoller(int waitMs) : waitMs_(waitMs), thread_([this] { Run(); }) {}
  ~PcscdPoller() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    ifd::StopCardEvents(kLun);
    thread_.join();
  }

  // Waits until the events since the last call include `want` after everything before it.
  bool Saw(Event want, seconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    const bool seen = changed_.wait_for(
        guard, bound, [&] { return std::find(events_.begin(), events_.end(), want) != events_.end(); });
    if (seen) events_.erase(events_.begin(), std::find(events_.begin(), events_.end(), want) + 1);
    return seen;
  }

  // Waits for pcscd's next power-up: true when it worked, false when it failed.
  std::optional<bool> PowerUp(seconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    auto power = events_.end();
    changed_.wait_for(guard, bound, [&] {
      power = std::find_if(events_.begin(), events_.end(),
                           [](Event e) { return e == Event::kPoweredUp || e == Event::kPowerUpFailed; });
      return power != events_.end();
    });
    if (power == events_.end()) return std::nullopt;
    const bool worked = *power == Event::kPoweredUp;
    events_.erase(events_.begin(), power + 1);
    return worked;
  }

  // The events not yet taken by Saw.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

  // Stops the thread's current wait, as pcscd does at a disconnect that powers the card down,
  // and keeps the thread at `where` until Go(). False when it did not get there.
  bool HoldAt(Window where) {
    std::unique_lock<std::mutex> guard(lock_);
    holdAt_ = where;
    guard.unlock();
    ifd::StopCardEvents(kLun);
    guard.lock();
    return changed_.wait_for(guard, seconds(10), [&] { return heldAt_ == where; });
  }

  void Go() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      holdAt_ = Window::kWaiting;
    }
    changed_.notify_all();
  }

  // The waits that have ended so far.
  int WaitsEnded() { return waitsEnded_.load(); }

  // Forgets the presence answers given so far; FirstAnswer is the first one after this.
  void Mark() {
    std::lock_guard<std::mutex> guard(lock_);
    answers_.clear();
  }
  std::optional<Ifd> FirstAnswer() {
    std::lock_guard<std::mutex> guard(lock_);
    return answers_.empty() ? std::nullopt : std::optional<Ifd>(answers_.front());
  }

 private:
  void HoldIfAsked(Window here) {
    std::unique_lock<std::mutex> guard(lock_);
    if (holdAt_ != here) return;
    heldAt_ = here;
    changed_.notify_all();
    changed_.wait(guard, [&] { return holdAt_ != here || stop_; });
    heldAt_ = Window::kWaiting;
  }

  void Record(Event event) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }

  bool Stopping() {
    std::lock_guard<std::mutex> guard(lock_);
    return stop_;
  }

  void Run() {
    Ifd last = Ifd::kSuccess;
    while (!Stopping()) {
      HoldIfAsked(Window::kBeforePresence);
      const Ifd now = ifd::Presence(kLun);
      {
        std::lock_guard<std::mutex> guard(lock_);
        answers_.push_back(now);
      }
      if (now != last && (now == Ifd::kIccPresent || now == Ifd::kIccNotPresent)) {
        last = now;
        Record(now == Ifd::kIccPresent ? Event::kCame : Event::kGone);
        if (now == Ifd::kIccPresent) {
          uint8_t atr[33];
          size_t atrLength = sizeof atr;
          Record(ifd::Power(kLun, 500, atr, &atrLength) == Ifd::kSuccess ? Event::kPoweredUp : Event::kPowerUpFailed);
        }
      }
      HoldIfAsked(Window::kBeforeWait);
      ifd::WaitForCardEvent(kLun, waitMs_);
      waitsEnded_.fetch_add(1);
    }
  }

  const int waitMs_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  Window holdAt_ = Window::kWaiting;  // kWaiting: hold nowhere
  Window heldAt_ = Window::kWaiting;
  std::vector<Event> events_;
  std::vector<Ifd> answers_;
  std::atomic<int> waitsEnded_{0};
  std::thread thread_;
};

using Event = PcscdPoller::Event;

// A client's exchange after pcscd powered the card: T=1 echo or T=0 select.
Ifd UseCard(bool t1) {
  if (Ifd answer = ifd::SetProtocol(kLun, t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0); answer != Ifd::kSuccess)
    return answer;
  const std::vector<uint8_t> apdu = t1 ? std::vector<uint8_t>{0x80, 0xEC, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00}
                                       : std::vector<uint8_t>{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  const std::vector<uint8_t> want =
      t1 ? std::vector<uint8_t>{0xAB, 0xCD, 0x90, 0x00} : std::vector<uint8_t>{0x90, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  const Ifd answer =
      ifd::Transmit(kLun, t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0, apdu.data(), apdu.size(), rx, &rxLength);
  if (answer != Ifd::kSuccess) return answer;
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLength), want);
  return answer;
}

struct LossCase {
  const char *name;
  std::vector<std::string> lines;  // on the reader's control socket
  Window window;
};

void PrintTo(const LossCase &loss, std::ostream *out) { *out << loss.name; }

// Whatever a test left open goes, so one failure does not fail the tests after it.
class ChannelClosed : public testing::Test {
 protected:
  void TearDown() override {
    // The handler's log says what it made of the card's moves.
    if (HasFailure()) {
      for (const std::string &line : log_capture::Lines()) std::cerr << "  log: " << line << "\n";
    }
    ifd::CloseChannel(kLun);
    EXPECT_EQ(ifd::VerifierFindings(), 0u);
  }
};

class CardLosesPowerBehindPcscd : public ChannelClosed, public testing::WithParamInterface<LossCase> {};

// The card is powered and in use when it loses power. Whichever window the polling thread is
// in, its next presence answer says the card went, the one after says it came, pcscd's power-up
// works, and the client's next exchange too. pcscd's wait is long, so only news from the
// handler can end it in time.
TEST_P(CardLosesPowerBehindPcscd, NextPresenceAnswerReportsItAndAPowerUpFollows) {
  const LossCase &loss = GetParam();
  ifd::SetLogDetail(ifd::Detail::kCalls);
  log_capture::Clear();
  const std::string socket = Socket(loss.name);
  ASSERT_EQ(ifd::CreateChannel(kLun, socket), Ifd::kSuccess);
  Control(socket, "insert t1");
  {
    PcscdPoller pcscd(60000);
    ASSERT_TRUE(pcscd.Saw(Event::kPoweredUp, seconds(10)));
    ASSERT_EQ(UseCard(true), Ifd::kSuccess);
    if (loss.window == Window::kWaiting) {
      std::this_thread::sleep_for(milliseconds(100));  // into its wait
    } else {
      ASSERT_TRUE(pcscd.HoldAt(loss.window));
    }
    pcscd.Mark();
    for (const std::string &line : loss.lines) Control(socket, line);
    // The driver's once-a-second poll sees the card as new by now, so a wait that starts
    // afterwards can no longer be ended by it.
    std::this_thread::sleep_for(milliseconds(2200));
    if (loss.window != Window::kWaiting) pcscd.Go();
    ASSERT_TRUE(pcscd.Saw(Event::kGone, seconds(5))) << "pcscd never hears the card went";
    EXPECT_EQ(pcscd.FirstAnswer(), Ifd::kIccNotPresent) << "the first presence answer after the loss";
    ASSERT_TRUE(pcscd.Saw(Event::kCame, seconds(5))) << "pcscd never hears the card came";
    const std::optional<bool> poweredUp = pcscd.PowerUp(seconds(5));
    ASSERT_TRUE(poweredUp.has_value()) << "pcscd never powers the card up";
    if (!*poweredUp) {
      // The reader restarted its link at the replug; the driver's first command after it fails
      // and puts the link back in step. pcscd then powers the card when the client connects.
      uint8_t atr[33];
      size_t atrLength = sizeof atr;
      ASSERT_EQ(ifd::Power(kLun, 500, atr, &atrLength), Ifd::kSuccess) << "the client's connect powers the card";
    }
    EXPECT_EQ(UseCard(true), Ifd::kSuccess) << "the client's reconnect";
    // Told once: the card stays in pcscd's view from now on.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(pcscd.Events().empty());
  }
  EXPECT_EQ(ifd::CloseChannel(kLun), Ifd::kSuccess);
}

using CardPowerBehindPcscd = ChannelClosed;

INSTANTIATE_TEST_SUITE_P(
    Windows, CardLosesPowerBehindPcscd,
    testing::Values(LossCase{"SleepWhileWaiting", {"sleep", "wake"}, Window::kWaiting},
                    LossCase{"SleepBeforeItsWait", {"sleep", "wake"}, Window::kBeforeWait},
                    LossCase{"SleepBeforeItsPresenceQuestion", {"sleep", "wake"}, Window::kBeforePresence},
                    LossCase{"ReplugWhileWaiting", {"unplug", "replug"}, Window::kWaiting},
                    LossCase{"ReplugBeforeItsWait", {"unplug", "replug"}, Window::kBeforeWait},
                    LossCase{"ReplugBeforeItsPresenceQuestion", {"unplug", "replug"}, Window::kBeforePresence}),
    [](const testing::TestParamInfo<LossCase> &info) { return std::string(info.param.name); });

// pcscd powering the card down itself, and a card powered but not yet given a protocol, are
// not a loss of power: nothing is reported.
TEST_F(CardPowerBehindPcscd, PcscdsOwnPowerDownAndAFreshPowerUpAreNoNews) {
  const std::string socket = Socket("own");
  ASSERT_EQ(ifd::CreateChannel(kLun, socket), Ifd::kSuccess);
  Control(socket, "insert t0");
  {
    PcscdPoller pcscd(60000);
    ASSERT_TRUE(pcscd.Saw(Event::kPoweredUp, seconds(10)));
    // Powered, no protocol yet: the driver's state is below a negotiated one.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(ifd::Presence(kLun), Ifd::kIccPresent);
    ASSERT_EQ(UseCard(false), Ifd::kSuccess);
    ASSERT_EQ(ifd::Power(kLun, 501, nullptr, nullptr), Ifd::kSuccess);
    EXPECT_EQ(ifd::Presence(kLun), Ifd::kIccPresent);
    ASSERT_TRUE(pcscd.HoldAt(Window::kBeforeWait));
    pcscd.Go();
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_TRUE(pcscd.Events().empty()) << "a card pcscd powered down itself was reported as moved";
    uint8_t atr[33];
    size_t atrLength = sizeof atr;
    ASSERT_EQ(ifd::Power(kLun, 500, atr, &atrLength), Ifd::kSuccess);
    EXPECT_EQ(UseCard(false), Ifd::kSuccess);
  }
  EXPECT_EQ(ifd::CloseChannel(kLun), Ifd::kSuccess);
}

// A transmit answered "no card" (the reader's status 0xAD) while the card stays in: the held
// request is let go, so pcscd's polling thread asks again at once (and hears the card is
// still there), and the card powers up and works again at once.
TEST_F(CardPowerBehindPcscd, SpuriousNoCardOnATransmitLetsThePollingThreadAskAgain) {
  ifd::SetLogDetail(ifd::Detail::kCalls);
  log_capture::Clear();
  const std::string socket = Socket("ad");
  ASSERT_EQ(ifd::CreateChannel(kLun, socket), Ifd::kSuccess);
  Control(socket, "insert t0");
  {
    PcscdPoller pcscd(60000);
    ASSERT_TRUE(pcscd.Saw(Event::kPoweredUp, seconds(10)));
    ASSERT_EQ(UseCard(false), Ifd::kSuccess);
    std::this_thread::sleep_for(milliseconds(100));  // into its wait
    const int waits = pcscd.WaitsEnded();
    // As the reader answers a card pulled mid-exchange: status 0xAD with SW1 SW2 6F 00.
    Control(socket, "fault status AD 6F00");
    const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    uint8_t rx[258];
    size_t rxLength = sizeof rx;
    ASSERT_EQ(ifd::Transmit(kLun, SCARD_PROTOCOL_T0, select, sizeof select, rx, &rxLength), Ifd::kIccNotPresent);
    const auto asked = std::chrono::steady_clock::now() + seconds(5);
    while (pcscd.WaitsEnded() == waits && std::chrono::steady_clock::now() < asked)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_GT(pcscd.WaitsEnded(), waits) << "the polling thread still waits for a card pcscd was told is gone";
    EXPECT_TRUE(log_capture::Contains("pcscd's card state is out of date"));
    uint8_t atr[33];
    size_t atrLength = sizeof atr;
    EXPECT_EQ(ifd::Power(kLun, 500, atr, &atrLength), Ifd::kSuccess);
    EXPECT_EQ(UseCard(false), Ifd::kSuccess);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(pcscd.Events().empty()) << "the card never left";
  }
  EXPECT_EQ(ifd::CloseChannel(kLun), Ifd::kSuccess);
}

// Asks for presence, as pcscd's threads do, until the answer is `want` (the driver's poll sees a
// card come or go within a second).
bool PresenceBecomes(Ifd want) {
  for (int i = 0; i < 100; ++i) {
    if (ifd::Presence(kLun) == want) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

void PowerUp() {
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun, 500, atr, &atrLength), Ifd::kSuccess);
}

// A card pulled while pcscd has it powered left; it did not lose power behind pcscd. Once pcscd
// has heard it went, its next wait holds until a card comes.
TEST_F(CardPowerBehindPcscd, ACardPulledWhilePoweredIsNoLossOfPower) {
  ifd::SetLogDetail(ifd::Detail::kChannels);
  log_capture::Clear();
  const std::string socket = Socket("pulled");
  ASSERT_EQ(ifd::CreateChannel(kLun, socket), Ifd::kSuccess);
  Control(socket, "insert t1");
  ASSERT_TRUE(PresenceBecomes(Ifd::kIccPresent));
  PowerUp();
  ASSERT_EQ(UseCard(true), Ifd::kSuccess);
  Control(socket, "remove");
  ASSERT_TRUE(PresenceBecomes(Ifd::kIccNotPresent));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ifd::WaitForCardEvent(kLun, 700), Ifd::kSuccess);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(600)) << "the wait for a card returned at once";
  EXPECT_FALSE(log_capture::Contains("lost power behind pcscd"));
  EXPECT_EQ(ifd::CloseChannel(kLun), Ifd::kSuccess);
}

// A card a client powered itself (raw control allowed): a failed transmit there says nothing of
// a power pcscd believes in, so it fails at once instead of waiting for the poll's turn, which
// comes only at the system clock's next whole second.
TEST_F(CardPowerBehindPcscd, ATransmitOnACardPcscdNeverPoweredFailsAtOnce) {
  const std::string socket = Socket("raw");
  ASSERT_EQ(ifd::CreateChannel(kLun, socket), Ifd::kSuccess);
  Control(socket, "insert t1");
  ASSERT_TRUE(PresenceBecomes(Ifd::kIccPresent));
  ifd::SetRawControl(true);
  const ULONG cold = SCARD_COLD_RESET, t1 = SCARD_PROTOCOL_T1;
  uint8_t out[64];
  size_t returned = 0;
  const Ifd powered = ifd::Control(kLun, IOCTL_SMARTCARD_POWER, reinterpret_cast<const uint8_t *>(&cold), 4, out,
                                   sizeof out, &returned);
  const Ifd negotiated = ifd::Control(kLun, IOCTL_SMARTCARD_SET_PROTOCOL, reinterpret_cast<const uint8_t *>(&t1), 4,
                                      out, sizeof out, &returned);
  ifd::SetRawControl(false);
  ASSERT_EQ(powered, Ifd::kSuccess);
  ASSERT_EQ(negotiated, Ifd::kSuccess);
  // Just past a whole second, so that a wait for the poll's turn would last most of one.
  const uint64_t now = kernel::ClockNowUs();
  std::this_thread::sleep_for(std::chrono::microseconds(1000000 - now % 1000000 + 100000));
  // Refused by the library for the protocol, the card in use all the same.
  const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(ifd::Transmit(kLun, SCARD_PROTOCOL_T0, select, sizeof select, rx, &rxLength), Ifd::kSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << "the transmit waited for the poll";
  EXPECT_EQ(ifd::CloseChannel(kLun), Ifd::kSuccess);
}

// The card lost power behind the driver (the reader restarted with it in) and stays silent: the
// client's transmits time out one after the other, and the driver's poll, which stays away
// while any request runs, never sees the loss. A timeout is a sign of the loss as well: the poll
// gets its turn before the client hears of the failure, and pcscd's long wait ends.
TEST_F(CardPowerBehindPcscd, TransmitsThatTimeOutGiveThePollItsTurn) {
  ifd::SetLogDetail(ifd::Detail::kChannels);
  log_capture::Clear();
  const std::string socket = Socket("silent");
  ASSERT_EQ(ifd::CreateChannel(kLun, socket), Ifd::kSuccess);
  Control(socket, "insert t0");
  {
    PcscdPoller pcscd(60000);
    ASSERT_TRUE(pcscd.Saw(Event::kPoweredUp, seconds(10)));
    ASSERT_EQ(UseCard(false), Ifd::kSuccess);
    std::this_thread::sleep_for(milliseconds(100));  // into its wait
    const int waits = pcscd.WaitsEnded();
    for (const char *line : {"unplug", "replug", "fault mute-card 1000"}) Control(socket, line);
    const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    const auto start = std::chrono::steady_clock::now();
    int transmits = 0;
    while (pcscd.WaitsEnded() == waits && std::chrono::steady_clock::now() - start < seconds(4)) {
      uint8_t rx[258];
      size_t rxLength = sizeof rx;
      EXPECT_NE(ifd::Transmit(kLun, SCARD_PROTOCOL_T0, select, sizeof select, rx, &rxLength), Ifd::kSuccess);
      ++transmits;
    }
    EXPECT_GT(pcscd.WaitsEnded(), waits) << "pcscd's wait still holds after " << transmits << " transmits";
    EXPECT_TRUE(log_capture::Contains("lost power behind pcscd"));
    Control(socket, "fault clear");
  }
  EXPECT_EQ(ifd::CloseChannel(kLun), Ifd::kSuccess);
}

}  // namespace
