// The handler's host with the slotrw driver and virtual readers, without pcscd: the third reader
// is refused cleanly, a card goes through power, protocol and transmit, and nothing is left
// behind once the channels close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "ifd_host.h"
#include "kernel_control.h"
#include "log_capture.h"
#include "sim.h"
#include "smclib.h"

namespace {

using ifd::Ifd;

std::string Socket(int n) { return "/tmp/slotrw-ifd-real-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".sock"; }

// Waits (really) until the driver's once-a-second poll has seen the card.
bool WaitForPresence(uint32_t lun, Ifd want) {
  for (int i = 0; i < 100; ++i) {
    if (ifd::Presence(lun) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  uint8_t firmware[8];
  size_t length = sizeof firmware;
  ASSERT_EQ(ifd::GetAttribute(0x10000, 0x701F0, firmware, &length), Ifd::kSuccess);
  EXPECT_EQ(length, 4u);
  // No card in reader 0: power fails as "no card", not as a broken reader.
  atrLength = sizeof atr;
  EXPECT_EQ(ifd::Power(0x00000, 500, atr, &atrLength), Ifd::kIccNotPresent);

  EXPECT_EQ(ifd::CloseChannel(0x10000), Ifd::kSuccess);
  EXPECT_EQ(ifd::CloseChannel(0x00000), Ifd::kSuccess);
  EXPECT_EQ(kernel::PoolOutstanding().blocks, 0u);
  EXPECT_EQ(ifd::VerifierFindings(), 0u);
  EXPECT_FALSE(log_capture::Contains("still allocated"));
  EXPECT_TRUE(log_capture::Contains("driver unloaded, nothing left behind"));
}

}  // namespace

namespace {

// A card pulled during a transmit: the transmit fails as "no card", the driver's card state
// follows, and the held card-tracking request sees the next card come.
TEST(IfdHostWithDriver, CardPulledMidTransmitThenANewCard) {
  ifd::SetLogDetail(ifd::Detail::kCalls);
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
  // As pcscd does at the disconnect that follows: the polling thread's wait is stopped and
  // started again.
  std::thread again([&] { ifd::WaitForCardEvent(lun, 3000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ifd::StopCardEvents(lun);
  again.join();
  EXPECT_TRUE(WaitForPresence(lun, Ifd::kIccNotPresent)) << "the driver still takes the card as there";
  // pcscd's polling thread now waits for a card.
  std::thread poller([&] { EXPECT_EQ(ifd::WaitForCardEvent(lun, 10000), Ifd::kSuccess); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim::ControlRequest(Socket(5), "insert t0", &reply, &error)) << error;
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "the new card was not seen by the held request";
  EXPECT_EQ(ifd::Presence(lun), Ifd::kIccPresent);
  EXPECT_EQ(ifd::CloseChannel(lun), Ifd::kSuccess);
  EXPECT_EQ(ifd::VerifierFindings(), 0u);
}

}  // namespace
