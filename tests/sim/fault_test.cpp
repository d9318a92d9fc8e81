// Each scripted fault appears exactly as scripted, once, and the reader recovers after it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::Bytes;
using sim::Fault;
using sim::FaultKind;

const Bytes kVersion = Block(0x12, 0x00, {0xD0, 0xC0});

// Faults on the reply block to a version command. After the faulty reply, an R-block with
// error must bring the answer clean, and no fault may be left.
TEST_F(SimTest, WireFaultsOnTheNextReplyBlock) {
  struct Row {
    const char *what;
    Fault fault;
    size_t faultyReplies;                      // replies spoiled before the clean one
    std::function<void(const Reply &)> check;  // on the first spoiled reply
  };
  const Row rows[] = {
      {"no reply", Fault::Of(FaultKind::kNoReply), 1,
       [](const Reply &r) { EXPECT_TRUE(r.timedOut && r.block.empty()); }},
      {"no reply twice", Fault::Of(FaultKind::kNoReply).Count(2), 2,
       [](const Reply &r) { EXPECT_TRUE(r.timedOut && r.block.empty()); }},
      {"parity on byte 7", Fault::Of(FaultKind::kParity).Index(7), 1,
       [](const Reply &r) {
         EXPECT_EQ(r.parityBytes, std::vector<size_t>{7});
         EXPECT_EQ(r.block.size(), 28u);
         EXPECT_EQ(sim::Lrc(r.block), 0);
       }},
      {"parity on the NAD", Fault::Of(FaultKind::kParity).Index(0), 1,
       [](const Reply &r) { EXPECT_EQ(r.parityBytes, std::vector<size_t>{0}); }},
      {"bad LRC", Fault::Of(FaultKind::kBadLrc), 1,
       [](const Reply &r) {
         EXPECT_EQ(r.block.size(), 28u);
         EXPECT_EQ(sim::Lrc(r.block), 0xFF);
       }},
      {"bad NAD", Fault::Of(FaultKind::kBadNad), 1, [](const Reply &r) { EXPECT_EQ(r.block[0], 0x55); }},
      {"LEN one too many", Fault::Of(FaultKind::kBadLen), 1,
       [](const Reply &r) {
         EXPECT_TRUE(r.timedOut);  // the promised last byte never comes
         EXPECT_EQ(r.block.size(), 28u);
         EXPECT_EQ(r.block[2], 0x19);
       }},
      {"LEN too short", Fault::Of(FaultKind::kBadLen).Value(0x02), 1,
       [](const Reply &r) {
         EXPECT_EQ(r.block.size(), 6u);
         EXPECT_NE(sim::Lrc(r.block), 0);
       }},
      {"R-block with error instead", Fault::Of(FaultKind::kRError), 1,
       [](const Reply &r) { EXPECT_EQ(r.block, Block(0x21, 0x92)); }},
      {"two R-blocks with error", Fault::Of(FaultKind::kRError).Count(2), 2,
       [](const Reply &r) { EXPECT_EQ(r.block, Block(0x21, 0x92)); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(link.Resync());
    reader.AddFault(row.fault);
    Reply first = port.Exchange(kVersion);
    row.check(first);
    Reply r = first;
    for (size_t i = 1; i < row.faultyReplies; ++i) {
      r = port.Exchange(Block(0x12, 0x82));
      EXPECT_FALSE(r.Sound() && r.Pcb() == 0x00);
    }
    r = port.Exchange(Block(0x12, 0x82));
    ASSERT_TRUE(r.Sound());
    EXPECT_EQ(r.Pcb(), 0x00);
    EXPECT_EQ(r.block.size(), 28u);
    EXPECT_EQ(reader.PendingFaults(), 0u);
  }
}

TEST_F(SimTest, GapInsideAReplyBlock) {
  ASSERT_TRUE(link.Resync());
  reader.AddFault(Fault::Of(FaultKind::kGap).Index(5).Us(150000));
  reader.ClearTrace();
  Reply late = port.Exchange(kVersion);  // a driver allowing 100 ms between bytes gives up
  EXPECT_TRUE(late.timedOut);
  EXPECT_EQ(late.block.size(), 5u);
  ASSERT_TRUE(link.Resync());
  reader.AddFault(Fault::Of(FaultKind::kGap).Index(5).Us(150000));
  reader.ClearTrace();
  Reply r = port.Exchange(kVersion, 2000000, 1000000);
  ASSERT_TRUE(r.Sound());
  const auto trace = reader.Trace();
  ASSERT_EQ(trace.size(), 6 + 28u);
  EXPECT_GE(trace[6 + 5].timeUs - trace[6 + 4].timeUs, 150000u - 100);  // less the bytes' own spacing
  EXPECT_LT(trace[6 + 6].timeUs - trace[6 + 5].timeUs, 1000u);
}

TEST_F(SimTest, StuckBusyForATimeAndForGood) {
  reader.AddFault(Fault::Of(FaultKind::kStuckBusy).Us(500000));
  EXPECT_NE(port.Status() & sim::kStatusBusy, 0);
  EXPECT_FALSE(port.Send(kVersion));
  kernel::ClockAdvanceUs(500000);
  EXPECT_EQ(port.Status() & sim::kStatusBusy, 0);
  ASSERT_TRUE(link.Resync());
  reader.AddFault(Fault::Of(FaultKind::kStuckBusy));
  kernel::ClockAdvanceUs(60000000);
  EXPECT_TRUE(port.Exchange(kVersion).sendFailed);
  EXPECT_EQ(reader.PendingFaults(), 1u);
  reader.ClearFaults();
  EXPECT_TRUE(link.Resync());
}

TEST_F(SimTest, ScriptedWtxRequestsComeBeforeTheAnswer) {
  ASSERT_TRUE(link.Resync());
  reader.AddFault(Fault::Of(FaultKind::kWtx).Count(3));
  const size_t before = link.replies.size();
  auto a = link.Command({0xD0, 0xC0});
  ASSERT_TRUE(a);
  ASSERT_EQ(link.replies.size() - before, 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(link.replies[before + i], Block(0x21, 0xC3, {0x01}));
  EXPECT_EQ(AnswerData(*a).size(), 20u);
  // Only that one command was slowed down.
  const size_t next = link.replies.size();
  ASSERT_TRUE(link.Command({0xD0, 0xC0}));
  EXPECT_EQ(link.replies.size() - next, 1u);
}

TEST_F(SimTest, StatusAndAnswerOverrides) {
  PowerUp(sim::CardKind::kT0);
  reader.AddFault(Fault::Of(FaultKind::kStatus).Value(0xA8));
  auto a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Bytes{0x23, 0x00, 0x00, 0xA8}));
  reader.AddFault(Fault::Of(FaultKind::kAnswer).Data({0x23, 0x00, 0x00, 0xD3, 0x6A, 0x82, 0x90, 0x00}));
  a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Bytes{0x23, 0x00, 0x00, 0xD3, 0x6A, 0x82, 0x90, 0x00}));
  a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerStatus(*a), sim::kRsOk);
}

