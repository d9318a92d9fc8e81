// SlotCheckReply and SlotLinkExchange: chaining both ways, sequence bits, acknowledgements,
// waiting time extension, retries and the transition table, against exact reader bytes.
#include "link_fixture.h"

namespace linktest {
namespace {

// A copy of `block` whose LRC is wrong.
Bytes BadLrc(Bytes block) {
  // The last byte of a block is its LRC, so flipping its lowest bit makes the check fail while
  // leaving every other byte the same; the block must not be empty.
  block.back() ^= 0x01;
  return block;
}

// Each test drives SlotLinkExchange through the fixture's smartcard extension and checks three
// things: the blocks the scripted reader recorded, the sequence bits in the reader extension, and
// the answer left in ReceiveBlock.
class LinkExchangeTest : public LinkTest {
 protected:
  // The command is taken by value, so data() points at a copy that lives for the whole call; kind
  // defaults to an I-block exchange.
  NTSTATUS Link(Bytes command, ULONG kind = SLOT_BLOCK_I) {
    return SlotLinkExchange(command.data(), static_cast<ULONG>(command.size()), sc(), kind);
  }
  // Presets the N(S) and N(R) state so a test can start in the middle of a sequence instead of at
  // 0x00/0x00.
  void SetSequence(UCHAR send, UCHAR receive) {
    rx().SendSequence = send;
    rx().ReceiveSequence = receive;
  }
  std::vector<Bytes> Sent() { return reader().Blocks(); }
};

// A length of 0 in a case means the block's own size, and 0xFFFFFFFF stands for a real length of
// zero. The good block is six bytes, which is why 5 is one short and 3 is below the four-byte
// minimum. R-blocks with any of the low error bits set are refused, while 0x90 passes.
TEST(CheckReplyTest, AcceptsOnlyWellFormedBlocksThatAreNotErrorReports) {
  struct Case {
    const char *name;
    Bytes block;
    ULONG length;  // 0: the block's own size
    NTSTATUS status;
  };
  const Bytes good = ReaderBlock(0x00, {0x90, 0x00});
  const Case cases[] = {
      {"I-block", good, 0, STATUS_SUCCESS},
      {"NAD 0x00", MakeBlock(0x00, 0x40, {1}), 0, STATUS_SUCCESS},
      {"acknowledging R-block", ReaderBlock(0x90), 0, STATUS_SUCCESS},
      {"WTX request", ReaderBlock(0xC3, {0x05}), 0, STATUS_SUCCESS},
      {"LEN 255", ReaderBlock(0x00, Counting(255)), 0, STATUS_SUCCESS},
      {"NAD of the driver", MakeBlock(0x12, 0x00), 0, STATUS_INVALID_DEVICE_STATE},
      {"length one short", good, 5, STATUS_INVALID_DEVICE_STATE},
      {"length below a block", good, 3, STATUS_INVALID_DEVICE_STATE},
      {"length zero", good, 0xFFFFFFFF, STATUS_INVALID_DEVICE_STATE},
      {"LRC", BadLrc(good), 0, STATUS_INVALID_DEVICE_STATE},
      {"R 0x81", ReaderBlock(0x81), 0, STATUS_INVALID_DEVICE_STATE},
      {"R 0x82", ReaderBlock(0x82), 0, STATUS_INVALID_DEVICE_STATE},
      {"R 0x91", ReaderBlock(0x91), 0, STATUS_INVALID_DEVICE_STATE},
      {"R 0x92", ReaderBlock(0x92), 0, STATUS_INVALID_DEVICE_STATE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = c.block;
    // The block is padded to the full buffer so the checker reads inside the vector whatever
    // length it is told.
    block.resize(SLOT_BUFFER_SIZE);
    ULONG length = c.length == 0 ? static_cast<ULONG>(c.block.size()) : c.length;
    if (c.length == 0xFFFFFFFF) length = 0;
    EXPECT_EQ(SlotCheckReply(block.data(), length), c.status);
  }
}

// A command longer than 254 bytes is chained. Every block but the last carries the M bit 0x20, and
// N(S) 0x40 alternates. For example, 509 bytes go out as 254 bytes under 0x20, then 254 under
// 0x60, then 1 under 0x00.
TEST_F(LinkExchangeTest, CommandsAreCutIntoBlocksOf254Bytes) {
  struct Case {
    size_t length;
    std::vector<std::pair<UCHAR, size_t>> blocks;  // PCB and INF length of each
  };
  const Case cases[] = {
      {0, {{0x00, 0}}},
      {254, {{0x00, 254}}},
      {255, {{0x20, 254}, {0x40, 1}}},
      {508, {{0x20, 254}, {0x40, 254}}},
      {509, {{0x20, 254}, {0x60, 254}, {0x00, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // The clock and the whole fixture are rebuilt for each case, so each case starts with an empty
    // reader script and both sequence bits at zero.
    kernel::UseVirtualClock(0);
    TearDown();
    SetUp();
    // Acknowledge every chained block, then answer.
    UCHAR ns = 0;
    // The reader acknowledges each chained block with an R-block whose N(R) is the next N(S) it
    // expects. After N(S)=0 that is 0x90; after N(S)=1 it is 0x80.
    for (size_t i = 0; i + 1 < c.blocks.size(); ++i) {
      reader().Queue(ReaderBlock(ns == 0 ? 0x90 : 0x80));
      ns ^= 0x40;
    }
    // The final answer is an I-block with N(S)=0, which matches the initial receive sequence.
    reader().Queue(ReaderBlock(0x00, {0x00, 0x00, 0x00, 0x00}));
    const Bytes command = Counting(c.length, 1);
    ASSERT_EQ(Link(command), STATUS_SUCCESS);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.blocks.size());
    size_t offset = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Bytes inf(command.begin() + offset, command.begin() + offset + c.blocks[i].second);
      EXPECT_EQ(sent[i], DriverBlock(c.blocks[i].first, inf)) << "block " << i;
      offset += c.blocks[i].second;
    }
    // One toggle per acknowledged chained block and one for the answer.
    EXPECT_EQ(rx().SendSequence, c.blocks.size() % 2 == 0 ? 0x00 : 0x40);
    // Only one I-block is received, so N(R) toggles once, from 0x00 to 0x40.
    EXPECT_EQ(rx().ReceiveSequence, 0x40);
    EXPECT_EQ(Answer(), Bytes(4, 0x00));
  }
}

// Each single-block command toggles both bits once. The second command therefore goes out with PCB
// 0x40 and must be answered with N(S)=0x40, after which both bits are back at 0x00.
TEST_F(LinkExchangeTest, SequenceBitsAlternateAcrossCommands) {
  reader().Queue(ReaderBlock(0x00, {1}));
  ASSERT_EQ(Link({0xD0, 0xC0}), STATUS_SUCCESS);
  EXPECT_EQ(rx().SendSequence, 0x40);
  EXPECT_EQ(rx().ReceiveSequence, 0x40);
  reader().Queue(ReaderBlock(0x40, {2}));
  ASSERT_EQ(Link({0xD0, 0xC0}), STATUS_SUCCESS);
  EXPECT_EQ(rx().SendSequence, 0x00);
  EXPECT_EQ(rx().ReceiveSequence, 0x00);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Byte 1 of each recorded block is its PCB.
  EXPECT_EQ(sent[0][1], 0x00);
  EXPECT_EQ(sent[1][1], 0x40);
  EXPECT_EQ(Answer(), Bytes{2});
}

// The reader chains its answer as 0x20, then 0x60, then 0x00. The driver acknowledges the first
// two with 0x90 and 0x80, and the three INF fields of 100, 100 and 60 bytes are joined into one
// 260-byte answer.
TEST_F(LinkExchangeTest, ChainedAnswerIsAcknowledgedAndReassembled) {
  for (bool damagedLast : {false, true}) {
    SCOPED_TRACE(damagedLast);
    TearDown();
    SetUp();
    reader().Queue(ReaderBlock(0x20, Counting(100, 0)));
    reader().Queue(ReaderBlock(0x60, Counting(100, 100)));
    // The damaged copy is queued before the good one, so the driver's R-block 0x82, which carries
    // N(R)=0 for the block it still awaits, is answered by the intact block.
    if (damagedLast) reader().Queue(BadLrc(ReaderBlock(0x00, Counting(60, 200))));
    reader().Queue(ReaderBlock(0x00, Counting(60, 200)));
    ASSERT_EQ(Link({0xD0, 0xE6, 0x00, 0x1E}), STATUS_SUCCESS);
    std::vector<Bytes> expected = {DriverBlock(0x00, {0xD0, 0xE6, 0x00, 0x1E}), DriverBlock(0x90), DriverBlock(0x80)};
    if (damagedLast) expected.push_back(DriverBlock(0x82));
    EXPECT_EQ(Sent(), expected);
    // One I-block is sent and three are received, so both bits end at 0x40.
    EXPECT_EQ(rx().SendSequence, 0x40);
    EXPECT_EQ(rx().ReceiveSequence, 0x40);
    EXPECT_EQ(Answer(), Counting(260));
  }
}

// An error R-block from the reader is answered with an error R-block whose N(R) is the current
// receive sequence. That gives 0x82 for 0x00 and 0x92 for 0x40, and the I-block that follows still
// ends the exchange.
TEST_F(LinkExchangeTest, ReaderErrorBlockIsAnsweredWithAnErrorBlockCarryingNr) {
  struct Case {
    UCHAR receiveSequence;
    UCHAR expectedPcb;
  };
  for (Case c : {Case{0x00, 0x82}, Case{0x40, 0x92}}) {
    SCOPED_TRACE(int{c.receiveSequence});
    TearDown();
    SetUp();
    // Both bits are set equal, so the command carries that N(S) and the reply's N(S) is the one
    // expected.
    SetSequence(c.receiveSequence, c.receiveSequence);
    reader().Queue(ReaderBlock(0x81));
    reader().Queue(ReaderBlock(c.receiveSequence, {7}));
    ASSERT_EQ(Link({0xD0, 0xC0}), STATUS_SUCCESS);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], DriverBlock(c.expectedPcb));
    EXPECT_EQ(Answer(), Bytes{7});
  }
}

// Each damage kind is queued two or three times, followed by a good answer. Two failures are each
// answered with 0x82 and the good answer then succeeds. A third failure ends the exchange with
// that failure's status, and no further R-block is sent.
TEST_F(LinkExchangeTest, TwoFailuresAreRetriedAndTheThirdEndsTheExchange) {
  // Each failure kind, as the third failure, decides the status.
  struct Damage {
    const char *name;
    NTSTATUS status;
    ScriptedReader::Reply reply;
  };
  const Bytes answer = ReaderBlock(0x00, {0x90, 0x00});
  // The parity error is flagged on byte 1 of an otherwise intact answer.
  ScriptedReader::Reply parity{answer};
  parity.parity = {1};
  // The gap is a 200 ms pause before byte 2, the LEN byte of the header.
  ScriptedReader::Reply gap{answer};
  gap.gapBefore = 2;
  gap.gapUs = 200000;
  const Damage damages[] = {
      {"LRC", STATUS_INVALID_DEVICE_STATE, {BadLrc(answer)}},
      {"NAD", STATUS_INVALID_DEVICE_STATE, {MakeBlock(0x12, 0x00, {0x90, 0x00})}},
      {"R-block with error", STATUS_INVALID_DEVICE_STATE, {ReaderBlock(0x82)}},
      {"parity", STATUS_PARITY_ERROR, parity},
      {"gap", STATUS_IO_TIMEOUT, gap},
      {"silence", STATUS_IO_TIMEOUT, {}},
  };
  for (const Damage &d : damages) {
    for (int failures : {2, 3}) {
      SCOPED_TRACE(testing::Message() << d.name << " x" << failures);
      TearDown();
      SetUp();
      kernel::ClockSetPortCostUs(100);  // two or three silent 2 s waits in few polls
      for (int i = 0; i < failures; ++i) {
        // An empty reply marks silence, modelled as a reply 3 s late, which is beyond the 2 s
        // first-byte limit for commands.
        if (d.reply.bytes.empty()) {
          reader().Queue(ScriptedReader::Reply{ReaderBlock(0x00), 3000000});  // far too late
        } else {
          reader().Queue(d.reply);
        }
      }
      reader().Queue(answer);
      const NTSTATUS status = Link({0xD0, 0xC0});
      const auto sent = Sent();
      // The command and exactly two R-blocks go out in both cases, so the third failure is never
      // answered.
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[1], DriverBlock(0x82));
      EXPECT_EQ(sent[2], DriverBlock(0x82));
      if (failures == 2) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Answer(), (Bytes{0x90, 0x00}));
        EXPECT_EQ(rx().SendSequence, 0x40);
      } else {
        EXPECT_EQ(status, d.status);
        EXPECT_EQ(rx().ReceiveLength, 0u);  // nothing gathered yet
        // No I-block was accepted, so neither bit moved.
        EXPECT_EQ(rx().SendSequence, 0x00);
        EXPECT_EQ(rx().ReceiveSequence, 0x00);
      }
    }
  }
}

