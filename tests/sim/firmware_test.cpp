// The reader firmware on the wire: first blocks of each command, chaining both ways, the
// link's R- and S-blocks, and the command set's answers.
#include <gtest/gtest.h>

#include <optional>

#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::Bytes;

TEST_F(SimTest, RegistersItsPortWindowOnce) {
  EXPECT_TRUE(reader.Registered());
  sim::Reader second(sim::kDefaultPortBase + 1);  // overlaps the status register
  EXPECT_FALSE(second.Registered());
  sim::Reader other(0x300);
  EXPECT_TRUE(other.Registered());
}

// The first block of each command with both sequence bits 0, and the reply it gets.
TEST_F(SimTest, FirstBlocksOnTheWire) {
  struct Row {
    const char *what;
    Bytes block;
    uint8_t replyPcb;
    int status;  // -1: no answer layout (S-block reply)
    size_t dataBytes;
  };
  const Row rows[] = {
      {"read version", {0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}, 0x00, 0x00, 20},
      {"cold reset", {0x12, 0x00, 0x04, 0xD0, 0xE6, 0x00, 0x1E, 0x3E}, 0x00, 0x00, 7},
      {"set protocol T=0", {0x12, 0x00, 0x06, 0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE, 0x23}, 0x00, 0x00, 0},
      {"power down", {0x12, 0x00, 0x02, 0xD0, 0xE1, 0x21}, 0x00, 0x00, 0},
      {"reset link", {0x12, 0xC0, 0x00, 0xD2}, 0xE0, -1, 0},
  };
  reader.InsertCard(sim::CardKind::kT0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(link.Resync());
    ASSERT_EQ(sim::Lrc(row.block), 0);
    Reply r = port.Exchange(row.block);
    ASSERT_TRUE(r.Sound());
    EXPECT_EQ(r.block[0], 0x21);
    EXPECT_EQ(r.Pcb(), row.replyPcb);
    if (row.status < 0) {
      EXPECT_TRUE(r.Inf().empty());
      continue;
    }
    const Bytes inf = r.Inf();
    ASSERT_EQ(inf.size(), 4 + row.dataBytes);
    EXPECT_EQ(inf[0], row.block[4]);  // the instruction byte
    EXPECT_EQ(inf[1] << 8 | inf[2], static_cast<int>(row.dataBytes));
    EXPECT_EQ(inf[3], row.status);
  }
  EXPECT_FALSE(reader.Slot().powered);  // the power down came last
}

TEST_F(SimTest, VersionCarriesTheDigitsInLowNibbles) {
  reader.SetFirmwareVersion(3, 1, 4, 1);
  ASSERT_TRUE(link.Resync());
  auto a = link.Command({0xD0, 0xC0});
  ASSERT_TRUE(a);
  const Bytes v = AnswerData(*a);
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[11] & 0x0F, 3);
  EXPECT_EQ(v[13] & 0x0F, 1);
  EXPECT_EQ(v[14] & 0x0F, 4);
  EXPECT_EQ(v[15] & 0x0F, 1);
}

TEST_F(SimTest, SequenceBitsAlternateAndResynchResetsThem) {
  ASSERT_TRUE(link.Resync());
  EXPECT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x00);
  EXPECT_EQ(port.Exchange(Block(0x12, 0x40, {0xD0, 0xC0})).Pcb(), 0x40);
  EXPECT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x00);
  // Out of step: the same N(S) twice is refused with an R-block with error naming N(R) 1.
  EXPECT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x92);
  EXPECT_EQ(port.Exchange(Block(0x12, 0xC0)).Pcb(), 0xE0);
  EXPECT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x00);
}

