// Data exchange against the virtual reader: the request header, the T=0 shaping rows with the
// bytes that reach the reader, every reader status byte, and T=1 through the library's engine
// against the virtual T=1 card (chaining both ways, waiting time extension, a busy reader).
#include <algorithm>
#include <functional>

#include "card_fixture.h"

namespace cardtest {
namespace {

const Bytes kHeaderT0 = CardTest::Header(SCARD_PROTOCOL_T0, 8);
const Bytes kHeaderT1 = CardTest::Header(SCARD_PROTOCOL_T1, 8);

TEST_F(CardTest, T0ShapingRows) {
  struct Row {
    const char *what;
    Bytes apdu;
    NTSTATUS status;  // 1 = whatever the card answers
    Bytes sent;       // TPDU behind D0 23; empty = nothing sent
  };
  const Row rows[] = {
      {"case 1 without P3 gains P3 = 00", {0x00, 0xA4, 0x04, 0x00}, 1, {0x00, 0xA4, 0x04, 0x00, 0x00}},
      {"case 2 unchanged", {0x00, 0xB0, 0x00, 0x00, 0x10}, 1, {0x00, 0xB0, 0x00, 0x00, 0x10}},
      {"case 3 unchanged", {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 1, {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}},
      {"case 4 loses Le",
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00},
       1,
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}},
      {"two extra bytes: only the last goes",
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00},
       1,
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00}},
      {"fewer data bytes than P3", {0x00, 0xD6, 0x00, 0x00, 0x05, 0xAA}, STATUS_PORT_ALREADY_SET, {}},
      {"3 bytes", {0x00, 0xA4, 0x04}, STATUS_PORT_ALREADY_SET, {}},
      {"no APDU", {}, STATUS_PORT_ALREADY_SET, {}},
  };
  PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = Commands().size();
    const NTSTATUS status = Transmit(row.apdu);
    if (row.status != 1) {
      EXPECT_EQ(status, row.status);
    }
    const std::vector<Bytes> commands = Commands();
    if (row.sent.empty()) {
      EXPECT_EQ(commands.size(), before);
      EXPECT_EQ(Information(), 0xFFFFu);
    } else {
      ASSERT_EQ(commands.size(), before + 1);
      EXPECT_EQ(commands.back(), Cat({0xD0, 0x23}, row.sent));
    }
  }
}

// A case 4 APDU whose command part fills the reader command exactly, and one byte more.
TEST_F(CardTest, T0LongestCommand) {
  PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
  Bytes apdu = {0x80, 0xEC, 0x00, 0x00, 0xFF};
  apdu.resize(5 + 255, 0x11);
  apdu.resize(269, 0x00);  // shaped: 268 bytes, the most the command takes
  size_t before = Commands().size();
  Transmit(apdu);
  ASSERT_EQ(Commands().size(), before + 1);
  EXPECT_EQ(Commands().back().size(), 270u);
  apdu.push_back(0x00);  // shaped: 269 bytes
  before = Commands().size();
  EXPECT_EQ(Transmit(apdu), STATUS_IO_TIMEOUT);
  EXPECT_EQ(Commands().size(), before);
  EXPECT_EQ(Information(), 0xFFFFu);
}

