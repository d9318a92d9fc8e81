// The link and the reader commands against the virtual reader: the same scenarios as the
// scripted tests, so both sides of the wire are shown to agree.
#include <gtest/gtest.h>

#include <memory>

#include "clock.h"
#include "reader_link.h"
#include "sim.h"

namespace {

using sim::Bytes;

class SimLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock();
    kernel::ClockSetPortCostUs(1);
    reader_ = std::make_unique<sim::Reader>();
    ASSERT_TRUE(reader_->Registered());
    readerExtension_ = std::make_unique<READER_EXTENSION>();
    smartcard_ = std::make_unique<SMARTCARD_EXTENSION>();
    readerExtension_->IoBase = reader_->PortBase();
    KeInitializeEvent(&readerExtension_->DelayEvent, SynchronizationEvent, FALSE);
    smartcard_->ReaderExtension = readerExtension_.get();
  }
  void TearDown() override {
    reader_.reset();
    kernel::ClockSetPortCostUs(1);
  }

  sim::Reader &reader() { return *reader_; }
  READER_EXTENSION &rx() { return *readerExtension_; }
  PSMARTCARD_EXTENSION smartcard() { return smartcard_.get(); }

  NTSTATUS Command(ULONG number, const Bytes &payload = {}) {
    std::copy(payload.begin(), payload.end(), rx().SendBlock);
    rx().SendLength = static_cast<ULONG>(payload.size());
    return SlotReaderCommand(number, smartcard_.get());
  }
  Bytes Answer() { return Bytes(rx().ReceiveBlock, rx().ReceiveBlock + rx().ReceiveLength); }
  Bytes Data() {
    return rx().ReceiveLength < SLOT_ANSWER_DATA
               ? Bytes{}
               : Bytes(rx().ReceiveBlock + SLOT_ANSWER_DATA, rx().ReceiveBlock + rx().ReceiveLength);
  }
  UCHAR ReaderStatus() { return rx().ReceiveBlock[SLOT_ANSWER_STATUS]; }

  // The blocks on the wire in one direction, cut by their LEN bytes.
  std::vector<Bytes> Blocks(sim::Direction direction) {
    std::vector<Bytes> blocks;
    Bytes current;
    for (const sim::TraceEntry &e : reader().Trace()) {
      if (e.direction != direction) continue;
      current.push_back(e.value);
      if (current.size() >= 3 && current.size() == size_t{current[2]} + 4) {
        blocks.push_back(current);
        current.clear();
      }
    }
    return blocks;
  }
  // Drain reads of the driver show up as reads too; only whole blocks are counted above.
  std::vector<Bytes> Sent() { return Blocks(sim::Direction::kToReader); }

  // Powers a T=0 card up.
  void PowerUp() {
    reader().InsertCard(sim::CardKind::kT0);
    ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
    ASSERT_EQ(Command(SLOT_CMD_COLD_RESET), STATUS_SUCCESS);
  }

 private:
  std::unique_ptr<sim::Reader> reader_;
  std::unique_ptr<READER_EXTENSION> readerExtension_;
  std::unique_ptr<SMARTCARD_EXTENSION> smartcard_;
};

// A fault of `kind` with its default arguments.
sim::Fault F(sim::FaultKind kind) {
  sim::Fault fault;
  fault.kind = kind;
  return fault;
}

Bytes Block(uint8_t pcb, const Bytes &inf) {
  Bytes b;
  b.reserve(inf.size() + 4);
  b.push_back(0x12);
  b.push_back(pcb);
  b.push_back(static_cast<uint8_t>(inf.size()));
  for (uint8_t byte : inf) b.push_back(byte);
  b.push_back(sim::Lrc(b));
  return b;
}

