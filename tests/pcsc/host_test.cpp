// The handler's host with the fake reader driver: statuses, control checking, channel life,
// card tracking, logging and the leak accounting after the last channel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "fake_reader.h"
#include "ifd_host.h"
#include "kernel_control.h"
#include "log_capture.h"
#include "probe_database.h"
#include "sim.h"
#include "slotrw_version.h"
#include "smclib.h"

extern "C" {
#include <PCSC/debuglog.h>
}
#include <PCSC/reader.h>

namespace {

using ifd::Ifd;

constexpr uint32_t kLun0 = 0x00000;
constexpr uint32_t kLun1 = 0x10000;

std::string TempSocket(const std::string &name) {
  return "/tmp/slotrw-ifd-test-" + std::to_string(getpid()) + "-" + name + ".sock";
}

// The fake driver has no presence poll: the test moves its card in.
void CardIn(int slot) { fake_reader::MoveCard(fake_reader::Smartcard(kernel::SlotTopDevice(slot)), SCARD_PRESENT); }

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---- statuses ----------------------------------------------------------------------------

struct StatusCase {
  NTSTATUS status;
  ifd::Op op;
  Ifd expected;
  const char *name;
};

TEST(IfdStatusTable, MapsEachStatusOnceWithCallSpecificFailures) {
  const StatusCase cases[] = {
      {STATUS_SUCCESS, ifd::Op::kGeneral, Ifd::kSuccess, "STATUS_SUCCESS"},
      {STATUS_SUCCESS, ifd::Op::kPower, Ifd::kSuccess, "STATUS_SUCCESS"},
      {STATUS_IO_TIMEOUT, ifd::Op::kGeneral, Ifd::kResponseTimeout, "STATUS_IO_TIMEOUT"},
      {STATUS_IO_TIMEOUT, ifd::Op::kPower, Ifd::kResponseTimeout, "STATUS_IO_TIMEOUT"},
      {STATUS_IO_TIMEOUT, ifd::Op::kProtocol, Ifd::kErrorPtsFailure, "STATUS_IO_TIMEOUT"},
      {STATUS_PARITY_ERROR, ifd::Op::kGeneral, Ifd::kCommunicationError, "STATUS_PARITY_ERROR"},
      {STATUS_INVALID_DEVICE_STATE, ifd::Op::kPower, Ifd::kErrorPowerAction, "STATUS_INVALID_DEVICE_STATE"},
      {STATUS_NOT_SUPPORTED, ifd::Op::kProtocol, Ifd::kErrorPtsFailure, "STATUS_NOT_SUPPORTED"},
      {STATUS_NOT_SUPPORTED, ifd::Op::kAttribute, Ifd::kErrorTag, "STATUS_NOT_SUPPORTED"},
      {STATUS_NOT_SUPPORTED, ifd::Op::kGeneral, Ifd::kNotSupported, "STATUS_NOT_SUPPORTED"},
      {STATUS_NO_MEDIA, ifd::Op::kPower, Ifd::kIccNotPresent, "STATUS_NO_MEDIA"},
      {STATUS_BUFFER_TOO_SMALL, ifd::Op::kAttribute, Ifd::kErrorInsufficientBuffer, "STATUS_BUFFER_TOO_SMALL"},
      {STATUS_DEVICE_REMOVED, ifd::Op::kGeneral, Ifd::kNoSuchDevice, "STATUS_DEVICE_REMOVED"},
      {STATUS_CANCELLED, ifd::Op::kGeneral, Ifd::kCommunicationError, "STATUS_CANCELLED"},
      {NTSTATUS(0xC0123456), ifd::Op::kGeneral, Ifd::kCommunicationError, "0xC0123456"},
  };
  for (const StatusCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ifd::ToIfd(static_cast<uint32_t>(c.status), c.op), c.expected) << ifd::IfdName(c.expected);
    EXPECT_EQ(ifd::StatusName(static_cast<uint32_t>(c.status)), c.name);
  }
}

// ---- control checking --------------------------------------------------------------------

struct ControlCase {
  const char *what;
  uint32_t code;
  std::vector<uint8_t> input;
  size_t output;
  bool allowed;            // with SLOTRW_IFD_RAW_CONTROL=1
  size_t handedOut;        // when allowed
  bool pcscdOnly = false;  // power, protocol, transmit: refused by default however well formed
};

