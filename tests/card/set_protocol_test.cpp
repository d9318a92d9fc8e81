// Protocol selection against the virtual reader's cards: the PPS on the wire, the reply, and
// what a refusal leaves.
#include "card_fixture.h"

namespace cardtest {
namespace {

const Bytes kPpsT0 = {0xD0, 0xE7, 0xFF, 0x10, 0x11, 0xFE};
const Bytes kPpsT1 = {0xD0, 0xE7, 0xFF, 0x11, 0x11, 0xFF};

TEST_F(CardTest, SelectionTable) {
  struct Row {
    const char *what;
    sim::CardKind card;
    ULONG first;  // protocols selected before, 0 = just powered
    ULONG allowed;
    NTSTATUS status;
    Bytes pps;  // the command sent, empty = none
    ULONG state;
    ULONG selected;
    Bytes reply;  // caller's buffer afterwards
  };
  const Row rows[] = {
      {"both allowed, both supported: T=0 wins",
       sim::CardKind::kDual,
       0,
       SCARD_PROTOCOL_Tx,
       STATUS_SUCCESS,
       kPpsT0,
       SCARD_SPECIFIC,
       SCARD_PROTOCOL_T0,
       {0x01, 0x00, 0x00, 0x00}},
      {"T=1 only",
       sim::CardKind::kDual,
       0,
       SCARD_PROTOCOL_T1,
       STATUS_SUCCESS,
       kPpsT1,
       SCARD_SPECIFIC,
       SCARD_PROTOCOL_T1,
       {0x02, 0x00, 0x00, 0x00}},
      {"T=1 asked, card offers T=0 only",
       sim::CardKind::kT0,
       0,
       SCARD_PROTOCOL_T1,
       STATUS_INVALID_DEVICE_REQUEST,
       {},
       SCARD_POWERED,
       SCARD_PROTOCOL_UNDEFINED,
       {0xEE, 0xEE, 0xEE, 0xEE}},
      {"other bits ignored",
       sim::CardKind::kT0,
       0,
       SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT,
       STATUS_INVALID_DEVICE_REQUEST,
       {},
       SCARD_POWERED,
       SCARD_PROTOCOL_UNDEFINED,
       {0xEE, 0xEE, 0xEE, 0xEE}},
      {"already T=1, both allowed",
       sim::CardKind::kDual,
       SCARD_PROTOCOL_T1,
       SCARD_PROTOCOL_Tx,
       STATUS_SUCCESS,
       {},
       SCARD_SPECIFIC,
       SCARD_PROTOCOL_T1,
       {0x02, 0x00, 0x00, 0x00}},
      {"already T=0, T=1 asked",
       sim::CardKind::kDual,
       SCARD_PROTOCOL_T0,
       SCARD_PROTOCOL_T1,
       STATUS_SUCCESS,
       kPpsT1,
       SCARD_SPECIFIC,
       SCARD_PROTOCOL_T1,
       {0x02, 0x00, 0x00, 0x00}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    PowerUp(row.card, row.first);
    // A reset keeps the protocol of the previous row's card; a new card starts with none.
    if (row.first == 0) x()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    const size_t before = Commands().size();
    EXPECT_EQ(SetProtocol(row.allowed), row.status);
    const std::vector<Bytes> commands = Commands();
    if (row.pps.empty()) {
      EXPECT_EQ(commands.size(), before);
    } else {
      ASSERT_EQ(commands.size(), before + 1);
      EXPECT_EQ(commands.back(), row.pps);
      EXPECT_EQ(x()->CardCapabilities.PtsData.Type, PTS_TYPE_DEFAULT);
      EXPECT_EQ(x()->CardCapabilities.PtsData.Fl, 1);
      EXPECT_EQ(x()->CardCapabilities.PtsData.Dl, 1);
    }
    EXPECT_EQ(x()->ReaderCapabilities.CurrentState, row.state);
    EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, row.selected);
    EXPECT_EQ(ReplyBuffer(), row.reply);
    EXPECT_EQ(Information(), NT_SUCCESS(row.status) ? 4u : 0xFFFFu);
  }
}

TEST_F(CardTest, RefusedSelectionKeepsTheChoiceButNotTheState) {
  struct Row {
    const char *what;
    Fault fault;
  };
  const Row rows[] = {
      {"reader status 01", Fault::Of(FaultKind::kStatus).Value(0x01)},
      {"card refuses (A1)", Fault::Of(FaultKind::kStatus).Value(0xA1)},
      // No status byte: byte 3 of the receive buffer still holds the link block's first data
      // byte, 00 here, which must not pass for the reader's consent.
      {"answer of 3 bytes", Fault::Of(FaultKind::kAnswer).Data({0x00, 0xE7, 0x00})},
      {"link fails", Fault::Of(FaultKind::kRError).Count(3)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    PowerUp(sim::CardKind::kDual);
    reader().AddFault(row.fault);
    EXPECT_EQ(SetProtocol(SCARD_PROTOCOL_T1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_T1});
    EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_POWERED});
    EXPECT_EQ(ReplyBuffer(), Bytes(4, 0xEE));
    EXPECT_EQ(Information(), 0xFFFFu);
  }
}

TEST_F(CardTest, ReplyBufferUnderFourBytes) {
  PowerUp(sim::CardKind::kDual);
  EXPECT_EQ(SetProtocol(SCARD_PROTOCOL_T1, 3), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReplyBuffer(), Bytes(3, 0xEE));
  EXPECT_EQ(Information(), 0xFFFFu);
  // The selection itself took place.
  EXPECT_EQ(Commands().back(), kPpsT1);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_SPECIFIC});
  EXPECT_EQ(reader().Slot().protocol, 2);
  // And the quick path refuses the same way.
  EXPECT_EQ(SetProtocol(SCARD_PROTOCOL_T1, 0), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(SetProtocol(SCARD_PROTOCOL_T1, 4), STATUS_SUCCESS);
  EXPECT_EQ(Reply(), (Bytes{0x02, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace cardtest