// Every way a card exchange can fail brings two data bytes with the status, so a driver can
// tell them from a broken answer; resets keep their bare 4-byte failures.
TEST_F(SimTest, FailedExchangesCarryDataAndResetsDoNot) {
  struct Row {
    const char *what;
    std::function<void()> arrange;
    Bytes command;
    Bytes answer;
  };
  const Bytes challenge = {0xD0, 0x23, 0x00, 0x84, 0x00, 0x00, 0x08};
  const Bytes coldReset = {0xD0, 0xE6, 0x00, 0x1E};
  const Row rows[] = {
      {"no card", [&] { reader.RemoveCard(); }, challenge, {0x23, 0x00, 0x02, 0xAB, 0x6F, 0x00}},
      {"card pulled",
       [&] { reader.AddFault(Fault::Of(FaultKind::kPullCard)); },
       challenge,
       {0x23, 0x00, 0x02, 0xAD, 0x6F, 0x00}},
      {"card not powered",
       [&] {
         ASSERT_TRUE(link.Command({0xD0, 0xE1}));
       },
       challenge,
       {0x23, 0x00, 0x02, 0xD6, 0x6F, 0x00}},
      {"card breaks the protocol",
       [] {},
       {0xD0, 0x23, 0x00, 0x20, 0x00, 0x01, 0x04},
       {0x23, 0x00, 0x02, 0xA8, 0x6F, 0x00}},
      {"card mute on an exchange",
       [&] { reader.AddFault(Fault::Of(FaultKind::kMuteCard)); },
       challenge,
       {0x23, 0x00, 0x02, 0xD4, 0x6F, 0x00}},
      {"scripted status with data",
       [&] {
         reader.AddFault(Fault::Of(FaultKind::kStatus).Value(0xD3).Data({0x6A, 0x82, 0x01}));
       },
       challenge,
       {0x23, 0x00, 0x03, 0xD3, 0x6A, 0x82, 0x01}},
      {"scripted status alone",
       [&] { reader.AddFault(Fault::Of(FaultKind::kStatus).Value(0xA8)); },
       challenge,
       {0x23, 0x00, 0x00, 0xA8}},
      {"reset of a missing card", [&] { reader.RemoveCard(); }, coldReset, {0xE6, 0x00, 0x00, 0xAB}},
      {"reset of a mute card",
       [&] { reader.AddFault(Fault::Of(FaultKind::kMuteCard)); },
       coldReset,
       {0xE6, 0x00, 0x00, 0xD4}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    PowerUp(sim::CardKind::kT0);
    row.arrange();
    auto a = link.Command(row.command);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, row.answer);
    EXPECT_EQ(reader.PendingFaults(), 0u);
  }
  // A silenced T=1 card lets its block go unanswered, once.
  PowerUp(sim::CardKind::kT1);
  reader.AddFault(Fault::Of(FaultKind::kMuteCard));
  EXPECT_TRUE(port.Exchange(Block(0x00, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08}), 500000).timedOut);
  EXPECT_TRUE(port.Exchange(Block(0x00, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08}), 500000).Sound());
}