std::vector<uint8_t> Word(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<uint8_t> TransmitRequest(uint32_t protocol, uint32_t pciLength, size_t apdu) {
  std::vector<uint8_t> b = Word(protocol);
  std::vector<uint8_t> l = Word(pciLength);
  b.insert(b.end(), l.begin(), l.end());
  b.resize(b.size() + apdu, 0x00);
  return b;
}

TEST(IfdControlCheck, OnlyKnownRequestsWithSoundBuffersPass) {
  const ControlCase cases[] = {
      {"attribute", IOCTL_SMARTCARD_GET_ATTRIBUTE, Word(0x701F0), 4, true, 4},
      {"attribute, short tag", IOCTL_SMARTCARD_GET_ATTRIBUTE, {1, 2}, 4, false, 0},
      {"state", IOCTL_SMARTCARD_GET_STATE, {}, 4, true, 4},
      {"state, answer too small", IOCTL_SMARTCARD_GET_STATE, {}, 3, false, 0},
      {"state with input", IOCTL_SMARTCARD_GET_STATE, {1}, 4, false, 0},
      {"last error", IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4, true, 4},
      {"power down", IOCTL_SMARTCARD_POWER, Word(SCARD_POWER_DOWN), 0, true, 0, true},
      {"cold reset", IOCTL_SMARTCARD_POWER, Word(SCARD_COLD_RESET), 33, true, 33, true},
      {"warm reset", IOCTL_SMARTCARD_POWER, Word(SCARD_WARM_RESET), 33, true, 33, true},
      {"power action 3", IOCTL_SMARTCARD_POWER, Word(3), 33, false, 0},
      {"power action all ones", IOCTL_SMARTCARD_POWER, Word(0xFFFFFFFF), 33, false, 0},
      {"protocol T=1", IOCTL_SMARTCARD_SET_PROTOCOL, Word(SCARD_PROTOCOL_T1), 4, true, 4, true},
      {"protocol T=0|T=1", IOCTL_SMARTCARD_SET_PROTOCOL, Word(3), 4, true, 4, true},
      {"protocol raw", IOCTL_SMARTCARD_SET_PROTOCOL, Word(SCARD_PROTOCOL_RAW), 4, false, 0},
      {"protocol none", IOCTL_SMARTCARD_SET_PROTOCOL, Word(0), 4, false, 0},
      {"transmit", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T0, 8, 5), 100000, true,
       ifd::kMaxControlOutput, true},
      // A longer header leaves fewer APDU bytes: 4 is the least an APDU has.
      {"transmit, pci leaves 4 APDU bytes", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T1, 12, 8), 300,
       true, ifd::kMaxControlOutput, true},
      {"transmit, pci leaves 3 APDU bytes", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T1, 13, 8), 300,
       false, 0},
      {"transmit, pci longer than request", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T0, 4000, 5), 300,
       false, 0},
      {"transmit, pci shorter than header", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T0, 4, 5), 300,
       false, 0},
      {"transmit, raw protocol", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_RAW, 8, 5), 300, false, 0},
      {"transmit, 3-byte APDU", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T0, 8, 3), 300, false, 0},
      {"transmit, over-long", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T1, 8, 300), 300, false, 0},
      {"transmit, no room for SW", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T1, 8, 5), 9, false, 0},
      {"tracking is the service's", IOCTL_SMARTCARD_IS_PRESENT, {}, 0, false, 0},
      {"absent tracking", IOCTL_SMARTCARD_IS_ABSENT, {}, 0, false, 0},
      {"set attribute", IOCTL_SMARTCARD_SET_ATTRIBUTE, Word(0x701F0), 0, false, 0},
      {"eject", IOCTL_SMARTCARD_EJECT, {}, 0, false, 0},
      {"feature request", ifd::kGetFeatureRequest, {}, 256, true, 256},
      {"feature request with input", ifd::kGetFeatureRequest, {1}, 256, false, 0},
      {"properties", ifd::kGetTlvProperties, {}, 256, true, 256},
      {"unknown code", 0x00310FFC, {}, 0, false, 0},
      {"all ones", 0xFFFFFFFF, {}, 0, false, 0},
  };
  for (const bool raw : {false, true}) {
    ifd::SetRawControl(raw);
    for (const ControlCase &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (raw ? ", raw control allowed" : ", by default"));
      const ifd::ControlVerdict v = ifd::CheckControl(c.code, c.input.data(), c.input.size(), c.output);
      const bool allowed = c.allowed && (raw || !c.pcscdOnly);
      EXPECT_EQ(v.allowed, allowed) << v.why;
      if (allowed) {
        EXPECT_EQ(v.outputLength, c.handedOut);
      } else {
        EXPECT_FALSE(v.why.empty());
        EXPECT_EQ(v.kind == ifd::Refusal::kCardControl, c.allowed && c.pcscdOnly) << v.why;
      }
    }
  }
  ifd::SetRawControl(false);
  EXPECT_FALSE(ifd::CheckControl(IOCTL_SMARTCARD_GET_STATE, nullptr, 4, 4).allowed) << "length without a buffer";
}

// The setting is read once per process, so each value is judged in a process of its own: only
// an exact "1" allows raw control.
TEST(IfdControlCheck, OnlyAnExactOneInTheEnvironmentAllowsRawControl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *value;  // nullptr: unset
    bool allowed;
  };
  const Case cases[] = {{"1", true}, {"10", false}, {"1 ", false}, {"0", false}, {"", false}, {nullptr, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? "'" + std::string(c.value) + "'" : std::string("unset"));
    if (c.value) {
      setenv("SLOTRW_IFD_RAW_CONTROL", c.value, 1);
    } else {
      unsetenv("SLOTRW_IFD_RAW_CONTROL");
    }
    EXPECT_EXIT(_exit(ifd::RawControlAllowed() ? 3 : 4), testing::ExitedWithCode(c.allowed ? 3 : 4), "");
  }
  unsetenv("SLOTRW_IFD_RAW_CONTROL");
}

