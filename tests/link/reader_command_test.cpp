// SlotBuildCommand and SlotReaderCommand: the command table on the wire, payload limits,
// resynchronisation and sequence reset after failures, and the time a dead reader costs.
#include <cstring>

#include "link_fixture.h"

namespace linktest {
namespace {

class ReaderCommandTest : public LinkTest {
 protected:
  // Writes both sequence fields directly, so a test can start a command from a chosen pair of
  // bits; the tests use 0x00 and 0x40, and a later 0x00 shows that a reset took place.
  void SetSequence(UCHAR send, UCHAR receive) {
    rx().SendSequence = send;
    rx().ReceiveSequence = receive;
  }
  // Stages a payload for commands 0 and 8.
  void Payload(const Bytes &bytes) { Stage(bytes); }
};

// Every case uses a 2-byte header, and the call succeeds only when header plus payload fits
// destinationSize. On any failure neither the destination nor the total may be touched.
TEST(BuildCommandTest, CopiesHeaderAndPayloadOnlyWhenTheyFit) {
  struct Case {
    const char *name;
    bool destination;
    bool header;
    bool payload;
    ULONG destinationSize;
    ULONG payloadLength;
    NTSTATUS status;
  };
  // "fits exactly" is 2 + 8 = 10. 0xFFFFFFFF plus the 2 header bytes wraps to 1 in a ULONG, so
  // that case expects a refusal even though the wrapped sum would fit. A null payload is accepted
  // only with length 0.
  const Case cases[] = {
      {"fits exactly", true, true, true, 10, 8, STATUS_SUCCESS},
      {"room to spare", true, true, true, 270, 8, STATUS_SUCCESS},
      {"no payload", true, true, false, 10, 0, STATUS_SUCCESS},
      {"one byte too many", true, true, true, 10, 9, STATUS_BUFFER_TOO_SMALL},
      {"length that wraps the sum", true, true, true, 10, 0xFFFFFFFF, STATUS_BUFFER_TOO_SMALL},
      {"no destination", false, true, true, 10, 8, STATUS_DEVICE_DATA_ERROR},
      {"no header", true, false, true, 10, 8, STATUS_DEVICE_DATA_ERROR},
      {"missing payload with a length", true, true, false, 10, 4, STATUS_DEVICE_DATA_ERROR},
  };
  UCHAR header[] = {0xD0, 0x23};
  const Bytes payload = Counting(16, 0x40);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes destination(c.destinationSize + 4, 0xEE);  // guard bytes behind the declared size
    // Sentinel value, so a failure path that writes the total anyway is caught below.
    ULONG total = 0xABCD;
    const NTSTATUS status =
        SlotBuildCommand(c.destination ? destination.data() : nullptr, c.destinationSize, c.header ? header : nullptr,
                         2, c.payload ? const_cast<UCHAR *>(payload.data()) : nullptr, c.payloadLength, &total);
    EXPECT_EQ(status, c.status);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(total, 2 + c.payloadLength);
      Bytes expected = {0xD0, 0x23};
      expected.insert(expected.end(), payload.begin(), payload.begin() + c.payloadLength);
      EXPECT_EQ(Bytes(destination.begin(), destination.begin() + total), expected);
      EXPECT_EQ(destination[c.destinationSize], 0xEE);
    } else {
      EXPECT_EQ(total, 0xABCDu);
      // Guard bytes included, the whole buffer must still be 0xEE, so no partial copy happened.
      EXPECT_EQ(destination, Bytes(c.destinationSize + 4, 0xEE));
    }
  }
}