// The error count covers the whole exchange. The sequence here is: a bad block (0x82), a good
// chained block (acknowledged with 0x90), then two bad blocks (0x92 once). The second of those is
// the third failure, so the last queued good block is never used.
TEST_F(LinkExchangeTest, ErrorCountIsNotResetByAGoodBlock) {
  reader().Queue(BadLrc(ReaderBlock(0x20, {1})));
  reader().Queue(ReaderBlock(0x20, {1}));
  reader().Queue(BadLrc(ReaderBlock(0x40, {2})));
  reader().Queue(BadLrc(ReaderBlock(0x40, {2})));
  reader().Queue(ReaderBlock(0x40, {2}));
  EXPECT_EQ(Link({0xD0, 0xC0}), STATUS_INVALID_DEVICE_STATE);
  const std::vector<Bytes> expected = {DriverBlock(0x00, {0xD0, 0xC0}), DriverBlock(0x82), DriverBlock(0x90),
                                       DriverBlock(0x92)};
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(Answer(), Bytes{1});  // what was gathered before the third failure
}

// Twenty-five WTX requests with different multipliers are each granted with an S(WTX response)
// carrying INF 0x01, giving the command plus 25 replies.
TEST_F(LinkExchangeTest, EveryWtxRequestIsGrantedWithOne) {
  for (int i = 0; i < 25; ++i) reader().Queue(ReaderBlock(0xC3, {static_cast<uint8_t>(i + 2)}));
  reader().Queue(ReaderBlock(0x00, {0x00, 0x01, 0x02, 0x00, 0x3B}));
  ASSERT_EQ(Link({0xD0, 0xE6, 0x00, 0x1E}), STATUS_SUCCESS);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 26u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], DriverBlock(0xE3, {0x01}));
  EXPECT_EQ(Answer(), (Bytes{0x00, 0x01, 0x02, 0x00, 0x3B}));  // WTX INF never appended
}