// ---- channels with the fake driver -------------------------------------------------------

class IfdHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reader::Reset();
    log_capture::Clear();
    ifd::SetLogDetail(ifd::Detail::kCalls);
  }
  void TearDown() override {
    ifd::CloseChannel(kLun0);
    ifd::CloseChannel(kLun1);
    EXPECT_EQ(ifd::OpenChannels(), 0u);
    EXPECT_EQ(ifd::VerifierFindings(), 0u);
    EXPECT_EQ(kernel::PoolOutstanding().blocks, 0u) << "the driver's pool after the last channel";
    EXPECT_EQ(kernel::SystemThreadCount(), 0u) << "the system's threads after the last channel";
  }
};

TEST_F(IfdHostTest, ChannelServesPowerTransmitPresenceAndGoesAwayCleanly) {
  const std::string socket = TempSocket("a");
  ASSERT_EQ(ifd::CreateChannel(kLun0, socket), Ifd::kSuccess);
  EXPECT_TRUE(Exists(socket));
  EXPECT_EQ(ifd::CreateChannel(kLun0, socket), Ifd::kCommunicationError) << "the same reader twice";

  // The reader's control socket is served from inside the host.
  std::string reply, error;
  ASSERT_TRUE(sim::ControlRequest(socket, "insert t0", &reply, &error)) << error;
  EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  CardIn(0);

  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLength),
            std::vector<uint8_t>(fake_reader::kAtr, fake_reader::kAtr + fake_reader::kAtrLength));
  EXPECT_EQ(ifd::LastAtr(kLun0), std::vector<uint8_t>(atr, atr + atrLength));
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);

  // pcscd's room for the ATR: exactly enough, then one byte short.
  atrLength = fake_reader::kAtrLength;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess) << "ATR exactly as long as pcscd's room";
  EXPECT_EQ(atrLength, size_t(fake_reader::kAtrLength));
  atrLength = fake_reader::kAtrLength - 1;
  EXPECT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kErrorPowerAction) << "ATR one byte longer than pcscd's room";
  EXPECT_EQ(atrLength, 0u);

  EXPECT_EQ(ifd::SetProtocol(kLun0, 3), Ifd::kProtocolNotSupported) << "pcscd names one protocol";
  ASSERT_EQ(ifd::SetProtocol(kLun0, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  const uint8_t apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  ASSERT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, sizeof apdu, rx, &rxLength), Ifd::kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLength), (std::vector<uint8_t>{0x90, 0x00}));
  const auto calls = fake_reader::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().function, RDF_TRANSMIT);

  // The longest APDU the reader takes reaches the driver whole.
  std::vector<uint8_t> longest = {0x00, 0xD6, 0x00, 0x00, 0xFF};
  longest.resize(4 + 1 + 255, 0x5A);
  longest.push_back(0x00);
  ASSERT_EQ(longest.size(), ifd::kMaxApdu);
  ASSERT_EQ(longest.size(), 261u);
  rxLength = sizeof rx;
  ASSERT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, longest.data(), longest.size(), rx, &rxLength), Ifd::kSuccess);
  const auto withLongest = fake_reader::Calls();
  ASSERT_EQ(withLongest.back().function, RDF_TRANSMIT);
  EXPECT_EQ(withLongest.back().request.size(), sizeof(SCARD_IO_REQUEST) + longest.size());

  // Bad buffers are refused before the driver sees them; one byte over the longest APDU is
  // something the reader does not support, not a communication failure.
  rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, 3, rx, &rxLength), Ifd::kCommunicationError);
  longest.push_back(0);
  rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, longest.data(), longest.size(), rx, &rxLength), Ifd::kNotSupported);
  std::vector<uint8_t> huge(300, 0);
  rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, huge.data(), huge.size(), rx, &rxLength), Ifd::kNotSupported);
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_RAW, apdu, sizeof apdu, rx, &rxLength), Ifd::kProtocolNotSupported);
  EXPECT_EQ(fake_reader::Calls().size(), withLongest.size());

  EXPECT_EQ(ifd::Power(kLun0, 501, nullptr, nullptr), Ifd::kSuccess);
  EXPECT_TRUE(ifd::LastAtr(kLun0).empty());
  EXPECT_TRUE(
      log_capture::Contains("reader 0: transmit T=0 00 A4 00 00 02 3F 00 -> 90 00 -> STATUS_SUCCESS (IFD_SUCCESS)"));

  ASSERT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  EXPECT_FALSE(Exists(socket)) << "the control socket goes with the channel";
  EXPECT_EQ(ifd::CloseChannel(kLun0), Ifd::kNoSuchDevice);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kNoSuchDevice);
}

TEST_F(IfdHostTest, TwoReadersEachInTheirOwnSlotAndPortWindow) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("b0")), Ifd::kSuccess);
  ASSERT_EQ(ifd::CreateChannel(kLun1, TempSocket("b1")), Ifd::kSuccess);
  EXPECT_EQ(ifd::OpenChannels(), 2u);
  ASSERT_NE(kernel::SlotTopDevice(0), nullptr);
  ASSERT_NE(kernel::SlotTopDevice(1), nullptr);
  // Closing the first leaves the second working.
  EXPECT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  EXPECT_EQ(kernel::SlotTopDevice(0), nullptr);
  CardIn(1);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  EXPECT_EQ(ifd::Power(kLun1, 500, atr, &atrLength), Ifd::kSuccess);
}