// The presence bits can show what no real slot state gives (0x80 alone), for a while or until
// cleared; the rest of the register keeps working.
TEST_F(SimTest, PresenceBitsOverride) {
  reader.InsertCard(sim::CardKind::kT0);
  EXPECT_EQ(port.Status() & 0xA0, 0xA0);
  reader.AddFault(Fault::Of(FaultKind::kPresence).Value(0x80).Us(5000));
  EXPECT_EQ(port.Status() & 0xA0, 0x80);
  EXPECT_EQ(reader.PendingFaults(), 1u);
  ASSERT_TRUE(link.Resync());  // the link is untouched
  kernel::ClockAdvanceUs(5000);
  EXPECT_EQ(port.Status() & 0xA0, 0xA0);
  EXPECT_EQ(reader.PendingFaults(), 0u);
  reader.AddFault(Fault::Of(FaultKind::kPresence).Value(0x00));
  kernel::ClockAdvanceUs(60000000);
  EXPECT_EQ(port.Status() & 0xA0, 0x00);
  reader.ClearFaults();
  EXPECT_EQ(port.Status() & 0xA0, 0xA0);
  reader.Unplug();
  reader.AddFault(Fault::Of(FaultKind::kPresence).Value(0x20));
  EXPECT_EQ(port.Status(), 0xFF);
}

TEST_F(SimTest, CardPulledOutDuringAT0Exchange) {
  PowerUp(sim::CardKind::kT0);
  reader.AddFault(Fault::Of(FaultKind::kPullCard));
  auto a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Bytes{0x23, 0x00, 0x02, sim::kRsCardRemoved, 0x6F, 0x00}));
  EXPECT_EQ(port.Status() & sim::kStatusCardPresent, 0);
  EXPECT_FALSE(reader.Slot().present);
  a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerStatus(*a), sim::kRsNoCard);
}

TEST_F(SimTest, CardPulledOutDuringAT1Block) {
  PowerUp(sim::CardKind::kT1);
  reader.AddFault(Fault::Of(FaultKind::kPullCard));
  EXPECT_TRUE(port.Exchange(Block(0x00, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08}), 500000).timedOut);
  EXPECT_EQ(port.Status() & sim::kStatusCardPresent, 0);
}

// Faults wait for the block they belong to: a card-side fault does not spoil a link reply,
// and link-only faults leave card blocks alone.
TEST_F(SimTest, FaultsWaitForTheirKindOfBlock) {
  PowerUp(sim::CardKind::kT1);
  reader.AddFault(Fault::Of(FaultKind::kRError));
  reader.AddFault(Fault::Of(FaultKind::kStatus).Value(0xD6));
  Reply card = port.Exchange(Block(0x00, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08}));
  ASSERT_TRUE(card.Sound());
  EXPECT_EQ(card.block[0], 0x00);
  EXPECT_EQ(reader.PendingFaults(), 2u);
  reader.AddFault(Fault::Of(FaultKind::kPullCard));
  EXPECT_EQ(port.Exchange(Block(0x12, 0x40, {0xD0, 0xC0})).block, Block(0x21, 0x82));
  EXPECT_EQ(reader.PendingFaults(), 1u);  // the version answer took the status; the pull waits for a card
  reader.ClearFaults();
  EXPECT_EQ(reader.PendingFaults(), 0u);
  EXPECT_TRUE(reader.Slot().present);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// The control thread and a driver thread use the reader at once; every command still gets
// a complete, well-formed answer.
TEST_F(SimTest, ControlAndPortTrafficAtOnce) {
  reader.InsertCard(sim::CardKind::kT0);
  std::atomic<bool> stop{false};
  std::thread control([&] {
    const char *lines[] = {"insert t0", "status", "fault gap 2 10", "fault clear", "trace clear", "insert dual"};
    for (size_t i = 0; !stop.load(); ++i) sim::HandleControlLine(reader, lines[i % std::size(lines)]);
  });
  ASSERT_TRUE(link.Resync());
  for (int i = 0; i < 200; ++i) {
    auto a = link.Command({0xD0, 0xC0});
    ASSERT_TRUE(a);
    EXPECT_EQ(AnswerData(*a).size(), 20u);
  }
  stop = true;
  control.join();
}

}  // namespace
}  // namespace simtest