TEST_F(ReaderCommandTest, FirstBlocksOnTheWire) {
  struct Case {
    ULONG command;
    Bytes payload;
    Bytes block;
  };
  const Case cases[] = {
      {SLOT_CMD_READ_VERSION, {}, {0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}},
      {SLOT_CMD_COLD_RESET, {}, {0x12, 0x00, 0x04, 0xD0, 0xE6, 0x00, 0x1E, 0x3E}},
      {SLOT_CMD_POWER_DOWN, {}, {0x12, 0x00, 0x02, 0xD0, 0xE1, 0x21}},
      {SLOT_CMD_SET_PROTOCOL, {0xFF, 0x10, 0x11, 0xFE}, {0x12, 0x00, 0x06, 0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE, 0x23}},
      {SLOT_CMD_RESET_LINK, {}, {0x12, 0xC0, 0x00, 0xD2}},
      {SLOT_CMD_RESYNC, {}, {0x12, 0xC0, 0x00, 0xD2}},
      {SLOT_CMD_WARM_RESET, {}, DriverBlock(0x00, {0xD0, 0xE6, 0x01, 0x00})},
      {SLOT_CMD_OPCODE_31, {}, DriverBlock(0x00, {0xD0, 0x31})},
      {SLOT_CMD_CARD_EXCHANGE,
       {0x00, 0x84, 0x00, 0x00, 0x08},
       DriverBlock(0x00, {0xD0, 0x23, 0x00, 0x84, 0x00, 0x00, 0x08})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh fixture per case, so each command's first block starts from the same initial
    // sequence state.
    TearDown();
    SetUp();
    Payload(c.payload);
    // A block with PCB 0xC0 is answered with 0xE0, and every other block gets an I-block whose INF
    // is four zero bytes.
    reader().Queue(c.block[1] == 0xC0 ? ReaderBlock(0xE0) : ReaderBlock(0x00, {0, 0, 0, 0}));
    EXPECT_EQ(SlotReaderCommand(c.command, sc()), STATUS_SUCCESS);
    // Exactly one block means the first reply was accepted with no repeat or resynchronisation.
    ASSERT_EQ(reader().Blocks().size(), 1u);
    EXPECT_EQ(reader().Blocks()[0], c.block);
  }
}

// 268 payload bytes plus the 2-byte command make 270. They go out as an INF of 254 with the
// chaining bit (PCB 0x20), then 16 bytes in an I-block with N(S) 1 (PCB 0x40).
TEST_F(ReaderCommandTest, PayloadOf268BytesFillsTheBufferAnd269IsRefused) {
  const Bytes apdu = Counting(268, 3);
  Payload(apdu);
  // Replies are released one per completed driver block, in this order: the 0x90 block answers the
  // first chained block, and the I-block answers the last.
  reader().Queue(ReaderBlock(0x90));
  reader().Queue(ReaderBlock(0x00, {0, 0, 0, 0x00, 0x90, 0x00}));
  ASSERT_EQ(SlotReaderCommand(SLOT_CMD_CARD_EXCHANGE, sc()), STATUS_SUCCESS);
  Bytes command = {0xD0, 0x23};
  command.insert(command.end(), apdu.begin(), apdu.end());
  const std::vector<Bytes> expected = {DriverBlock(0x20, Bytes(command.begin(), command.begin() + 254)),
                                       DriverBlock(0x40, Bytes(command.begin() + 254, command.end()))};
  EXPECT_EQ(reader().Blocks(), expected);
  // 270 - 254 = 16 bytes in the second block.
  EXPECT_EQ(expected[1][2], 16);
  EXPECT_EQ(Answer(), (Bytes{0, 0, 0, 0x00, 0x90, 0x00}));

  // Too long: nothing sent, no resynchronisation, sequence bits as they were.
  const size_t writes = reader().Writes();
  // SendSequence 0x40 tells an untouched state apart from a reset one, which would read 0x00.
  SetSequence(0x40, 0x00);
  // 269 + 2 = 271 bytes, one more than the 270 that fitted above.
  Payload(Counting(269));
  EXPECT_EQ(SlotReaderCommand(SLOT_CMD_CARD_EXCHANGE, sc()), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reader().Writes(), writes);
  EXPECT_EQ(rx().SendSequence, 0x40);
  EXPECT_EQ(rx().ReceiveSequence, 0x00);

  // A length no buffer could hold is refused the same way.
  rx().SendLength = 0xFFFFFFFF;
  // SET_PROTOCOL with this length must be refused before any byte reaches the port.
  EXPECT_EQ(SlotReaderCommand(SLOT_CMD_SET_PROTOCOL, sc()), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reader().Writes(), writes);
}

// Nothing is queued, so every block waits out its first-byte limit. The six blocks are the
// command, two R-block repeats (0x92), the resynchronisation request (0xC0) and two repeats of it.
// The card exchange's first block waits 30000 ms, READ_VERSION's 2000 ms.
TEST_F(ReaderCommandTest, ReaderThatNeverAnswersCostsThreeTimeoutsTwice) {
  struct Case {
    ULONG command;
    Bytes payload;
    uint64_t limitsMs;  // sum of the first-byte limits of the six blocks
  };
  const Case cases[] = {
      {SLOT_CMD_READ_VERSION, {}, 3 * 2000 + 1000 + 2 * 2000},
      {SLOT_CMD_CARD_EXCHANGE, {0x00, 0xA4, 0x04, 0x00, 0x00}, 30000 + 2 * 2000 + 1000 + 2 * 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    TearDown();
    SetUp();
    kernel::ClockSetPortCostUs(250);
    // Starting from 0x40/0x40 lets the first block show the current N(S) is used, and lets the
    // final 0x00/0x00 show the sequence was restarted.
    SetSequence(0x40, 0x40);
    Payload(c.payload);
    EXPECT_EQ(SlotReaderCommand(c.command, sc()), STATUS_IO_TIMEOUT);
    const auto sent = reader().Blocks();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0][1], 0x40);
    EXPECT_EQ(sent[1], DriverBlock(0x92));
    EXPECT_EQ(sent[2], DriverBlock(0x92));
    EXPECT_EQ(sent[3], DriverBlock(0xC0));
    EXPECT_EQ(sent[4], DriverBlock(0x92));
    EXPECT_EQ(sent[5], DriverBlock(0x92));
    // Each limit is exceeded by at most two ticks once the clock granularity is counted.
    const uint64_t ms = MsSince(0);
    EXPECT_GT(ms, c.limitsMs);
    EXPECT_LE(ms, c.limitsMs + 6 * 20);
    EXPECT_EQ(rx().SendSequence, 0x00);
    EXPECT_EQ(rx().ReceiveSequence, 0x00);
  }
}