// What the handler does as pcscd unloads it: nothing while a reader is open (a process may end
// with readers open), everything once the last closed, and a later channel starts afresh.
TEST_F(IfdHostTest, ReleaseWaitsForTheLastChannelAndTheNextChannelStartsAfresh) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("r0")), Ifd::kSuccess);
  EXPECT_FALSE(ifd::ReleaseHost());
  EXPECT_EQ(ifd::OpenChannels(), 1u);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent) << "the refused release left the channel working";
  ASSERT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  EXPECT_TRUE(ifd::ReleaseHost());

  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("r1")), Ifd::kSuccess);
  CardIn(0);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  EXPECT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
}

TEST_F(IfdHostTest, ARequestLeftBehindIsReportedAndNothingIsFreedUnderIt) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("q")), Ifd::kSuccess);
  PIRP left = IoAllocateIrp(1, FALSE);
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  EXPECT_TRUE(log_capture::Contains("the driver left requests behind")) << "the system cannot stop";
  EXPECT_FALSE(ifd::ReleaseHost());
  IoFreeIrp(left);
  EXPECT_EQ(kernel::StopSystemThreads(), kernel::SystemStop::kStopped);
}

TEST_F(IfdHostTest, UnreachableSocketFolderFailsTheChannelAndLeavesNothing) {
  EXPECT_EQ(ifd::CreateChannel(kLun0, "/nonexistent-folder/reader.sock"), Ifd::kCommunicationError);
  EXPECT_EQ(ifd::OpenChannels(), 0u);
  EXPECT_EQ(kernel::SlotTopDevice(0), nullptr);
  EXPECT_TRUE(log_capture::Contains("control socket"));
  // The same reader can be made afterwards.
  EXPECT_EQ(ifd::CreateChannel(kLun0, TempSocket("c")), Ifd::kSuccess);
}