// An answer of 24 bytes with a maximum INF of 10 goes as three blocks, 0x20, 0x60, 0x00,
// acknowledged with 0x90 and 0x80; a damaged last block is repeated on 0x82.
TEST_F(SimTest, ChainedAnswerAcknowledgedAndRepeated) {
  sim::Timing t = reader.GetTiming();
  t.maxInf = 10;
  reader.SetTiming(t);
  ASSERT_TRUE(link.Resync());
  Reply r1 = port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0}));
  // A plain R-block naming the block just sent asks for it again, not for the next one.
  EXPECT_EQ(port.Exchange(Block(0x12, 0x80)).block, r1.block);
  Reply r2 = port.Exchange(Block(0x12, 0x90));
  reader.AddFault(sim::Fault::Of(sim::FaultKind::kBadLrc));
  Reply r3 = port.Exchange(Block(0x12, 0x80));
  EXPECT_FALSE(r3.Sound());
  Reply r4 = port.Exchange(Block(0x12, 0x82));
  ASSERT_TRUE(r1.Sound() && r2.Sound() && r4.Sound());
  EXPECT_EQ(r1.Pcb(), 0x20);
  EXPECT_EQ(r2.Pcb(), 0x60);
  EXPECT_EQ(r4.Pcb(), 0x00);
  EXPECT_EQ(r1.Inf().size() + r2.Inf().size() + r4.Inf().size(), 24u);
  EXPECT_EQ(r3.Inf(), r4.Inf());
  Bytes answer = r1.Inf();
  for (const Reply *r : {&r2, &r4}) {
    const Bytes inf = r->Inf();
    answer.insert(answer.end(), inf.begin(), inf.end());
  }
  EXPECT_EQ(answer[0], 0xC0);
  EXPECT_EQ(AnswerData(answer).size(), 20u);

  // A resynchronisation in the middle of a chained answer ends it: an R-block afterwards gets
  // the reader's last block again, never a piece of the dropped answer or an empty I-block.
  EXPECT_EQ(port.Exchange(Block(0x12, 0x40, {0xD0, 0xC0})).Pcb(), 0x60);
  const Bytes resynched = Block(0x21, 0xE0);
  EXPECT_EQ(port.Exchange(Block(0x12, 0xC0)).block, resynched);
  EXPECT_EQ(port.Exchange(Block(0x12, 0x80)).block, resynched);
  EXPECT_EQ(port.Exchange(Block(0x12, 0x90)).block, resynched);
}

// An R-block asks for the answer block whose N(S) is its N(R), whatever its error code: the part
// just sent again, or the next one. One that names a block never sent (the driver has the whole
// answer, so its own block went astray) gets an R-block with error, and both ends start again at
// N(S) 0, as the driver does after the command it then gives up.
TEST_F(SimTest, RBlocksAskForTheAnswerBlockTheirNrNames) {
  struct Case {
    const char *what;
    int partsTaken;  // answer blocks of the 24-byte version answer in blocks of 10 read first
    uint8_t rBlock;
    uint8_t replyPcb;
    bool linkRestarted;
  };
  const Case cases[] = {
      {"repeat of the first part", 1, 0x82, 0x20, false},
      {"next part after a lost acknowledgement", 1, 0x92, 0x60, false},
      {"repeat of the last part", 3, 0x82, 0x00, false},
      {"a part after the last", 3, 0x92, 0x82, true},
      {"the same without error", 3, 0x90, 0x82, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Timing t = reader.GetTiming();
    t.maxInf = 10;
    reader.SetTiming(t);
    ASSERT_TRUE(link.Resync());
    ASSERT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x20);
    if (c.partsTaken == 3) {
      ASSERT_EQ(port.Exchange(Block(0x12, 0x90)).Pcb(), 0x60);
      ASSERT_EQ(port.Exchange(Block(0x12, 0x80)).Pcb(), 0x00);
    }
    EXPECT_EQ(port.Exchange(Block(0x12, c.rBlock)).Pcb(), c.replyPcb);
    if (c.linkRestarted) {
      // The repeat of that refusal, then a command with N(S) 0 answered with N(S) 0.
      EXPECT_EQ(port.Exchange(Block(0x12, 0x92)).Pcb(), 0x82);
      EXPECT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x20);
    }
  }
}