// After the first success the driver sends N(S) 1 (PCB 0x40), and the reader answers with N(S) 0
// again.
TEST_F(ReaderCommandTest, FailedCommandResynchronisesAndRestartsTheSequence) {
  reader().Queue(ReaderBlock(0x00, {0, 0, 0, 0}));
  ASSERT_EQ(SlotReaderCommand(SLOT_CMD_READ_VERSION, sc()), STATUS_SUCCESS);
  // The reader contradicts the sequence: answer with the wrong N(S).
  reader().Queue(ReaderBlock(0x00, {0, 0, 0, 0}));
  // Answers the resynchronisation request the driver sends after rejecting that reply.
  reader().Queue(ReaderBlock(0xE0));
  EXPECT_EQ(SlotReaderCommand(SLOT_CMD_READ_VERSION, sc()), STATUS_INVALID_DEVICE_STATE);
  // After a good resynchronisation the answer is empty; the raw reply is still in the buffer.
  EXPECT_EQ(rx().ReceiveLength, 0u);
  EXPECT_EQ(rx().ReceiveBlock[1], 0xE0);
  reader().Queue(ReaderBlock(0x00, {0, 0, 0, 0}));
  ASSERT_EQ(SlotReaderCommand(SLOT_CMD_READ_VERSION, sc()), STATUS_SUCCESS);
  const auto sent = reader().Blocks();
  // No R-block lies between the 0x40 block and 0xC0, so the contradicting answer leads straight to
  // resynchronisation without repeats. The third command restarts at N(S) 0.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0][1], 0x00);
  EXPECT_EQ(sent[1][1], 0x40);
  EXPECT_EQ(sent[2], DriverBlock(0xC0));
  EXPECT_EQ(sent[3][1], 0x00);
}

// Even from 0x40/0x40, RESET_LINK writes only the 0xC0 block and leaves both bits at zero.
TEST_F(ReaderCommandTest, ResetLinkStartsFromZero) {
  SetSequence(0x40, 0x40);
  reader().Queue(ReaderBlock(0xE0));
  EXPECT_EQ(SlotReaderCommand(SLOT_CMD_RESET_LINK, sc()), STATUS_SUCCESS);
  EXPECT_EQ(reader().Blocks(), std::vector<Bytes>{DriverBlock(0xC0)});
  EXPECT_EQ(rx().SendSequence, 0x00);
  EXPECT_EQ(rx().ReceiveSequence, 0x00);
  // The next command opens with N(S) 0.
  reader().Queue(ReaderBlock(0x00, {0, 0, 0, 0}));
  EXPECT_EQ(SlotReaderCommand(SLOT_CMD_POWER_DOWN, sc()), STATUS_SUCCESS);
  EXPECT_EQ(reader().Blocks()[1], DriverBlock(0x00, {0xD0, 0xE1}));
}

// Command number 9 still costs one resynchronisation and a sequence reset. It fails even though
// that resynchronisation was answered.
TEST_F(ReaderCommandTest, UnknownCommandFailsAfterAResynchronisation) {
  SetSequence(0x40, 0x40);
  reader().Queue(ReaderBlock(0xE0));
  EXPECT_EQ(SlotReaderCommand(9, sc()), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(reader().Blocks(), std::vector<Bytes>{DriverBlock(0xC0)});
  EXPECT_EQ(rx().SendSequence, 0x00);
  EXPECT_EQ(rx().ReceiveSequence, 0x00);
}

// The INF is three bytes, status 0x00 and 20 version bytes, so ReceiveLength counts only the 24
// INF bytes. The expectations hold only with the status at offset 3 and the data from offset 4.
TEST_F(ReaderCommandTest, AnswerLeavesStatusAndDataForTheCaller) {
  Bytes answer = {0x01, 0x02, 0x03, 0x00};
  const Bytes version = Counting(20, 0x30);
  answer.insert(answer.end(), version.begin(), version.end());
  reader().Queue(ReaderBlock(0x00, answer));
  memset(rx().CommandBuffer, 0xEE, sizeof(rx().CommandBuffer));  // left over from a longer command
  ASSERT_EQ(SlotReaderCommand(SLOT_CMD_READ_VERSION, sc()), STATUS_SUCCESS);
  EXPECT_EQ(rx().ReceiveLength, 24u);
  EXPECT_EQ(rx().ReceiveBlock[SLOT_ANSWER_STATUS], 0x00);
  EXPECT_EQ(Bytes(rx().ReceiveBlock + SLOT_ANSWER_DATA, rx().ReceiveBlock + 24), version);
  // The work buffer holds the command as assembled, zero behind it.
  Bytes assembled(SLOT_BUFFER_SIZE, 0x00);
  assembled[0] = 0xD0;
  assembled[1] = 0xC0;
  EXPECT_EQ(Bytes(rx().CommandBuffer, rx().CommandBuffer + SLOT_BUFFER_SIZE), assembled);
}

}  // namespace
}  // namespace linktest