// Every reader status byte, reached through the reader's own behaviour where it has one.
TEST_F(CardTest, T0ReaderStatusMapping) {
  struct Row {
    const char *what;
    std::function<void(CardTest &)> arrange;
    Bytes apdu;
    NTSTATUS status;
    Bytes response;  // passed to the caller behind the header (success only)
  };
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  auto fault = [](Fault f) { return [f](CardTest &t) { t.reader().AddFault(f); }; };
  const Row rows[] = {
      {"00", [](CardTest &) {}, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, STATUS_SUCCESS, {0x90, 0x00}},
      {"D3 with SW1 SW2 only", [](CardTest &) {}, {0x00, 0xB0, 0x00, 0x00, 0x10}, STATUS_SUCCESS, {0x69, 0x86}},
      {"D3 with four bytes",
       fault(Fault::Of(FaultKind::kStatus).Value(0xD3).Data({0x01, 0x02, 0x6A, 0x82})),
       challenge,
       STATUS_INVALID_DEVICE_STATE,
       {}},
      {"AB no card", [](CardTest &t) { t.reader().RemoveCard(); }, challenge, STATUS_NO_MEDIA, {}},
      {"AD card pulled", fault(Fault::Of(FaultKind::kPullCard)), challenge, STATUS_NO_MEDIA, {}},
      {"D4 card mute", fault(Fault::Of(FaultKind::kMuteCard)), challenge, STATUS_IO_TIMEOUT, {}},
      {"A8 card fault", [](CardTest &) {}, {0x00, 0x20, 0x00, 0x01, 0x04}, STATUS_INVALID_DEVICE_STATE, {}},
      {"D6 not possible",
       fault(Fault::Of(FaultKind::kStatus).Value(0xD6).Data({0x6F, 0x00})),
       challenge,
       STATUS_INVALID_DEVICE_STATE,
       {}},
      {"other status (01)",
       fault(Fault::Of(FaultKind::kStatus).Value(0x01).Data({0x90, 0x00})),
       challenge,
       STATUS_INVALID_DEVICE_STATE,
       {}},
      {"5 bytes with status 00",
       fault(Fault::Of(FaultKind::kAnswer).Data({0x23, 0x00, 0x01, 0x00, 0x90})),
       challenge,
       STATUS_IO_TIMEOUT,
       {}},
      {"4 bytes with status A8", fault(Fault::Of(FaultKind::kStatus).Value(0xA8)), challenge, STATUS_IO_TIMEOUT, {}},
      {"link fails", fault(Fault::Of(FaultKind::kRError).Count(3)), challenge, STATUS_IO_TIMEOUT, {}},
      {"answer longer than the link holds",
       fault(Fault::Of(FaultKind::kStatus).Value(0x00).Data(Bytes(280, 0x90))),
       challenge,
       STATUS_IO_TIMEOUT,
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
    row.arrange(*this);
    EXPECT_EQ(Transmit(row.apdu), row.status);
    if (row.status == STATUS_SUCCESS) {
      EXPECT_EQ(Reply(), Cat(kHeaderT0, row.response));
      EXPECT_EQ(Information(), 8 + row.response.size());
    } else {
      EXPECT_EQ(Information(), 0xFFFFu);
      EXPECT_EQ(Bytes(ReplyBuffer().begin(), ReplyBuffer().begin() + 10), Cat(kHeaderT0, {0xEE, 0xEE}));
    }
    EXPECT_EQ(reader().PendingFaults(), 0u);
  }
}

// The card's response comes back with its status even when the caller cannot see it.
TEST_F(CardTest, T0ExchangeHandsBackTheResponseWithAnyStatus) {
  PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
  reader().AddFault(Fault::Of(FaultKind::kStatus).Value(0xD3).Data({0x01, 0x02, 0x6A, 0x82}));
  UCHAR command[SLOT_BUFFER_SIZE] = {0x00, 0x84, 0x00, 0x00, 0x08};
  ULONG length = 5;
  EXPECT_EQ(SlotT0Exchange(x(), command, &length), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Bytes(command, command + length), (Bytes{0x01, 0x02, 0x6A, 0x82}));
  reader().AddFault(Fault::Of(FaultKind::kStatus).Value(0xA8));
  length = 5;
  EXPECT_EQ(SlotT0Exchange(x(), command, &length), STATUS_IO_TIMEOUT);
  EXPECT_EQ(length, 0u);
}

TEST_F(CardTest, RequestAndReplyBufferChecks) {
  struct Row {
    const char *what;
    bool before;    // before any power-up on this reader
    Bytes request;  // null request when empty and `nullRequest`
    bool nullRequest;
    ULONG replyLength;
    NTSTATUS status;
    Bytes replyStart;  // first bytes of the reply buffer afterwards
    bool sent;
  };
  const Bytes apdu = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  Bytes longHeader = Header(SCARD_PROTOCOL_T0, 100);
  longHeader.insert(longHeader.end(), {0x00, 0xA4, 0x00, 0x0C});
  const Row rows[] = {
      {"before any power-up", true, Cat(kHeaderT0, apdu), false, 20, STATUS_INVALID_DEVICE_STATE, kHeaderT0, false},
      {"no request buffer", false, {}, true, 20, STATUS_BUFFER_TOO_SMALL, Bytes(8, 0xEE), false},
      {"request shorter than its header",
       false,
       {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00},
       false,
       20,
       STATUS_INVALID_PARAMETER,
       Bytes(8, 0xEE),
       false},
      {"reply shorter than the header", false, Cat(kHeaderT0, apdu), false, 7, STATUS_BUFFER_TOO_SMALL, Bytes(7, 0xEE),
       false},
      {"header longer than the request", false, longHeader, false, 120, STATUS_PORT_ALREADY_SET,
       Cat(longHeader, Bytes(4, 0xEE)), false},
      {"reply just the header", false, Cat(kHeaderT0, apdu), false, 8, STATUS_BUFFER_TOO_SMALL, kHeaderT0, true},
      {"reply one byte short", false, Cat(kHeaderT0, apdu), false, 9, STATUS_BUFFER_TOO_SMALL, Cat(kHeaderT0, {0xEE}),
       true},
      {"reply just long enough", false, Cat(kHeaderT0, apdu), false, 10, STATUS_SUCCESS, Cat(kHeaderT0, {0x90, 0x00}),
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    reader().InsertCard(sim::CardKind::kT0);
    if (!row.before) {
      x()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
      ASSERT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
      ASSERT_EQ(SetProtocol(SCARD_PROTOCOL_T0), STATUS_SUCCESS);
    } else {
      x()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    }
    const size_t before = Commands().size();
    Request(IOCTL_SMARTCARD_TRANSMIT, 0, row.request, row.replyLength);
    if (row.nullRequest) x()->IoRequest.RequestBuffer = nullptr;
    EXPECT_EQ(SlotTransmit(x()), row.status);
    EXPECT_EQ(Bytes(ReplyBuffer().begin(), ReplyBuffer().begin() + row.replyStart.size()), row.replyStart);
    EXPECT_EQ(Commands().size(), before + (row.sent ? 1 : 0));
    EXPECT_EQ(Information(), row.status == STATUS_SUCCESS ? 10u : 0xFFFFu);
  }
}

TEST_F(CardTest, NoProtocolSelectedSendsNothing) {
  PowerUp(sim::CardKind::kT0);
  x()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
  const size_t before = Blocks(sim::Direction::kToReader).size();
  EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  EXPECT_EQ(Blocks(sim::Direction::kToReader).size(), before);
  EXPECT_EQ(Information(), 0xFFFFu);
}

// ---- T=1 ---------------------------------------------------------------------------------

// Card blocks (NAD 0) on the wire in one direction since the trace was cleared.
std::vector<Bytes> CardBlocks(CardTest &t, sim::Direction d) {
  std::vector<Bytes> out;
  for (const Bytes &b : t.Blocks(d)) {
    if (d == sim::Direction::kToReader ? b[0] != 0x12 : b[0] != 0x21) out.push_back(b);
  }
  return out;
}

TEST_F(CardTest, T1ThroughTheLibraryEngine) {
  struct Row {
    const char *what;
    Bytes apdu;
    Bytes response;  // without SW; empty = only check SW 90 00 and the length
    size_t responseLength;
    size_t minBlocksOut;
  };
  Bytes bigEcho = {0x80, 0xEC, 0x00, 0x00, 0xFF};
  for (int i = 0; i < 255; ++i) bigEcho.push_back(UCHAR(i * 3));
  bigEcho.push_back(0x00);  // Le: the echoed data come back
  Bytes range256;
  for (int i = 0; i < 256; ++i) range256.push_back(UCHAR(i));
  const Row rows[] = {
      {"one block each way", {0x00, 0x84, 0x00, 0x00, 0x08}, {}, 8, 1},
      // The answer (258 bytes) is longer than IFSD 252: the card chains and the engine asks on.
      {"chained answer", {0x80, 0xEC, 0x00, 0x00, 0x00}, range256, 256, 2},
      // The command (261 bytes) is longer than IFSC 254: the engine chains it.
      {"chained command", bigEcho, Bytes(bigEcho.begin() + 5, bigEcho.end() - 1), 255, 2},
  };
  PowerUp(sim::CardKind::kT1, SCARD_PROTOCOL_T1);
  ASSERT_EQ(x()->T1.IFSC, 0xFE);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    reader().ClearTrace();
    ASSERT_EQ(Transmit(row.apdu, 300), STATUS_SUCCESS);
    const Bytes reply = Reply();
    ASSERT_EQ(reply.size(), 8 + row.responseLength + 2);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), kHeaderT1);
    if (!row.response.empty()) {
      EXPECT_EQ(Bytes(reply.begin() + 8, reply.end() - 2), row.response);
    }
    EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x90, 0x00}));
    const std::vector<Bytes> out = CardBlocks(*this, sim::Direction::kToReader);
    EXPECT_GE(out.size(), row.minBlocksOut);
    for (const Bytes &b : out) EXPECT_EQ(b[0], 0x00);  // NAD 0, never wrapped in a reader command
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(x()->T1.NAD, 0);
  }
}

