// Both card engines: the T=0 application behind the reader's exchange command, and the
// card-side T=1 engine behind NAD 0 blocks, against hand-made exchanges.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::Bytes;

// The application's AID, used by both SELECT by AID commands below; its eight bytes are why those
// commands carry Lc 0x08.
const Bytes kAid = {0xF0, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x01};
// The FCP the card returns for the AID SELECT. It is 19 bytes long, 0x13, which is why the T=0
// SELECT answers 61 13 and a GET RESPONSE asking for 0x20 gets 6C 13. Its last eight bytes are
// kAid again.
const Bytes kAppFcp = {0x62, 0x11, 0x82, 0x01, 0x38, 0x83, 0x02, 0x7F, 0x10, 0x84,
                       0x08, 0xF0, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x01};

// Takes `a` by value and appends `b` to that copy, so both arguments can be literals; Cat({0x90},
// {0x00}) gives {0x90, 0x00}.
Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Counts up from `from`, wrapping through the uint8_t cast. Range(0, 16) is 00..0F, which the rows
// expect as the start of EF 0001 and as the echo's data.
Bytes Range(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// One T=0 card session, row after row: each row's state is what the rows before left.
TEST_F(SimTest, T0ApplicationSession) {
  // One step of the session: the command sent, the reader's status for the exchange, and what the
  // card sent back.
  struct Row {
    const char *what;
    Bytes tpdu;
    uint8_t status;
    Bytes response;  // data and SW1 SW2; for GET CHALLENGE only the length counts
  };
  // The rows share one card and run in order, so moving a row changes what later rows see. "READ
  // BINARY 16 bytes" works only after "SELECT EF 0001". The PIN counter goes to 63 C2 on the one
  // wrong try and stays there through the query and the wrong-reference row, until the right PIN
  // clears it for the UPDATE that follows.
  const Row rows[] = {
      {"READ BINARY with no file selected", {0x00, 0xB0, 0x00, 0x00, 0x10}, sim::kRsCardEndedEarly, {0x69, 0x86}},
      {"wrong class", {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, sim::kRsCardEndedEarly, {0x6E, 0x00}},
      {"unknown instruction, nothing to transfer", {0x00, 0xCA, 0x00, 0x00, 0x00}, sim::kRsOk, {0x6D, 0x00}},
      {"SELECT with bad P1", {0x00, 0xA4, 0x08, 0x00, 0x02, 0x3F, 0x00}, sim::kRsCardEndedEarly, {0x6A, 0x86}},
      {"SELECT a missing file", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x12, 0x34}, sim::kRsOk, {0x6A, 0x82}},
      {"SELECT EF 0001", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}, sim::kRsOk, {0x90, 0x00}},
      {"READ BINARY 16 bytes", {0x00, 0xB0, 0x00, 0x00, 0x10}, sim::kRsOk, Cat(Range(0, 16), {0x90, 0x00})},
      {"READ BINARY over the end names the length",
       {0x00, 0xB0, 0x00, 0x30, 0x20},
       sim::kRsCardEndedEarly,
       {0x6C, 0x10}},
      {"READ BINARY beyond the file", {0x00, 0xB0, 0x00, 0x40, 0x01}, sim::kRsCardEndedEarly, {0x6B, 0x00}},
      {"SELECT by AID, case 4 over T=0", Cat({0x00, 0xA4, 0x04, 0x00, 0x08}, kAid), sim::kRsOk, {0x61, 0x13}},
      {"GET RESPONSE asking too much", {0x00, 0xC0, 0x00, 0x00, 0x20}, sim::kRsCardEndedEarly, {0x6C, 0x13}},
      {"GET RESPONSE", {0x00, 0xC0, 0x00, 0x00, 0x13}, sim::kRsOk, Cat(kAppFcp, {0x90, 0x00})},
      {"GET RESPONSE with nothing left", {0x00, 0xC0, 0x00, 0x00, 0x02}, sim::kRsCardEndedEarly, {0x69, 0x85}},
      {"SELECT the PIN-guarded EF", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x6F, 0x01}, sim::kRsOk, {0x90, 0x00}},
      {"UPDATE BINARY without PIN", {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, sim::kRsOk, {0x69, 0x82}},
      {"VERIFY wrong PIN", {0x00, 0x20, 0x00, 0x01, 0x04, '1', '1', '1', '1'}, sim::kRsOk, {0x63, 0xC2}},
      {"VERIFY state query", {0x00, 0x20, 0x00, 0x01, 0x00}, sim::kRsOk, {0x63, 0xC2}},
      {"VERIFY with P3 but no data", {0x00, 0x20, 0x00, 0x01, 0x04}, sim::kRsCardFault, {0x6F, 0x00}},
      {"VERIFY wrong reference",
       {0x00, 0x20, 0x00, 0x02, 0x04, '1', '2', '3', '4'},
       sim::kRsCardEndedEarly,
       {0x6A, 0x88}},
      {"VERIFY right PIN", {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'}, sim::kRsOk, {0x90, 0x00}},
      {"UPDATE BINARY with PIN", {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, sim::kRsOk, {0x90, 0x00}},
      {"UPDATE BINARY past the end", {0x00, 0xD6, 0x00, 0x1F, 0x02, 0xAA, 0xBB}, sim::kRsOk, {0x6A, 0x84}},
      {"GET CHALLENGE 8", {0x00, 0x84, 0x00, 0x00, 0x08}, sim::kRsOk, Bytes(8 + 2)},
      {"GET CHALLENGE too long", {0x00, 0x84, 0x00, 0x00, 0x40}, sim::kRsCardEndedEarly, {0x67, 0x00}},
      {"echo 32 bytes", {0x80, 0xEC, 0x00, 0x00, 0x20}, sim::kRsOk, Cat(Range(0, 32), {0x90, 0x00})},
      {"echo of data", {0x80, 0xEC, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}, sim::kRsOk, {0x61, 0x03}},
      {"GET RESPONSE of the echo", {0x00, 0xC0, 0x00, 0x00, 0x03}, sim::kRsOk, {0x01, 0x02, 0x03, 0x90, 0x00}},
      {"echo of 256 bytes (Le 0)", {0x80, 0xEC, 0x00, 0x00, 0x00}, sim::kRsOk, Cat(Range(0, 256), {0x90, 0x00})},
  };
  // The card is powered fresh, so the first row finds no file selected.
  PowerUp(sim::CardKind::kT0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // ASSERT stops the whole session at the first exchange the link could not carry, since every
    // later row depends on the ones before it.
    auto a = T0(link, row.tpdu);
    ASSERT_TRUE(a);
    EXPECT_EQ(AnswerStatus(*a), row.status);
    const Bytes response = AnswerData(*a);
    // A good GET CHALLENGE returns random bytes, so only its length and the SW1 at index 8 are
    // checked: 8 data bytes plus 2 status bytes makes 10. The refused 0x40 challenge is compared
    // in full.
    if (row.tpdu[1] == 0x84 && row.status == sim::kRsOk) {
      ASSERT_EQ(response.size(), row.response.size());
      EXPECT_EQ(response[8], 0x90);
    } else {
      EXPECT_EQ(response, row.response);
    }
  }
  // The session's writes are checked through the reader. Bytes 0 and 1 hold what "UPDATE BINARY
  // with PIN" wrote at offset 0.
  auto pinFile = reader.CardFile(sim::kFidPinFile);
  ASSERT_TRUE(pinFile);
  EXPECT_EQ((*pinFile)[0], 0xAA);
  EXPECT_EQ((*pinFile)[1], 0xBB);
}

// The try counter survives a cold reset. One wrong try leaves 63 C2; after the reset the next
// leaves 63 C1, and the third gives 69 83. After that, even the right PIN is answered 69 83.
TEST_F(SimTest, PinBlocksAfterThreeWrongTriesAndResetKeepsTheCount) {
  PowerUp(sim::CardKind::kT0);
  const Bytes wrong = {0x00, 0x20, 0x00, 0x01, 0x04, '0', '0', '0', '0'};
  EXPECT_EQ(AnswerData(*T0(link, wrong)), (Bytes{0x63, 0xC2}));
  ASSERT_TRUE(ColdReset(link));
  EXPECT_EQ(AnswerData(*T0(link, wrong)), (Bytes{0x63, 0xC1}));
  EXPECT_EQ(AnswerData(*T0(link, wrong)), (Bytes{0x69, 0x83}));
  EXPECT_EQ(AnswerData(*T0(link, {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'})), (Bytes{0x69, 0x83}));
}

// While a T=1 card is powered, the reader's T=0 exchange command is refused with kRsNotPossible.
TEST_F(SimTest, T0ExchangeRefusedWhileTheCardRunsT1) {
  PowerUp(sim::CardKind::kT1);
  auto a = T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerStatus(*a), sim::kRsNotPossible);
}

// A T=1 session on the wire, block by block, card state carried from row to row.
TEST_F(SimTest, T1CardBlockExchange) {
  // A case 4 SELECT with Le 00 appended. Over T=1 the FCP comes back in the reply I-block itself,
  // with no 61 xx and GET RESPONSE step.
  const Bytes selectAid = Cat(Cat({0x00, 0xA4, 0x04, 0x00, 0x08}, kAid), {0x00});
  struct Row {
    const char *what;
    Bytes block;
    Bytes reply;
  };
  // A valid I-block whose last byte is inverted so that it fails its check. The card answers with
  // R-block 0x91, which under ISO 7816-3 asks again for N(S)=1 and reports an EDC or parity error.
  Bytes badLrc = Block(0x00, 0x40, {0x00, 0x84, 0x00, 0x00, 0x08});
  badLrc.back() ^= 0xFF;
  // Used twice: as the answer to the SELECT, and again when the terminal's R-block 0x80 asks for
  // the last I-block once more.
  const Bytes fcpAnswer = Block(0x00, 0x00, Cat(kAppFcp, {0x90, 0x00}));
  const Bytes file = Range(0, 64);
  // These rows follow ISO 7816-3 PCB bits: 0x40 is N(S) and 0x20 is the more-data bit. The card's
  // sequence bit alternates 0, 1, 0 across its replies. Once the terminal's IFS request sets 32,
  // the 64-byte READ BINARY goes back as 32 bytes (0x20), 32 bytes (0x60), then the status (0x00).
  // A second I-block with N(S)=1 is out of sequence and gets R-block 0x82, as do the unknown
  // S-block and IFS 255. After RESYNCH, the 33-byte echo (0x21) is chained at 32 bytes, although
  // IFS 254 was granted just before.
  const Row rows[] = {
      {"IFS request", Block(0x00, 0xC1, {0xFE}), Block(0x00, 0xE1, {0xFE})},
      {"SELECT by AID, case 4", Block(0x00, 0x00, selectAid), fcpAnswer},
      {"damaged block", badLrc, Block(0x00, 0x91)},
      {"terminal asks for the last I-block again", Block(0x00, 0x80), fcpAnswer},
      {"IFS request 32", Block(0x00, 0xC1, {0x20}), Block(0x00, 0xE1, {0x20})},
      {"SELECT EF 0001", Block(0x00, 0x40, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}),
       Block(0x00, 0x40, {0x90, 0x00})},
      {"READ BINARY 64: first of three", Block(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x40}),
       Block(0x00, 0x20, Bytes(file.begin(), file.begin() + 32))},
      {"acknowledged: second", Block(0x00, 0x90), Block(0x00, 0x60, Bytes(file.begin() + 32, file.end()))},
      {"R-block with error: second again", Block(0x00, 0x92), Block(0x00, 0x60, Bytes(file.begin() + 32, file.end()))},
      {"acknowledged: last", Block(0x00, 0x80), Block(0x00, 0x00, {0x90, 0x00})},
      {"GET RESPONSE is not a T=1 command", Block(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x02}),
       Block(0x00, 0x40, {0x6D, 0x00})},
      {"I-block out of sequence", Block(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x02}), Block(0x00, 0x82)},
      {"unknown S-block", Block(0x00, 0xC4), Block(0x00, 0x82)},
      {"IFS request 255 is reserved", Block(0x00, 0xC1, {0xFF}), Block(0x00, 0x82)},
      {"IFS request 254 before the resynchronisation", Block(0x00, 0xC1, {0xFE}), Block(0x00, 0xE1, {0xFE})},
      {"RESYNCH", Block(0x00, 0xC0), Block(0x00, 0xE0)},
      {"sequence back to 0, IFSD back to 32", Block(0x00, 0x00, {0x80, 0xEC, 0x00, 0x00, 0x21}),
       Block(0x00, 0x20, Range(0, 32))},
  };
  // State carries over from one row to the next exactly as in T0ApplicationSession, so the IFS and
  // sequence rows depend on their order.
  PowerUp(sim::CardKind::kT1);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Reply r = port.Exchange(row.block);
    // A reply that is not sound would make the block comparison meaningless, so the row stops
    // here.
    ASSERT_TRUE(r.Sound());
    EXPECT_EQ(r.block, row.reply);
  }
}

// The IFSC of the card's ATR bounds the terminal's I-blocks: a command four bytes longer than it
// is refused in one block and taken chained in two. The reserved IFSC 255 counts as 32.
TEST_F(SimTest, T1CommandChainedToTheAtrsIfsc) {
  // The ATR byte that sets the IFSC, and the size of the chaining limit the card is expected to
  // apply for it.
  struct Row {
    uint8_t atrIfsc;
    size_t ifsc;
  };
  for (const Row row : {Row{0x10, 16}, Row{0xFF, 32}}) {
    SCOPED_TRACE(row.atrIfsc);
    Bytes atr = {0x3B, 0x80, 0x81, 0x31, row.atrIfsc, 0x45};
    // The TCK is the LRC of every byte after TS, so it is recomputed for each row's IFSC byte.
    atr.push_back(sim::Lrc(Bytes(atr.begin() + 1, atr.end())));
    reader.InsertCard(sim::CardKind::kT1, atr);
    // Each row resynchronises the link and cold-resets the new card, so sequence numbers and the
    // IFSC start again from the ATR.
    ASSERT_TRUE(link.Resync());
    ASSERT_TRUE(ColdReset(link));
    // The SELECT uses the card's N(S)=0; the card's reply also uses 0, so its next I-block must
    // carry 0x40.
    EXPECT_EQ(port.Exchange(Block(0x00, 0x00, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01})).block,
              Block(0x00, 0x00, {0x90, 0x00}));
    // UPDATE BINARY at offset 8 with ifsc-1 data bytes. Together with the 5 header bytes the
    // command is ifsc+4 long; for IFSC 16 that is 20 bytes.
    const Bytes update = Cat({0x00, 0xD6, 0x00, 0x08, static_cast<uint8_t>(row.ifsc - 1)}, Range(0xA0, row.ifsc - 1));
    // The command is sent whole with N(S)=1. The card refuses it with R-block 0x92 and does not
    // advance its sequence, so the same N(S)=1 is used again below.
    EXPECT_EQ(port.Exchange(Block(0x00, 0x40, update)).block, Block(0x00, 0x92));  // over IFSC
    // The first chained block carries exactly ifsc bytes with N(S)=1 and the more bit (0x60); the
    // card acknowledges it with R-block 0x80.
    EXPECT_EQ(port.Exchange(Block(0x00, 0x60, Bytes(update.begin(), update.begin() + row.ifsc))).block,
              Block(0x00, 0x80));
    // The last four bytes go with N(S)=0 and no more bit. The card's answer carries its own
    // N(S)=1.
    EXPECT_EQ(port.Exchange(Block(0x00, 0x00, Bytes(update.begin() + row.ifsc, update.end()))).block,
              Block(0x00, 0x40, {0x90, 0x00}));
    auto file = reader.CardFile(sim::kFidSmall);
    ASSERT_TRUE(file);
    // The data bytes, which follow the 5-byte header, must sit at offset 8 of the file.
    EXPECT_TRUE(std::equal(update.begin() + 5, update.end(), file->begin() + 8));
    // The card is removed so that the next row's InsertCard starts from an empty slot.
    reader.RemoveCard();
  }
}