TEST_F(SimLinkTest, StartUpReadsTheFirmwareVersion) {
  reader().SetFirmwareVersion(2, 0, 4, 7);
  rx().SendSequence = 0x40;  // whatever the bits were, the reset of the link restarts them
  ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
  ASSERT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_SUCCESS);
  EXPECT_EQ(ReaderStatus(), 0x00);
  const Bytes version = Data();
  ASSERT_EQ(version.size(), size_t{SLOT_FIRMWARE_VERSION_SIZE});
  EXPECT_EQ(version[11] & 0x0F, 2);
  EXPECT_EQ(version[13] & 0x0F, 0);
  EXPECT_EQ(version[14] & 0x0F, 4);
  EXPECT_EQ(version[15] & 0x0F, 7);
  const std::vector<Bytes> expected = {Bytes{0x12, 0xC0, 0x00, 0xD2}, Bytes{0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}};
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(rx().SendSequence, 0x40);
  EXPECT_EQ(rx().ReceiveSequence, 0x40);
}

TEST_F(SimLinkTest, ResetPowerAndCardCommandsAgreeOnTheWire) {
  PowerUp();
  EXPECT_EQ(Data(), sim::MakeCard(sim::CardKind::kT0).atr);
  EXPECT_EQ(Sent()[1], (Bytes{0x12, 0x00, 0x04, 0xD0, 0xE6, 0x00, 0x1E, 0x3E}));

  // GET CHALLENGE of 8 bytes: 8 random bytes and 90 00.
  ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  EXPECT_EQ(ReaderStatus(), 0x00);
  ASSERT_EQ(Data().size(), 10u);
  EXPECT_EQ(Data()[8], 0x90);
  EXPECT_EQ(Data()[9], 0x00);

  // Many commands in a row keep both ends in step.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), STATUS_SUCCESS);
    EXPECT_EQ(Data(), (Bytes{0x90, 0x00}));
  }
  ASSERT_EQ(Command(SLOT_CMD_POWER_DOWN), STATUS_SUCCESS);
  // Twelve one-block commands since the link was reset: the last one went with N(S) 1.
  EXPECT_EQ(Sent().back(), Block(0x40, {0xD0, 0xE1}));
  EXPECT_EQ(rx().SendSequence, 0x00);
  EXPECT_FALSE(reader().Slot().powered);
}

TEST_F(SimLinkTest, LongEchoChainsBothWays) {
  PowerUp();
  // Echo of 250 bytes: a 255-byte APDU, 257 command bytes in two blocks. Over T=0 the card
  // answers 61 FA, and GET RESPONSE brings the 250 bytes back in a chained answer.
  Bytes apdu = {0x80, 0xEC, 0x00, 0x00, 250};
  for (int i = 0; i < 250; ++i) apdu.push_back(static_cast<uint8_t>(i * 7));
  size_t before = Sent().size();
  ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, apdu), STATUS_SUCCESS);
  auto sent = Sent();
  ASSERT_EQ(sent.size() - before, 2u);
  EXPECT_EQ(sent[before][1] & 0x20, 0x20);
  EXPECT_EQ(sent[before][2], 254);
  EXPECT_EQ(sent[before + 1][2], 3);
  EXPECT_EQ(Data(), (Bytes{0x61, 250}));

  before = sent.size();
  ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xC0, 0x00, 0x00, 250}), STATUS_SUCCESS);
  sent = Sent();
  ASSERT_EQ(sent.size() - before, 2u);  // the command and one acknowledgement
  EXPECT_EQ(sent[before + 1][2], 0);
  EXPECT_EQ(Blocks(sim::Direction::kFromReader).back()[2], 256 - 254);
  const Bytes data = Data();
  ASSERT_EQ(data.size(), 252u);
  EXPECT_EQ(Bytes(data.begin(), data.end() - 2), Bytes(apdu.begin() + 5, apdu.end()));
  EXPECT_EQ(data[250], 0x90);
}