TEST_F(CardTest, T1WaitingTimeExtension) {
  PowerUp(sim::CardKind::kT1, SCARD_PROTOCOL_T1);
  // Longer than the card's block waiting time (1.6 s): the card asks for more time first.
  reader().AddFault(Fault::Of(FaultKind::kSlowCard).Us(3000000));
  reader().ClearTrace();
  ASSERT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  EXPECT_EQ(Reply().size(), 8u + 10u);
  const std::vector<Bytes> in = CardBlocks(*this, sim::Direction::kFromReader);
  const std::vector<Bytes> out = CardBlocks(*this, sim::Direction::kToReader);
  auto hasPcb = [](const std::vector<Bytes> &blocks, UCHAR pcb) {
    return std::any_of(blocks.begin(), blocks.end(), [pcb](const Bytes &b) { return b[1] == pcb; });
  };
  EXPECT_TRUE(hasPcb(in, 0xC3));   // S(WTX request) from the card
  EXPECT_TRUE(hasPcb(out, 0xE3));  // the engine's S(WTX response), carried unchanged
  for (const Bytes &b : out) EXPECT_EQ(b[0], 0x00);
}

TEST_F(CardTest, T1BlockThatCannotGoOutGivesTheLibraryNothing) {
  PowerUp(sim::CardKind::kT1, SCARD_PROTOCOL_T1);
  ASSERT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  // The reader stays busy for good: no block goes out, and the library must not be handed the
  // previous exchange's block as if the card had answered.
  reader().AddFault(Fault::Of(FaultKind::kStuckBusy));
  EXPECT_FALSE(NT_SUCCESS(Transmit({0x00, 0x84, 0x00, 0x00, 0x08})));
  EXPECT_EQ(Information(), 0xFFFFu);
  EXPECT_EQ(x()->SmartcardReply.BufferLength, 0u);  // what the library was handed last
  reader().ClearFaults();
  // Busy for a moment only: the engine's own recovery brings the exchange through.
  PowerUp(sim::CardKind::kT1, SCARD_PROTOCOL_T1);
  reader().AddFault(Fault::Of(FaultKind::kStuckBusy).Us(150000));
  EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  EXPECT_EQ(Reply().size(), 8u + 10u);
}

TEST_F(CardTest, T1CardSilentOrPulled) {
  PowerUp(sim::CardKind::kT1, SCARD_PROTOCOL_T1);
  // One silent block: the engine asks again and the exchange succeeds.
  reader().AddFault(Fault::Of(FaultKind::kMuteCard));
  EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), STATUS_SUCCESS);
  // The card leaves: the engine gives up with a failure of its own.
  reader().AddFault(Fault::Of(FaultKind::kPullCard));
  EXPECT_FALSE(NT_SUCCESS(Transmit({0x00, 0x84, 0x00, 0x00, 0x08})));
}

}  // namespace
}  // namespace cardtest