// SLOT_BLOCK_RESYNC sends the empty S-block 0xC0, whose bytes are 0x12, 0xC0, 0x00 and an LRC of
// 0x12^0xC0 = 0xD2. The exchange ends on the first block that is not a WTX request, even an
// I-block whose N(S) 0x40 differs from the receive bit 0x00.
TEST_F(LinkExchangeTest, ResynchronisationEndsWithWhateverBlockAnswersIt) {
  struct Case {
    const char *name;
    std::vector<Bytes> replies;
    Bytes answer;
    size_t blocksSent;
  };
  const Case cases[] = {
      {"RESYNCH response", {ReaderBlock(0xE0)}, {}, 1},
      {"I-block", {ReaderBlock(0x40, {5, 6})}, {5, 6}, 1},
      {"after WTX", {ReaderBlock(0xC3, {1}), ReaderBlock(0xE0)}, {}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // An uneven pair of bits lets the test see that a resynchronisation leaves them exactly as
    // set.
    SetSequence(0x40, 0x00);
    for (const Bytes &r : c.replies) reader().Queue(r);
    ASSERT_EQ(Link({0xAA, 0xBB}, SLOT_BLOCK_RESYNC), STATUS_SUCCESS);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.blocksSent);
    EXPECT_EQ(sent[0], (Bytes{0x12, 0xC0, 0x00, 0xD2}));
    EXPECT_EQ(Answer(), c.answer);
    EXPECT_EQ(rx().SendSequence, 0x40);  // the link layer leaves the bits to its caller
    EXPECT_EQ(rx().ReceiveSequence, 0x00);
  }
  // The raw RESYNCH response stays behind the empty answer.
  EXPECT_EQ(rx().ReceiveBlock[1], 0xE0);
}