// A command of 262 bytes goes as 254 bytes with the more-data bit, acknowledged by 0x90,
// then 8 bytes; the card file shows all of it arrived.
TEST_F(SimTest, ChainedCommandReachesTheCard) {
  PowerUp(sim::CardKind::kT0);
  ASSERT_TRUE(T0(link, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02}));
  Bytes cmd = {0xD0, 0x23, 0x00, 0xD6, 0x00, 0x10, 0xFF};
  for (int i = 0; i < 255; ++i) cmd.push_back(static_cast<uint8_t>(0xFF - i));
  ASSERT_EQ(cmd.size(), 262u);
  const size_t before = link.replies.size();
  auto a = link.Command(cmd);
  ASSERT_TRUE(a);
  EXPECT_EQ(link.replies[before][1], 0x90);  // acknowledgement of the first I-block
  EXPECT_EQ(AnswerStatus(*a), sim::kRsOk);
  EXPECT_EQ(AnswerData(*a), (Bytes{0x90, 0x00}));
  auto file = reader.CardFile(sim::kFidLarge);
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::equal(cmd.begin() + 7, cmd.end(), file->begin() + 0x10));
}

// Link blocks that are damaged or out of place, and what the reader answers.
TEST_F(SimTest, LinkBlocksOutOfPlace) {
  ASSERT_TRUE(link.Resync());
  ASSERT_TRUE(link.Command({0xD0, 0xC0}));  // the reader's last block is now that answer
  const Bytes last = link.replies.back();
  struct Row {
    const char *what;
    Bytes block;
    Bytes reply;  // empty: the last block repeated
  };
  Bytes badLrc = Block(0x12, 0x40, {0xD0, 0xC0});
  badLrc.back() ^= 0x01;
  // In order: the reader's own R-blocks become the block it repeats. The first two name the
  // answer's N(S) 0, so they ask for it again.
  const Row rows[] = {
      {"R-block with error", Block(0x12, 0x82), {}},
      {"acknowledgement with nothing chained", Block(0x12, 0x80), {}},
      {"bad LRC", badLrc, Block(0x21, 0x91)},
      {"bad NAD", Block(0x13, 0x40, {0xD0, 0xC0}), Block(0x21, 0x91)},
      {"R-block with error after the reader's R-block", Block(0x12, 0x92), Block(0x21, 0x91)},
      {"WTX response never asked for", Block(0x12, 0xE3, {0x01}), Block(0x21, 0x92)},
      {"unknown S-block", Block(0x12, 0xC5), Block(0x21, 0x92)},
      {"IFS request", Block(0x12, 0xC1, {0x20}), Block(0x21, 0xE1, {0x20})},
      {"IFS request with the reserved 255", Block(0x12, 0xC1, {0xFF}), Block(0x21, 0x92)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Reply r = port.Exchange(row.block);
    ASSERT_TRUE(r.Sound());
    EXPECT_EQ(r.block, row.reply.empty() ? last : row.reply);
  }
}

TEST_F(SimTest, CommandSetAnswers) {
  struct Row {
    const char *what;
    Bytes command;
    uint8_t status;
    std::optional<Bytes> data = std::nullopt;  // the answer's data, where the row checks it
  };
  reader.InsertCard(sim::CardKind::kT0);
  ASSERT_TRUE(link.Resync());
  // Slot information: flags (1 card, 2 powered, 4 not reset since inserted), protocol
  // (0 none, 1 T=0, 2 T=1), length of the card's ATR.
  const Row rows[] = {
      {"slot info of a card just inserted", {0xD0, 0x31}, sim::kRsOk, Bytes{0x05, 0x00, 0x07}},
      {"T=0 exchange before power", {0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x01}, sim::kRsNotPossible},
      {"PPS before power", {0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE}, sim::kRsNotPossible},
      {"cold reset", {0xD0, 0xE6, 0x00, 0x1E}, sim::kRsOk},
      {"PPS for T=1 on a T=0 card", {0xD0, 0xE7, 0xFF, 0x11, 0x11, 0xFF}, sim::kRsPpsRefused},
      {"PPS with a bad check byte", {0xD0, 0xE7, 0xFF, 0x10, 0x11, 0x00}, sim::kRsBadCommand},
      {"PPS0 with its reserved bit 8 set", {0xD0, 0xE7, 0xFF, 0x90, 0x11, 0x7E}, sim::kRsBadCommand},
      {"PPS for T=0", {0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE}, sim::kRsOk},
      {"TPDU shorter than a header", {0xD0, 0x23, 0x00, 0xB0, 0x00}, sim::kRsNotPossible},
      {"TPDU with P3 not matching its data", {0xD0, 0x23, 0x00, 0xD6, 0x00, 0x00, 0x05, 0xAA}, sim::kRsNotPossible},
      {"reset with a bad P1", {0xD0, 0xE6, 0x02, 0x00}, sim::kRsBadCommand},
      {"unknown instruction", {0xD0, 0x99}, sim::kRsBadCommand},
      {"not a D0 command", {0x00, 0xC0}, sim::kRsBadCommand},
      {"slot info", {0xD0, 0x31}, sim::kRsOk, Bytes{0x03, 0x01, 0x07}},
      {"power down", {0xD0, 0xE1}, sim::kRsOk},
      {"slot info after power down", {0xD0, 0x31}, sim::kRsOk, Bytes{0x01, 0x00, 0x07}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    auto a = link.Command(row.command);
    ASSERT_TRUE(a);
    EXPECT_EQ(AnswerStatus(*a), row.status);
    if (row.data) {
      EXPECT_EQ(AnswerData(*a), *row.data);
    }
  }
  reader.RemoveCard();
  for (const Bytes &cmd : {Bytes{0xD0, 0xE6, 0x00, 0x1E}, Bytes{0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x01},
                           Bytes{0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE}}) {
    auto a = link.Command(cmd);
    ASSERT_TRUE(a);
    // Only the card exchange brings data with its failure.
    EXPECT_EQ(a->size(), cmd[1] == 0x23 ? 6u : 4u);
    EXPECT_EQ(AnswerStatus(*a), sim::kRsNoCard);
  }
}

// Resets of every ready-made card: status, ATR, status register bits.
TEST_F(SimTest, ResetOfEachCard) {
  struct Row {
    sim::CardKind kind;
    uint8_t status;
    uint8_t firstAtrByte;  // 0: no ATR
    int protocol;
  };
  const Row rows[] = {
      {sim::CardKind::kT0, sim::kRsOk, 0x3B, 1},      {sim::CardKind::kT1, sim::kRsOk, 0x3B, 2},
      {sim::CardKind::kDual, sim::kRsOk, 0x3B, 1},    {sim::CardKind::kInverse, sim::kRsOk, 0x3F, 1},
      {sim::CardKind::kMute, sim::kRsCardMute, 0, 0}, {sim::CardKind::kUpsideDown, sim::kRsNoContact, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(sim::CardKindName(row.kind));
    reader.InsertCard(row.kind);
    EXPECT_EQ(port.Status() & 0xA0, 0xA0);  // present, not reset since inserted
    ASSERT_TRUE(link.Resync());
    auto a = ColdReset(link);
    ASSERT_TRUE(a);
    EXPECT_EQ(AnswerStatus(*a), row.status);
    const Bytes atr = AnswerData(*a);
    if (row.firstAtrByte) {
      EXPECT_EQ(atr, sim::MakeCard(row.kind).atr);
      EXPECT_EQ(atr[0], row.firstAtrByte);
    } else {
      EXPECT_TRUE(atr.empty());
    }
    EXPECT_EQ(port.Status() & 0xA0, 0x20);
    EXPECT_EQ(reader.Slot().protocol, row.protocol);
  }
  reader.RemoveCard();
  EXPECT_EQ(port.Status() & 0xA0, 0x00);
}

TEST_F(SimTest, WarmResetOfAPoweredCardMayOmitTheAtr) {
  PowerUp(sim::CardKind::kT0);
  auto warm = link.Command({0xD0, 0xE6, 0x01, 0x00});
  ASSERT_TRUE(warm);
  EXPECT_EQ(AnswerData(*warm), sim::MakeCard(sim::CardKind::kT0).atr);
  sim::Timing t = reader.GetTiming();
  t.warmResetWithoutAtr = true;
  reader.SetTiming(t);
  warm = link.Command({0xD0, 0xE6, 0x01, 0x00});
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->size(), 4u);
  EXPECT_EQ(AnswerStatus(*warm), sim::kRsWarmNoAtr);
  ASSERT_TRUE(link.Command({0xD0, 0xE1}));
  warm = link.Command({0xD0, 0xE6, 0x01, 0x00});  // unpowered: a cold reset with ATR
  ASSERT_TRUE(warm);
  EXPECT_EQ(AnswerStatus(*warm), sim::kRsOk);
  EXPECT_EQ(warm->size(), 4 + sim::MakeCard(sim::CardKind::kT0).atr.size());
}

TEST_F(SimTest, HostileAtrIsDeliveredAsGiven) {
  Bytes atr(40);
  for (size_t i = 0; i < atr.size(); ++i) atr[i] = static_cast<uint8_t>(0xF0 + i);
  reader.InsertCard(sim::CardKind::kT0, atr);
  ASSERT_TRUE(link.Resync());
  auto a = ColdReset(link);
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerData(*a), atr);
  Bytes huge(300, 0x3B);
  reader.InsertCard(sim::CardKind::kT1, huge);  // cut to 256: a chained answer of 260 bytes
  a = ColdReset(link);
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerData(*a), Bytes(256, 0x3B));
}