TEST_F(IfdHostTest, AReaderOfAFolderEntryKeepsItsCardAcrossChannelsAndSaysWhenItIgnoresTheState) {
  char dir[] = "/tmp/slotrw-ifd-folder-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string socket = std::string(dir) + "/control.sock", state = std::string(dir) + "/control.state";
  std::string reply, error;
  ASSERT_EQ(ifd::CreateChannel(kLun0, dir), Ifd::kSuccess);
  ASSERT_TRUE(sim::ControlRequest(socket, "insert dual", &reply, &error)) << error;
  ifd::CloseChannel(kLun0);
  ASSERT_EQ(ifd::CreateChannel(kLun0, dir), Ifd::kSuccess);
  ASSERT_TRUE(sim::ControlRequest(socket, "status", &reply, &error)) << error;
  EXPECT_NE(reply.find("present=yes"), std::string::npos) << reply;
  EXPECT_NE(reply.find("card=dual"), std::string::npos) << reply;
  ifd::CloseChannel(kLun0);

  // A damaged file: one error line naming it, and an empty slot.
  FILE *f = std::fopen(state.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("slotrw-slot-state 1\ninsert dual\nfault stuck-busy\n", f);
  std::fclose(f);
  log_capture::Clear();
  ASSERT_EQ(ifd::CreateChannel(kLun0, dir), Ifd::kSuccess);
  ASSERT_TRUE(sim::ControlRequest(socket, "status", &reply, &error)) << error;
  EXPECT_NE(reply.find("present=no"), std::string::npos) << reply;
  size_t said = 0;
  for (const std::string &line : log_capture::Lines()) said += line.find(state + " was ignored") != std::string::npos;
  EXPECT_EQ(said, 1u);
  ifd::CloseChannel(kLun0);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// An entry naming the socket itself gives the reader no folder of its own: a state file beside
// the socket is neither restored nor written.
TEST_F(IfdHostTest, AReaderWhoseEntryNamesItsSocketKeepsNoState) {
  char dir[] = "/tmp/slotrw-ifd-named-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string socket = std::string(dir) + "/control.sock", state = sim::StatePathFor(socket);
  const std::string kept = "slotrw-slot-state 1\ninsert dual\n";
  FILE *f = std::fopen(state.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kept.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(chmod(state.c_str(), 0600), 0);
  ASSERT_EQ(ifd::CreateChannel(kLun0, socket), Ifd::kSuccess);
  std::string reply, error;
  ASSERT_TRUE(sim::ControlRequest(socket, "status", &reply, &error)) << error;
  EXPECT_NE(reply.find("present=no"), std::string::npos) << reply;
  ASSERT_TRUE(sim::ControlRequest(socket, "insert t1", &reply, &error)) << error;
  EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
  ifd::CloseChannel(kLun0);
  f = std::fopen(state.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[128] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(text, got), kept) << "the file beside the socket was written";
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST_F(IfdHostTest, ClientControlRequestsAreCheckedThenServed) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("d")), Ifd::kSuccess);
  uint8_t out[64];
  size_t returned = 99;
  EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, out, sizeof out, &returned), Ifd::kSuccess);
  ASSERT_EQ(returned, 4u);
  uint32_t state;
  std::memcpy(&state, out, 4);
  EXPECT_EQ(state, uint32_t(SCARD_ABSENT));

  const size_t before = fake_reader::Calls().size();
  EXPECT_EQ(ifd::Control(kLun0, 0x12345678, nullptr, 0, out, sizeof out, &returned), Ifd::kErrorNotSupported);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, out, sizeof out, &returned),
            Ifd::kErrorNotSupported);
  const std::vector<uint8_t> big(ifd::kMaxControlInput + 1, 0);
  EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_TRANSMIT, big.data(), big.size(), out, sizeof out, &returned),
            Ifd::kErrorNotSupported);
  EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, nullptr, 4, &returned),
            Ifd::kCommunicationError);
  EXPECT_EQ(fake_reader::Calls().size(), before) << "nothing refused reached the driver";
  EXPECT_TRUE(log_capture::Contains("unknown control code 0x12345678"));

  // The feature request lists the properties, which name the firmware and short APDUs only.
  ASSERT_EQ(ifd::Control(kLun0, ifd::kGetFeatureRequest, nullptr, 0, out, sizeof out, &returned), Ifd::kSuccess);
  ASSERT_EQ(returned, 6u);
  EXPECT_EQ(out[0], FEATURE_GET_TLV_PROPERTIES);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(uint32_t(out[2]) << 24 | uint32_t(out[3]) << 16 | uint32_t(out[4]) << 8 | out[5], ifd::kGetTlvProperties);
  ASSERT_EQ(ifd::Control(kLun0, ifd::kGetTlvProperties, nullptr, 0, out, sizeof out, &returned), Ifd::kSuccess);
  const std::vector<uint8_t> properties(out, out + returned);
  const std::vector<uint8_t> shortOnly = {PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize, 4, 0, 0, 0, 0};
  EXPECT_NE(std::search(properties.begin(), properties.end(), shortOnly.begin(), shortOnly.end()), properties.end());
  EXPECT_EQ(ifd::Control(kLun0, ifd::kGetTlvProperties, nullptr, 0, out, 3, &returned), Ifd::kErrorInsufficientBuffer);
  // Room for exactly the answer is enough; one byte less is not, and then nothing is written.
  for (const uint32_t code : {ifd::kGetFeatureRequest, ifd::kGetTlvProperties}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(ifd::Control(kLun0, code, nullptr, 0, out, sizeof out, &returned), Ifd::kSuccess);
    const std::vector<uint8_t> whole(out, out + returned);
    ASSERT_FALSE(whole.empty());
    std::vector<uint8_t> exact(whole.size(), 0xEE);
    EXPECT_EQ(ifd::Control(kLun0, code, nullptr, 0, exact.data(), exact.size(), &returned), Ifd::kSuccess);
    EXPECT_EQ(returned, whole.size());
    EXPECT_EQ(exact, whole);
    std::vector<uint8_t> less(whole.size() - 1, 0xEE);
    EXPECT_EQ(ifd::Control(kLun0, code, nullptr, 0, less.data(), less.size(), &returned),
              Ifd::kErrorInsufficientBuffer);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(less, std::vector<uint8_t>(whole.size() - 1, 0xEE));
  }
  EXPECT_EQ(fake_reader::Calls().size(), before) << "nothing refused reached the driver";
}

// The attack of a second client: power, protocol and transmit through SCardControl would act
// behind pcscd's back. Refused by default, each refusal kind once at error level; with the
// diagnostic setting they reach the driver.
TEST_F(IfdHostTest, CardPowerProtocolAndTransmitAreForPcscdAloneUnlessRawControlIsSet) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("raw")), Ifd::kSuccess);
  CardIn(0);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  log_capture::Clear();
  ifd::SetLogDetail(ifd::Detail::kErrors);
  const size_t before = fake_reader::Calls().size();
  uint8_t out[300];
  size_t returned = 0;
  const std::vector<uint8_t> down = Word(SCARD_POWER_DOWN), warm = Word(SCARD_WARM_RESET), t1 = Word(SCARD_PROTOCOL_T1);
  const std::vector<uint8_t> apdu = TransmitRequest(SCARD_PROTOCOL_T0, 8, 5);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_POWER, down.data(), 4, out, sizeof out, &returned),
              Ifd::kErrorNotSupported);
    EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_POWER, warm.data(), 4, out, sizeof out, &returned),
              Ifd::kErrorNotSupported);
    EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_SET_PROTOCOL, t1.data(), 4, out, sizeof out, &returned),
              Ifd::kErrorNotSupported);
    EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_TRANSMIT, apdu.data(), apdu.size(), out, sizeof out, &returned),
              Ifd::kErrorNotSupported);
    EXPECT_EQ(ifd::Control(kLun0, 0x12345678, nullptr, 0, out, sizeof out, &returned), Ifd::kErrorNotSupported);
  }
  EXPECT_EQ(fake_reader::Calls().size(), before) << "nothing reached the driver";
  EXPECT_EQ(ifd::LastAtr(kLun0).size(), size_t(fake_reader::kAtrLength)) << "the card stays powered for pcscd";
  const std::vector<log_capture::Line> lines = log_capture::LinesWithPriority();
  size_t errors = 0, debug = 0;
  for (const log_capture::Line &l : lines) {
    errors += l.priority == PCSC_LOG_ERROR;
    debug += l.priority == PCSC_LOG_DEBUG;
  }
  EXPECT_EQ(errors, 2u) << "one error line per kind: card control and the unknown code";
  EXPECT_EQ(debug, 13u);
  EXPECT_TRUE(log_capture::Contains("SLOTRW_IFD_RAW_CONTROL=1"));

  ifd::SetRawControl(true);
  EXPECT_EQ(ifd::Control(kLun0, IOCTL_SMARTCARD_POWER, down.data(), 4, out, sizeof out, &returned), Ifd::kSuccess);
  ifd::SetRawControl(false);
  ASSERT_GT(fake_reader::Calls().size(), before);
  EXPECT_EQ(fake_reader::Calls().back().function, RDF_CARD_POWER);
}