// A reply that contradicts the sequence state is refused at once and never retried. Examples are a
// wrong N(S), a wrong N(R) for a chained command, an I-block before the chain is finished, or an
// R-block where the next chained answer block is due.
TEST_F(LinkExchangeTest, RepliesThatContradictTheSequenceFailAtOnce) {
  struct Case {
    const char *name;
    size_t commandLength;
    std::vector<Bytes> replies;  // the last one is rejected
    size_t blocksSent;
  };
  const Case cases[] = {
      {"answer with the wrong N(S)", 2, {ReaderBlock(0x40)}, 1},
      {"chained answer with the wrong N(S)", 2, {ReaderBlock(0x60)}, 1},
      {"chained block acknowledged with the wrong N(R)", 300, {ReaderBlock(0x80)}, 1},
      {"chained block answered with an I-block", 300, {ReaderBlock(0x00)}, 1},
      {"acknowledgement answered with the wrong N(S)", 2, {ReaderBlock(0x20), ReaderBlock(0x00)}, 2},
      {"acknowledgement answered with an R-block", 2, {ReaderBlock(0x20), ReaderBlock(0x90)}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const Bytes &r : c.replies) reader().Queue(r);
    reader().Queue(ReaderBlock(0x00));  // never reached: no retry after a contradiction
    EXPECT_EQ(Link(Counting(c.commandLength)), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Sent().size(), c.blocksSent);
    // The rejected block is left whole in ReceiveBlock as the answer.
    EXPECT_EQ(Answer(), c.replies.back());  // the raw rejected block
  }
}