// A command that outlasts the WTX threshold asks for time, once per threshold, then answers.
TEST_F(SimTest, SlowCommandAsksForWaitingTime) {
  PowerUp(sim::CardKind::kT0);
  reader.AddFault(sim::Fault::Of(sim::FaultKind::kSlowCard).Us(2500000));
  const size_t before = link.replies.size();
  const uint64_t start = kernel::ClockNowUs();
  auto a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerStatus(*a), sim::kRsOk);
  EXPECT_EQ(AnswerData(*a).size(), 10u);
  ASSERT_EQ(link.replies.size() - before, 3u);
  EXPECT_EQ(link.replies[before][1], 0xC3);
  EXPECT_EQ(link.replies[before][3], 3);  // about 2.5 s left, in 1 s units
  EXPECT_EQ(link.replies[before + 1][1], 0xC3);
  EXPECT_GE(kernel::ClockNowUs() - start, 2500000u);
}

TEST_F(SimTest, UnpluggedReaderReadsFFAndRestartsOnReplug) {
  PowerUp(sim::CardKind::kT0);
  ASSERT_TRUE(link.Command({0xD0, 0xC0}));  // sequence bits now 1
  reader.Unplug();
  const ULONG base = sim::kDefaultPortBase;
  EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(base))), 0xFF);
  EXPECT_EQ(port.Status(), 0xFF);
  EXPECT_TRUE(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0}), 5000).sendFailed);  // FF reads as busy
  reader.Replug();
  EXPECT_EQ(port.Status() & 0xA0, 0xA0);  // the card is unpowered now
  EXPECT_FALSE(reader.Slot().powered);
  EXPECT_EQ(port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0})).Pcb(), 0x00);
}