TEST_F(SimLinkTest, DamagedRepliesAreRepeatedTwiceAndTheThirdFailsTheCommand) {
  struct Case {
    const char *name;
    sim::Fault fault;
    NTSTATUS third;
  };
  sim::Fault parity = F(sim::FaultKind::kParity);
  parity.index = 2;
  sim::Fault gap = F(sim::FaultKind::kGap);
  gap.index = 3;
  gap.us = 150000;
  const Case cases[] = {
      {"LRC", F(sim::FaultKind::kBadLrc), STATUS_INVALID_DEVICE_STATE},
      {"NAD", F(sim::FaultKind::kBadNad), STATUS_INVALID_DEVICE_STATE},
      {"R-block with error", F(sim::FaultKind::kRError), STATUS_INVALID_DEVICE_STATE},
      {"parity", parity, STATUS_PARITY_ERROR},
      {"gap", gap, STATUS_IO_TIMEOUT},
      {"no reply", F(sim::FaultKind::kNoReply), STATUS_IO_TIMEOUT},
  };
  for (const Case &c : cases) {
    for (int failures : {2, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << " x" << failures);
      TearDown();
      SetUp();
      kernel::ClockSetPortCostUs(50);
      reader().SetFirmwareVersion(1, 2, 3, 4);
      ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
      for (int i = 0; i < failures; ++i) reader().AddFault(c.fault);
      const NTSTATUS status = Command(SLOT_CMD_READ_VERSION);
      if (failures == 2) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Data()[15] & 0x0F, 4);
      } else {
        EXPECT_EQ(status, c.third);
        EXPECT_EQ(rx().SendSequence, 0x00);
      }
      // Either way the link is in step for the next command.
      ASSERT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_SUCCESS);
      EXPECT_EQ(Data()[11] & 0x0F, 1);
    }
  }
}

// A command that fails after a chained answer: whatever the reader got of the failed command and
// of the resynchronisation after it, the next command finds both ends at N(S) 0. A busy reader
// can swallow the command and then the resynchronisation itself, so that only the driver's
// R-block with error reaches it, asking for an answer block it already has.
TEST_F(SimLinkTest, CommandAfterAFailureFollowingAChainedAnswerSucceeds) {
  struct Case {
    const char *name;
    sim::Fault fault;
  };
  const Case cases[] = {
      // The command's block is lost; its first R-block with error goes out.
      {"busy 150 ms", F(sim::FaultKind::kStuckBusy).Us(150000)},
      // The command's three blocks and the resynchronisation request are lost; only the
      // resynchronisation's R-block with error reaches the reader.
      {"busy 500 ms", F(sim::FaultKind::kStuckBusy).Us(500000)},
      // Nothing of the command gets through, the resynchronisation's last R-block does.
      {"busy 620 ms", F(sim::FaultKind::kStuckBusy).Us(620000)},
      // Three replies to the command and two to the resynchronisation come out as errors.
      {"R-block with error x5", F(sim::FaultKind::kRError).Count(5)},
      {"R-block with error x3", F(sim::FaultKind::kRError).Count(3)},
      {"no reply x3", F(sim::FaultKind::kNoReply).Count(3)},
  };
  for (const Case &c : cases) {
    // Answers of two, three and four blocks after a one-block answer or none, and one or two
    // commands since the link was reset, give each pairing of the sequence bits at the fault.
    for (uint32_t maxInf : {14u, 10u, 7u}) {
      for (std::vector<ULONG> before :
           {std::vector<ULONG>{SLOT_CMD_READ_VERSION}, std::vector<ULONG>{SLOT_CMD_READ_VERSION, SLOT_CMD_READ_VERSION},
            std::vector<ULONG>{SLOT_CMD_POWER_DOWN, SLOT_CMD_READ_VERSION}}) {
        SCOPED_TRACE(testing::Message() << c.name << ", blocks of " << maxInf << ", " << before.size()
                                        << " before, first command " << before[0]);
        TearDown();
        SetUp();
        kernel::ClockSetPortCostUs(100);
        sim::Timing timing = reader().GetTiming();
        timing.maxInf = maxInf;
        reader().SetTiming(timing);
        reader().SetFirmwareVersion(3, 1, 4, 1);
        ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
        for (ULONG command : before) ASSERT_EQ(Command(command), STATUS_SUCCESS);
        ASSERT_EQ(Data().size(), size_t{SLOT_FIRMWARE_VERSION_SIZE});  // the chained answer came whole
        reader().AddFault(c.fault);
        EXPECT_NE(Command(SLOT_CMD_READ_VERSION), STATUS_SUCCESS);
        EXPECT_EQ(rx().SendSequence, 0x00);
        EXPECT_EQ(rx().ReceiveSequence, 0x00);
        EXPECT_EQ(reader().PendingFaults(), 0u);
        const NTSTATUS next = Command(SLOT_CMD_READ_VERSION);
        EXPECT_EQ(next, STATUS_SUCCESS);
        if (next == STATUS_SUCCESS) {
          EXPECT_EQ(Data()[14] & 0x0F, 4);
        }
        EXPECT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_SUCCESS);
      }
    }
  }
}