// A client's SCardGetAttrib reaches the same capability call as pcscd's own question: the
// polling function is answered once per channel, to pcscd as it sets the reader up.
TEST_F(IfdHostTest, ThePollingFunctionIsHandedOutOncePerChannel) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("poll")), Ifd::kSuccess);
  EXPECT_TRUE(ifd::TakePollingFunction(kLun0));
  EXPECT_FALSE(ifd::TakePollingFunction(kLun0));
  EXPECT_FALSE(ifd::TakePollingFunction(kLun1)) << "no such channel";
  ASSERT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("poll2")), Ifd::kSuccess);
  EXPECT_TRUE(ifd::TakePollingFunction(kLun0)) << "a reader opened again is set up again";
}

// Without DEVICENAME the socket would go to a predictable name in a shared folder.
TEST_F(IfdHostTest, AnEntryWithoutDeviceNameIsRefusedWithAClearLine) {
  const std::string predictable = sim::DefaultSocketPath() + ".0";
  EXPECT_EQ(ifd::CreateChannel(kLun0, ""), Ifd::kCommunicationError);
  EXPECT_EQ(ifd::OpenChannels(), 0u);
  EXPECT_FALSE(Exists(predictable));
  EXPECT_TRUE(log_capture::Contains("names no DEVICENAME"));
  EXPECT_EQ(kernel::SlotTopDevice(0), nullptr);
}

// The line bug reports ask for: which reader, which package, which firmware, at info level.
TEST_F(IfdHostTest, ServingAReaderIsAnnouncedAtPcscdsDefaultLevel) {
  ifd::SetLogDetail(ifd::Detail::kErrors);
  const std::string socket = TempSocket("hello");
  ASSERT_EQ(ifd::CreateChannel(kLun0, socket), Ifd::kSuccess);
  size_t announced = 0;
  for (const log_capture::Line &l : log_capture::LinesWithPriority()) {
    if (l.text.find("serving reader 0 (" + socket + "): slotrw " SLOTRW_VERSION ", reader firmware ") ==
        std::string::npos)
      continue;
    ++announced;
    EXPECT_EQ(l.priority, PCSC_LOG_INFO);
  }
  EXPECT_EQ(announced, 1u);
  // Everyday use after it is chatter, below pcscd's default level.
  CardIn(0);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  ASSERT_EQ(ifd::SetProtocol(kLun0, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  const uint8_t apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  ASSERT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, sizeof apdu, rx, &rxLength), Ifd::kSuccess);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
  EXPECT_EQ(ifd::WaitForCardEvent(kLun0, 10), Ifd::kSuccess);
  ASSERT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  size_t shown = 0;
  for (const log_capture::Line &l : log_capture::LinesWithPriority()) shown += l.priority >= PCSC_LOG_INFO;
  EXPECT_EQ(shown, 1u) << "only the announcement is shown at pcscd's default level";
}

TEST_F(IfdHostTest, CardTrackingHoldsOneRequestAcrossWaitsAndStopCancelsIt) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("e")), Ifd::kSuccess);
  // No card: the wait times out with the request still held by the driver.
  EXPECT_EQ(ifd::WaitForCardEvent(kLun0, 20), Ifd::kSuccess);
  EXPECT_EQ(ifd::WaitForCardEvent(kLun0, 20), Ifd::kSuccess);
  size_t tracking = 0;
  for (const auto &call : fake_reader::Calls()) tracking += call.function == RDF_CARD_TRACKING;
  EXPECT_EQ(tracking, 1u) << "one held request, not one per wait";

  // The driver's poll completes it when the card comes.
  auto waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fake_reader::MoveCard(fake_reader::Smartcard(kernel::SlotTopDevice(0)), SCARD_PRESENT));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Ifd::kSuccess);

  // A stop ends a long wait at once by cancelling the held request.
  waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ifd::StopCardEvents(kLun0), Ifd::kSuccess);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Ifd::kSuccess);
  // pcscd waits again after a stop: a new request is held, and the card leaving ends it.
  waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fake_reader::MoveCard(fake_reader::Smartcard(kernel::SlotTopDevice(0)), SCARD_ABSENT));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Ifd::kSuccess);
}