// A command longer than the block waiting time: the card asks for time first.
TEST_F(SimTest, T1CardAsksForWaitingTime) {
  PowerUp(sim::CardKind::kT1);
  // The card is made to take 3 s over the next command.
  reader.AddFault(sim::Fault::Of(sim::FaultKind::kSlowCard).Us(3000000));
  const uint64_t start = kernel::ClockNowUs();
  // The card sends S(WTX request), PCB 0xC3, rather than its answer. Its first byte has to arrive
  // within 1.6 s of the command.
  Reply wtx = port.Exchange(Block(0x00, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08}));
  ASSERT_TRUE(wtx.Sound());
  EXPECT_EQ(wtx.Pcb(), 0xC3);
  EXPECT_EQ(wtx.Inf(), Bytes{2});  // 2.2 s left in units of 1.6 s
  EXPECT_LT(wtx.firstByteUs - start, 1600000u);
  // The terminal grants the same multiplier with S(WTX response) 0xE3 and waits up to 5 s. The
  // answer is 8 challenge bytes plus the status, 10 bytes in all, and it comes no earlier than the
  // 3 s delay.
  Reply answer = port.Exchange(Block(0x00, 0xE3, {0x02}), 5000000);
  ASSERT_TRUE(answer.Sound());
  EXPECT_EQ(answer.Pcb(), 0x00);
  EXPECT_EQ(answer.Inf().size(), 10u);
  EXPECT_GE(kernel::ClockNowUs() - start, 3000000u);
}