TEST_F(SimLinkTest, WtxRequestsAreGrantedUntilTheAnswerComes) {
  PowerUp();
  sim::Fault wtx = F(sim::FaultKind::kWtx);
  wtx.count = 12;
  reader().AddFault(wtx);
  const size_t before = Sent().size();
  ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x04}), STATUS_SUCCESS);
  const auto sent = Sent();
  ASSERT_EQ(sent.size() - before, 13u);
  for (size_t i = before + 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], Block(0xE3, {0x01}));
  EXPECT_EQ(Data().size(), 6u);
}

TEST_F(SimLinkTest, ChainedCommandResumesAfterADamagedAcknowledgement) {
  PowerUp();
  Bytes apdu = {0x80, 0xEC, 0x00, 0x00, 255};
  for (int i = 0; i < 255; ++i) apdu.push_back(static_cast<uint8_t>(i));
  for (sim::FaultKind kind : {sim::FaultKind::kBadLrc, sim::FaultKind::kNoReply}) {
    SCOPED_TRACE(static_cast<int>(kind));
    kernel::ClockSetPortCostUs(200);  // the lost acknowledgement costs a 2 s wait
    reader().AddFault(F(kind));       // hits the acknowledgement of the first command block
    const size_t before = Sent().size();
    ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, apdu), STATUS_SUCCESS);
    const auto sent = Sent();
    ASSERT_GE(sent.size() - before, 3u);
    EXPECT_EQ(sent[before + 1][1] & 0xEF, 0x82);  // asked again, not the I-block resent
    EXPECT_EQ(sent[before + 2][2], 2 + 5 + 255 - 254);
    EXPECT_EQ(Data(), (Bytes{0x61, 0xFF}));
    ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xC0, 0x00, 0x00, 0xFF}), STATUS_SUCCESS);
    const Bytes data = Data();
    ASSERT_EQ(data.size(), 257u);
    EXPECT_EQ(Bytes(data.begin(), data.end() - 2), Bytes(apdu.begin() + 5, apdu.end()));
  }
}

TEST_F(SimLinkTest, OversizedAnswerIsRefusedAndTheLinkRecovers) {
  reader().SetFirmwareVersion(9, 8, 7, 6);
  ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
  sim::Fault big = F(sim::FaultKind::kAnswer);
  big.bytes = Bytes(300, 0x5A);
  reader().AddFault(big);
  EXPECT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_BUFFER_OVERFLOW);
  EXPECT_LE(rx().ReceiveLength, ULONG{SLOT_BUFFER_SIZE});
  ASSERT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_SUCCESS);
  EXPECT_EQ(Data()[11] & 0x0F, 9);
}