TEST_F(IfdHostTest, AStopBetweenTwoWaitsEndsTheNextWaitOnly) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("s")), Ifd::kSuccess);
  EXPECT_EQ(ifd::WaitForCardEvent(kLun0, 20), Ifd::kSuccess);
  // pcscd's polling thread is between two waits when pcscd stops it (closing the reader, say):
  // the next wait returns at once instead of holding the thread, and pcscd's join, for its
  // whole timeout.
  EXPECT_EQ(ifd::StopCardEvents(kLun0), Ifd::kSuccess);
  auto waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Ifd::kSuccess);
  // The stop was used up: the wait after it waits for the card again.
  waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(fake_reader::MoveCard(fake_reader::Smartcard(kernel::SlotTopDevice(0)), SCARD_PRESENT));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Ifd::kSuccess);
}

// The card loses power while pcscd's polling thread waits for it to leave, and nothing ends the
// held request (the fake driver lowers its state and completes nothing). The client's next
// transmit is refused for a card not powered, and that refusal lets the polling thread go: pcscd
// hears the card go, once, then come; it powers the card and the client's reconnect works.
TEST_F(IfdHostTest, ATransmitRefusedForACardThatLostPowerLetsThePollingThreadGo) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("p")), Ifd::kSuccess);
  CardIn(0);
  PSMARTCARD_EXTENSION x = fake_reader::Smartcard(kernel::SlotTopDevice(0));
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  ASSERT_EQ(ifd::SetProtocol(kLun0, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  ASSERT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
  auto waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  // A failed check must not leave the test waiting out the wait.
  struct StopWaits {
    ~StopWaits() { ifd::StopCardEvents(kLun0); }
  } stopWaits;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fake_reader::MoveCard(x, SCARD_PRESENT)) << "the card stayed in: nothing completed";
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  const uint8_t apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, sizeof apdu, rx, &rxLength), Ifd::kCommunicationError);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the polling thread still waits";
  EXPECT_EQ(waiting.get(), Ifd::kSuccess);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent) << "asked twice before it waits again";
  rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, sizeof apdu, rx, &rxLength), Ifd::kCommunicationError);
  // The card is back for pcscd as soon as it asks again.
  waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
  atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  ASSERT_EQ(ifd::SetProtocol(kLun0, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  rxLength = sizeof rx;
  EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, sizeof apdu, rx, &rxLength), Ifd::kSuccess);

  // Told once: the next wait waits.
  waiting = std::async(std::launch::async, [] { return ifd::WaitForCardEvent(kLun0, 60000); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
  ifd::StopCardEvents(kLun0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::vector<std::string> lines = log_capture::Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.find("lost power behind pcscd") != std::string::npos; }),
            1);
}

// pcscd's last wait timed out, its request still held, when the card lost power; the fake driver
// lowers its state and completes nothing. pcscd's next presence question hears the card went;
// the held request now waits for an event pcscd no longer expects, so the wait after that ends
// well inside its timeout, and pcscd then sees the card come.
TEST_F(IfdHostTest, PowerLostWhileAnEarlierWaitsRequestIsHeldDoesNotHoldTheNextWait) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("h")), Ifd::kSuccess);
  CardIn(0);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  ASSERT_EQ(ifd::SetProtocol(kLun0, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  ASSERT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
  EXPECT_EQ(ifd::WaitForCardEvent(kLun0, 20), Ifd::kSuccess);
  EXPECT_FALSE(fake_reader::MoveCard(fake_reader::Smartcard(kernel::SlotTopDevice(0)), SCARD_PRESENT))
      << "the request of the timed-out wait is held, and nothing completed it";
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ifd::WaitForCardEvent(kLun0, 1000), Ifd::kSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccPresent);
  atrLength = sizeof atr;
  EXPECT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
}

TEST_F(IfdHostTest, AttributesComeFromTheDriver) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("f")), Ifd::kSuccess);
  uint8_t value[64];
  size_t length = sizeof value;
  ASSERT_EQ(ifd::GetAttribute(kLun0, SCARD_ATTR_VENDOR_NAME, value, &length), Ifd::kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(value), length).substr(0, 14), "Vornake/Celdra");
  length = 2;
  EXPECT_EQ(ifd::GetAttribute(kLun0, SCARD_ATTR_VENDOR_NAME, value, &length), Ifd::kErrorInsufficientBuffer);
  length = sizeof value;
  EXPECT_EQ(ifd::GetAttribute(kLun0, 0x7FFF7FFF, value, &length), Ifd::kErrorTag);
}

TEST_F(IfdHostTest, DriverEventLogEntriesReachPcscdsLogByName) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("g")), Ifd::kSuccess);
  SmartcardLogError(kernel::SlotTopDevice(0), STATUS_IO_TIMEOUT, nullptr, 0);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ifd::Power(kLun0, 500, atr, &atrLength);
  EXPECT_TRUE(log_capture::Contains("event log: STATUS_IO_TIMEOUT"));
}