// An R-block 0x80 answering a single I-block sent with N(S)=0 ends the exchange successfully, with
// no toggle and nothing gathered.
TEST_F(LinkExchangeTest, OtherBlockWithMatchingNsEndsTheExchangeUnchanged) {
  reader().Queue(ReaderBlock(0x80));
  EXPECT_EQ(Link({0xD0, 0xC0}), STATUS_SUCCESS);
  EXPECT_EQ(rx().SendSequence, 0x00);
  EXPECT_EQ(rx().ReceiveSequence, 0x00);
  EXPECT_EQ(rx().ReceiveLength, 0u);
}

// Kind 5 is refused with STATUS_DEVICE_DATA_ERROR before any port write or read.
TEST_F(LinkExchangeTest, FirstBlockKindAboveFourSendsNothing) {
  reader().Queue(ReaderBlock(0x00));
  EXPECT_EQ(Link({0xD0, 0xC0}, 5), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(reader().Writes(), 0u);
  EXPECT_EQ(reader().DataReads(), 0u);
}

// Gathered INF may reach 270 bytes. With 255 + 15 the answer completes. With 255 + 16 the second
// block is refused with STATUS_BUFFER_OVERFLOW, and only the first 255 bytes stay in ReceiveBlock.
TEST_F(LinkExchangeTest, ChainedAnswerBeyondTheBufferIsRefusedWithoutOverrun) {
  struct Case {
    size_t secondInf;
    NTSTATUS status;
    ULONG length;
  };
  for (Case c : {Case{15, STATUS_SUCCESS, 270}, Case{16, STATUS_BUFFER_OVERFLOW, 255}}) {
    SCOPED_TRACE(c.secondInf);
    TearDown();
    SetUp();
    reader().Queue(ReaderBlock(0x20, Counting(255)));
    reader().Queue(ReaderBlock(0x40, Counting(c.secondInf, 255)));
    EXPECT_EQ(Link({0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x00}), c.status);
    EXPECT_EQ(rx().ReceiveLength, c.length);
    EXPECT_EQ(Answer(), Counting(c.length));
  }
}

// A 300-byte command is sent as 254 bytes under 0x20. Whether the interruption is a damaged
// acknowledgement, an error block or a WTX request, it is answered and the chain then resumes with
// the remaining 46 bytes under 0x40 once the reader acknowledges with 0x90.
TEST_F(LinkExchangeTest, ChainedCommandResumesAfterARetryOrAWtx) {
  struct Case {
    const char *name;
    Bytes interruption;
    Bytes driverAnswer;
  };
  const Case cases[] = {
      {"damaged acknowledgement", BadLrc(ReaderBlock(0x90)), DriverBlock(0x82)},
      {"error block", ReaderBlock(0x81), DriverBlock(0x82)},
      {"WTX request", ReaderBlock(0xC3, {3}), DriverBlock(0xE3, {0x01})},
  };
  const Bytes command = Counting(300, 9);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    reader().Queue(c.interruption);
    reader().Queue(ReaderBlock(0x90));  // the reader acknowledges the chained block it has
    reader().Queue(ReaderBlock(0x00, {0x00, 0x00, 0x00, 0x00, 0x90, 0x00}));
    ASSERT_EQ(Link(command), STATUS_SUCCESS);
    const std::vector<Bytes> expected = {DriverBlock(0x20, Bytes(command.begin(), command.begin() + 254)),
                                         c.driverAnswer,
                                         DriverBlock(0x40, Bytes(command.begin() + 254, command.end()))};
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(Answer(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x90, 0x00}));
    // Two I-blocks sent bring N(S) back to 0x00, and the single received answer sets N(R) to 0x40.
    EXPECT_EQ(rx().SendSequence, 0x00);
    EXPECT_EQ(rx().ReceiveSequence, 0x40);
  }
}

}  // namespace
}  // namespace linktest