TEST_F(SimLinkTest, UnpluggedReaderTimesOutAndIsResynchronisedOnReturn) {
  kernel::ClockSetPortCostUs(250);
  reader().Unplug();
  rx().SendSequence = 0x40;
  const uint64_t start = kernel::ClockNowUs();
  EXPECT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_IO_TIMEOUT);
  // Six blocks, each 100 ms of draining and more than 100 ms waiting for the busy bit.
  const uint64_t ms = (kernel::ClockNowUs() - start) / 1000;
  EXPECT_GT(ms, 6u * 200);
  EXPECT_LE(ms, 6u * 220);
  EXPECT_EQ(rx().SendSequence, 0x00);
  reader().Replug();
  kernel::ClockSetPortCostUs(1);
  ASSERT_EQ(Command(SLOT_CMD_READ_VERSION), STATUS_SUCCESS);
}

TEST_F(SimLinkTest, SetProtocolAndReaderStatusBytesReachTheCaller) {
  PowerUp();
  ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
  ASSERT_EQ(Command(SLOT_CMD_SET_PROTOCOL, {0xFF, 0x10, 0x11, 0xFE}), STATUS_SUCCESS);
  EXPECT_EQ(ReaderStatus(), sim::kRsOk);
  EXPECT_EQ(Sent().back(), (Bytes{0x12, 0x00, 0x06, 0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE, 0x23}));
  // A command the card cannot take is the caller's to judge: the link itself succeeds.
  reader().RemoveCard();
  ASSERT_EQ(Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  EXPECT_EQ(ReaderStatus(), sim::kRsNoCard);
}

}  // namespace

namespace {

TEST_F(SimLinkTest, WarmResetWithoutAtrLeavesAShortAnswerWithStatusAA) {
  sim::Timing timing = reader().GetTiming();
  timing.warmResetWithoutAtr = true;
  reader().SetTiming(timing);
  PowerUp();
  ASSERT_EQ(Command(SLOT_CMD_WARM_RESET), STATUS_SUCCESS);
  EXPECT_EQ(Sent().back(), Block(0x40, {0xD0, 0xE6, 0x01, 0x00}));
  EXPECT_LE(rx().ReceiveLength, 5u);
  EXPECT_EQ(ReaderStatus(), sim::kRsWarmNoAtr);
}

TEST_F(SimLinkTest, CardT1BlockTravelsUnchangedThroughThePortExchange) {
  reader().InsertCard(sim::CardKind::kT1);
  ASSERT_EQ(Command(SLOT_CMD_RESET_LINK), STATUS_SUCCESS);
  ASSERT_EQ(Command(SLOT_CMD_COLD_RESET), STATUS_SUCCESS);
  ASSERT_EQ(Command(SLOT_CMD_SET_PROTOCOL, {0xFF, 0x11, 0x11, 0xFF}), STATUS_SUCCESS);
  ASSERT_EQ(ReaderStatus(), sim::kRsOk);
  // GET CHALLENGE of 8 bytes in a card I-block, NAD 0, N(S) 0.
  Bytes block = {0x00, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
  block.push_back(sim::Lrc(block));
  std::copy(block.begin(), block.end(), rx().SendBlock);
  rx().SendLength = static_cast<ULONG>(block.size());
  smartcard()->CardCapabilities.T1.BWT = 1600000;
  smartcard()->CardCapabilities.T1.CWT = 5000;
  ASSERT_EQ(SlotPortExchange(smartcard(), SLOT_TIMING_CARD_T1), STATUS_SUCCESS);
  EXPECT_EQ(Sent().back(), block);
  const Bytes reply = Answer();
  ASSERT_EQ(reply.size(), 3u + 10u + 1u);
  EXPECT_EQ(reply[0], 0x00);
  EXPECT_EQ(reply[1], 0x00);
  EXPECT_EQ(reply[11], 0x90);
  EXPECT_EQ(sim::Lrc(reply), 0x00);
}

}  // namespace