// The host looks for news after every request without a lock; what arrives between two requests
// must still be logged at the next one, once, and a quiet request must log nothing again.
TEST_F(IfdHostTest, FindingsAndEntriesArrivingBetweenRequestsAreLoggedOnceAtTheNext) {
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("n")), Ifd::kSuccess);
  auto count = [](const std::string &text) {
    size_t n = 0;
    for (const std::string &line : log_capture::Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  ASSERT_EQ(count("DRIVER VERIFIER FINDING"), 0u);

  KEVENT raw{};  // never set up: setting it is a finding
  KeSetEvent(&raw, IO_NO_INCREMENT, FALSE);
  SmartcardLogError(kernel::SlotTopDevice(0), STATUS_IO_TIMEOUT, nullptr, 0);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  EXPECT_EQ(count("DRIVER VERIFIER FINDING 1: EVENT_NOT_INITIALIZED"), 1u);
  EXPECT_EQ(count("event log: STATUS_IO_TIMEOUT"), 1u);

  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  EXPECT_EQ(count("DRIVER VERIFIER FINDING"), 1u) << "a quiet request logs nothing again";
  KeClearEvent(&raw);  // a second finding after the quiet request
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  EXPECT_EQ(count("DRIVER VERIFIER FINDING 2: EVENT_NOT_INITIALIZED"), 1u);
  EXPECT_EQ(ifd::Presence(kLun0), Ifd::kIccNotPresent);
  EXPECT_EQ(count("DRIVER VERIFIER FINDING"), 2u) << "each finding once";
  EXPECT_EQ(count("event log: STATUS_IO_TIMEOUT"), 1u) << "the entry once";

  // The findings are this test's own: the next host starts without them.
  ASSERT_EQ(ifd::CloseChannel(kLun0), Ifd::kSuccess);
  ASSERT_TRUE(ifd::ReleaseHost());
}

// A control line that takes long (a CAC card's database whose module is slow to set up) holds
// up no client of another reader: neither while its own reader is being closed (the close waits
// for the line, but outside every lock a client needs) nor while the kept state replays it as
// the reader opens. The close and the open end once the line has.
TEST_F(IfdHostTest, ASlowControlLineHoldsUpNoClientOfAnotherReader) {
  simtest::ProbeDatabase probe;
  ASSERT_TRUE(probe.made);
  setenv("SLOTRW_PROBE_SLEEP_MS", "1500", 1);
  ASSERT_EQ(ifd::CreateChannel(kLun0, TempSocket("slow0")), Ifd::kSuccess);
  CardIn(0);
  uint8_t atr[33];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(ifd::Power(kLun0, 500, atr, &atrLength), Ifd::kSuccess);
  ASSERT_EQ(ifd::SetProtocol(kLun0, SCARD_PROTOCOL_T0), Ifd::kSuccess);
  // The line is under way once NSS has begun loading the probe.
  auto underWay = [&] {
    for (int i = 0; i < 1000 && !probe.Loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return probe.Loaded();
  };
  auto transmitBefore = [](const std::atomic<bool> &slowPartDone) {
    const uint8_t apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    uint8_t rx[258];
    size_t rxLength = sizeof rx;
    EXPECT_EQ(ifd::Transmit(kLun0, SCARD_PROTOCOL_T0, apdu, sizeof apdu, rx, &rxLength), Ifd::kSuccess);
    EXPECT_FALSE(slowPartDone) << "the other reader's client waited for the slow line";
  };
  char dir[] = "/tmp/slotrw-ifd-slow-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string socket = std::string(dir) + "/control.sock";
  const std::string line = "insert cac " + probe.db + " t0 nosuch";

  {
    SCOPED_TRACE("a control line, and its reader closed meanwhile");
    ASSERT_EQ(ifd::CreateChannel(kLun1, dir), Ifd::kSuccess);
    std::atomic<bool> answered{false};
    std::thread client([&] {
      std::string reply, error;
      EXPECT_TRUE(sim::ControlRequest(socket, line, &reply, &error, 30000)) << error;
      EXPECT_NE(reply.find("no certificate nosuch"), std::string::npos) << reply;
      answered = true;
    });
    ASSERT_TRUE(underWay());
    std::thread closing([] { EXPECT_EQ(ifd::CloseChannel(kLun1), Ifd::kSuccess); });
    for (int i = 0; i < 1000 && kernel::SlotTopDevice(1) != nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    transmitBefore(answered);
    client.join();
    closing.join();
  }
  {
    SCOPED_TRACE("the same line replayed from the kept state as the reader opens");
    unlink(probe.mark.c_str());
    const std::string state = std::string(dir) + "/control.state";
    unlink(state.c_str());
    std::ofstream(state) << "slotrw-slot-state 1\n" << line << "\n";
    chmod(state.c_str(), 0600);
    std::atomic<bool> opened{false};
    std::thread opening([&] {
      EXPECT_EQ(ifd::CreateChannel(kLun1, dir), Ifd::kSuccess);
      opened = true;
    });
    ASSERT_TRUE(underWay());
    transmitBefore(opened);
    opening.join();
    EXPECT_TRUE(log_capture::Contains(state + " was ignored: the reader refused"));
    EXPECT_EQ(ifd::CloseChannel(kLun1), Ifd::kSuccess);
  }
  unsetenv("SLOTRW_PROBE_SLEEP_MS");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