TEST_F(SimTest, CardBlocksNeedAPoweredT1Card) {
  // A GET CHALLENGE I-block that is unanswered in the first three cases and answered only once the
  // card is powered in T=1.
  const Bytes block = Block(0x00, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08});
  reader.InsertCard(sim::CardKind::kT1);
  EXPECT_TRUE(port.Exchange(block, 200000).timedOut);  // not powered yet
  PowerUp(sim::CardKind::kT0);
  EXPECT_TRUE(port.Exchange(block, 200000).timedOut);  // runs T=0
  // The dual card switches to T=1 with a PPS and then answers.
  PowerUp(sim::CardKind::kDual);
  EXPECT_TRUE(port.Exchange(block, 200000).timedOut);
  // The PPS reaches the card through the reader's command; after it succeeds, the same block gets
  // a 10-byte answer.
  auto pps = link.Command({0xD0, 0xE7, 0xFF, 0x11, 0x11, 0xFF});
  ASSERT_TRUE(pps);
  EXPECT_EQ(AnswerStatus(*pps), sim::kRsOk);
  EXPECT_EQ(reader.Slot().protocol, 2);
  Reply r = port.Exchange(block);
  ASSERT_TRUE(r.Sound());
  EXPECT_EQ(r.Inf().size(), 10u);
}

}  // namespace
}  // namespace simtest