TEST_F(SimTest, TraceRecordsBothDirectionsWithTime) {
  ASSERT_TRUE(link.Resync());
  reader.ClearTrace();
  Reply r = port.Exchange(Block(0x12, 0x00, {0xD0, 0xC0}));
  const auto trace = reader.Trace();
  ASSERT_EQ(trace.size(), 6 + r.block.size());
  for (size_t i = 0; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i].direction, i < 6 ? sim::Direction::kToReader : sim::Direction::kFromReader);
    if (i > 0) {
      EXPECT_GT(trace[i].timeUs, trace[i - 1].timeUs);
    }
  }
  const std::string text = sim::FormatTrace(trace);
  EXPECT_NE(text.find("-> 12 00 02 D0 C0 00\n"), std::string::npos);
  EXPECT_NE(text.find("<- 21 00 18 C0 00 14 00"), std::string::npos);
  EXPECT_NE(sim::FormatTraceEntry(trace[0]).find("-> 12"), std::string::npos);
  reader.SetTraceLimit(4);
  EXPECT_EQ(reader.Trace().size(), 4u);
  EXPECT_EQ(reader.Trace().back().value, r.block.back());
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// Under pcscd the reader runs on the real clock: the same exchange works there.
TEST_F(SimTest, WorksOnTheRealClock) {
  kernel::UseRealClock();
  reader.InsertCard(sim::CardKind::kT0);
  EXPECT_TRUE(link.Resync());
  auto a = link.Command({0xD0, 0xE6, 0x00, 0x1E});
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerData(*a), sim::MakeCard(sim::CardKind::kT0).atr);
  kernel::UseVirtualClock();
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

