// The whole road of a request, from add to remove; the same road on the real clock with several
// clients and the poll running; and removal while a poll is running on the real clock.
#include <cstdio>

#include "frame_fixture.h"

namespace frametest {
namespace {

const std::vector<UCHAR> kEcho4 = {0x80, 0xEC, 0x00, 0x00, 0x04};  // returns 00 01 02 03
const std::vector<UCHAR> kEchoed = {0x00, 0x01, 0x02, 0x03, 0x90, 0x00};

TEST_F(FrameTest, TheWholeRoadOfARequest) {
  const kernel::PoolUsage before = kernel::PoolOutstanding();
  reader_[0]->InsertCard(sim::CardKind::kT0);
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  Poll();
  ASSERT_EQ(Open(), STATUS_SUCCESS);

  std::vector<UCHAR> atr;
  ASSERT_EQ(ColdReset(&atr), STATUS_SUCCESS);
  EXPECT_EQ(atr, reader_[0]->Slot().atr);
  EXPECT_EQ(Ext(0)->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_POWERED));
  ASSERT_EQ(SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), STATUS_SUCCESS);
  EXPECT_EQ(Ext(0)->SmartcardExtension.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_T0));
  std::vector<UCHAR> response;
  ASSERT_EQ(Transmit(SCARD_PROTOCOL_T0, kEcho4, &response), STATUS_SUCCESS);
  EXPECT_EQ(response, kEchoed);

  // The card leaves and a T=1 card comes, each seen by the poll through a tracking request.
  auto gone = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  reader_[0]->RemoveCard();
  Poll();
  EXPECT_EQ(Finish(*gone, "the tracking request for removal"), STATUS_SUCCESS);
  gone.reset();
  auto back = StartIoctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  EXPECT_FALSE(back->WaitFor(10).has_value());
  reader_[0]->InsertCard(sim::CardKind::kT1);
  Poll();
  EXPECT_EQ(Finish(*back, "the tracking request for arrival"), STATUS_SUCCESS);
  back.reset();
  ASSERT_EQ(ColdReset(&atr), STATUS_SUCCESS);
  EXPECT_EQ(atr, reader_[0]->Slot().atr);
  ASSERT_EQ(SetProtocol(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
  ASSERT_EQ(Transmit(SCARD_PROTOCOL_T1, kEcho4, &response), STATUS_SUCCESS);
  EXPECT_EQ(response, kEchoed);

  // Sleep and wake; the card comes back unpowered and is powered again.
  reader_[0]->ClearTrace();
  ASSERT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_TRUE(Contains(BytesToReader(reader_[0]->Trace()), {0xD0, 0xE1}));
  ASSERT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
  Poll();
  ASSERT_EQ(ColdReset(&atr), STATUS_SUCCESS);
  ASSERT_EQ(SetProtocol(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
  ASSERT_EQ(Transmit(SCARD_PROTOCOL_T1, kEcho4, &response), STATUS_SUCCESS);
  EXPECT_EQ(response, kEchoed);

  ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  handle_.reset();
  ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
  const kernel::PoolUsage after = kernel::PoolOutstanding();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  // The remove lock was drained to nothing, or the verifier would have said so at exit.
}

// Several clients share the handle while the poll runs on the real clock; each round ends with
// sleep, wake, close and removal. Ends by itself within a few seconds.
TEST_F(FrameTest, TheRoadOnTheRealClockUnderLoad) {
  kernel::UseRealClock();
  reader_[0]->InsertCard(sim::CardKind::kT1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    // The first poll finds the card (within about a second); the clients start after it.
    // The poll writes the state under the library's OsData->SpinLock; it is read under it too.
    PSMARTCARD_EXTENSION sc = &Ext(0)->SmartcardExtension;
    auto state = [sc] {
      KIRQL irql = KfAcquireSpinLock(&sc->OsData->SpinLock);
      const ULONG value = sc->ReaderCapabilities.CurrentState;
      KfReleaseSpinLock(&sc->OsData->SpinLock, irql);
      return value;
    };
    for (int i = 0; i < 5000 && state() < SCARD_PRESENT; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(state(), ULONG(SCARD_PRESENT));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    std::atomic<int> exchanges{0}, queries{0}, failures{0};
    std::mutex noteLock;
    std::vector<std::string> notes;  // what went wrong, for the failure message
    auto fail = [&](const char *what, NTSTATUS status) {
      ++failures;
      char text[80];
      std::snprintf(text, sizeof text, "%s: 0x%08X", what, static_cast<unsigned>(status));
      std::lock_guard<std::mutex> guard(noteLock);
      if (notes.size() < 8) notes.push_back(text);
    };
    std::vector<std::unique_ptr<BoundedThread>> clients;
    // One client drives the card: reset, protocol, APDUs, checked byte for byte.
    clients.push_back(std::make_unique<BoundedThread>("the client driving the card", [&] {
      while (std::chrono::steady_clock::now() < until) {
        std::vector<UCHAR> atr, response;
        const NTSTATUS reset = ColdReset(&atr);
        if (reset != STATUS_SUCCESS) {
          fail("reset", reset);
          continue;
        }
        const NTSTATUS selected = SetProtocol(SCARD_PROTOCOL_T1);
        if (selected != STATUS_SUCCESS) {
          fail("protocol", selected);
          continue;
        }
        for (int i = 0; i < 5; ++i) {
          const NTSTATUS sent = Transmit(SCARD_PROTOCOL_T1, kEcho4, &response);
          if (sent != STATUS_SUCCESS || response != kEchoed) fail("transmit", sent);
          ++exchanges;
        }
      }
    }));
    // Two clients ask what the driver and the library answer without the card.
    for (int c = 0; c < 2; ++c) {
      clients.push_back(std::make_unique<BoundedThread>("a client asking without the card", [&] {
        while (std::chrono::steady_clock::now() < until) {
          std::vector<UCHAR> out;
          const NTSTATUS version =
              Ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(SLOT_ATTR_FIRMWARE_VERSION), &out, 4);
          if (version != STATUS_SUCCESS || out != std::vector<UCHAR>{0x04, 0x00, 0x23, 0x01}) fail("version", version);
          const NTSTATUS state = Ioctl(IOCTL_SMARTCARD_GET_STATE, {}, &out, 4);
          if (state != STATUS_SUCCESS) fail("state", state);
          ++queries;
        }
      }));
    }
    // One client keeps a tracking request held and cancels it now and then.
    clients.push_back(std::make_unique<BoundedThread>("the client holding a tracking request", [&] {
      while (std::chrono::steady_clock::now() < until) {
        auto tracking = StartIoctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        const auto ended = tracking->WaitFor(50);
        if (!ended) {
          tracking->Cancel();
          const NTSTATUS status = Finish(*tracking, "a cancelled tracking request");
          if (status != STATUS_CANCELLED && status != STATUS_SUCCESS) fail("tracking", status);
        }
      }
    }));
    for (auto &client : clients) client->Join();
    EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(notes);
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(IoCount(), 0);
    ASSERT_EQ(kernel::SystemSleep(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SystemWake(), STATUS_SUCCESS);
    ASSERT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
    handle_.reset();
    ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(SLOT_POOL_TAG).blocks, 0u);
  }
}

// A poll still running when the device is removed: removal waits for it before it frees what
// the poll reads (the library's OsData, the reader record).
TEST_F(FrameTest, RemovalWaitsForAPollInProgressOnTheRealClock) {
  kernel::UseRealClock();
  reader_[0]->InsertCard(sim::CardKind::kT0);
  ASSERT_EQ(Start(0), STATUS_SUCCESS);
  PSMARTCARD_EXTENSION x = &Ext(0)->SmartcardExtension;  // before removal holds the PnP lock
  port_[0]->HoldPoll(true);
  ASSERT_TRUE(port_[0]->WaitPollStopped());  // within about a second
  std::atomic<bool> removed{false};
  BoundedThread removal("the removal", [&] {
    EXPECT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed.load());
  EXPECT_NE(x->OsData, nullptr);  // still there for the poll
  port_[0]->HoldPoll(false);
  removal.Join();
  EXPECT_TRUE(removed.load());
}

}  // namespace
}  // namespace frametest