PUCHAR DataPort() { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(sim::kDefaultPortBase)); }

// How the reader takes bytes: a block broken off is forgotten after the gap limit, a byte
// written while busy spoils its block, and busy is held while a command is worked on.
TEST_F(SimTest, TakingBytesFromTheDriver) {
  ASSERT_TRUE(link.Resync());
  const Bytes version = Block(0x12, 0x00, {0xD0, 0xC0});
  for (size_t i = 0; i < 3; ++i) WRITE_PORT_UCHAR(DataPort(), version[i]);
  kernel::ClockAdvanceUs(reader.GetTiming().rxGapUs + 1);
  Reply r = port.Exchange(version);
  ASSERT_TRUE(r.Sound());
  EXPECT_EQ(r.Pcb(), 0x00);

  for (uint8_t b : Block(0x12, 0x40, {0xD0, 0xC0})) WRITE_PORT_UCHAR(DataPort(), b);  // no busy wait
  r = port.Receive();
  ASSERT_TRUE(r.Sound());
  EXPECT_EQ(r.block, Block(0x21, 0x91));

  sim::Timing t = reader.GetTiming();
  t.wtxThresholdUs = 10000000;
  reader.SetTiming(t);
  reader.InsertCard(sim::CardKind::kT0);
  ASSERT_TRUE(link.Resync());
  ASSERT_TRUE(ColdReset(link));
  reader.AddFault(sim::Fault::Of(sim::FaultKind::kSlowCard).Us(500000));
  ASSERT_TRUE(port.Send(Block(0x12, 0x40, {0xD0, 0x23, 0x00, 0x84, 0x00, 0x00, 0x08})));
  EXPECT_EQ(port.Status() & (sim::kStatusBusy | sim::kStatusDataReady), sim::kStatusBusy);
  kernel::ClockAdvanceUs(400000);
  EXPECT_EQ(port.Status() & sim::kStatusBusy, sim::kStatusBusy);
  r = port.Receive();
  ASSERT_TRUE(r.Sound());
  EXPECT_EQ(port.Status() & sim::kStatusBusy, 0);
  t.busyWhileWorking = false;
  reader.SetTiming(t);
  ASSERT_TRUE(port.Send(Block(0x12, 0x00, {0xD0, 0x23, 0x00, 0x84, 0x00, 0x00, 0x08})));
  kernel::ClockAdvanceUs(100);
  EXPECT_EQ(port.Status() & sim::kStatusBusy, 0);
}

}  // namespace
}  // namespace simtest
