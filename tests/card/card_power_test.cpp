// Card power against the virtual reader: reset answers by length and first byte, the kept ATR,
// the caller's buffer, power-down, and the IFSC walk.
#include <cstring>
#include <functional>

#include "card_fixture.h"

namespace cardtest {
namespace {

// 13 bytes: T0 = 0x0B, no interface bytes, eleven historical bytes.
const Bytes kAtr13 = {0x3B, 0x0B, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x2D, 0x31, 0x30, 0x30, 0x00};
// T0 = 0x02: two historical bytes after TS and T0, no interface bytes.
const Bytes kOtherAtr = {0x3B, 0x02, 0x14, 0x50};

// The ATR.Length bytes the library sees; LastAtr below is the reader extension's kept copy.
Bytes Atr(PSMARTCARD_EXTENSION x) {
  return Bytes(x->CardCapabilities.ATR.Buffer, x->CardCapabilities.ATR.Buffer + x->CardCapabilities.ATR.Length);
}
Bytes LastAtr(const READER_EXTENSION &rx) { return Bytes(rx.LastAtr.Buffer, rx.LastAtr.Buffer + rx.LastAtr.Length); }

// Each reset answer the reader may give, with and without an ATR kept from before.
TEST_F(CardTest, ResetAnswersByLengthAndFirstByte) {
  struct Row {
    const char *what;
    bool keepFirst;  // a good 13-byte ATR is taken first
    std::function<void(sim::Reader &)> script;
    NTSTATUS status;  // 1 = whatever the library says of the ATR (not checked)
    ULONG state;
    Bytes atr;      // in CardCapabilities and, on success, in the caller's buffer
    Bytes lastAtr;  // kept afterwards
  };
  // Each script queues one kAnswer fault whose data is the whole reader answer: command byte, two
  // length bytes, status, data.
  auto answer = [](Bytes a) { return [a](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kAnswer).Data(a)); }; };
  // kAtr13 with a first byte of 0x3A, which is neither 3B (direct) nor 3F (inverse); the row
  // expects STATUS_UNRECOGNIZED_MEDIA.
  const Bytes bad3A = {0x3A, 0x0B, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x2D, 0x31, 0x30, 0x30, 0x00};
  // T0 = 0x8F announces TD1 and fifteen historical bytes; padded with 0x41 to 33 bytes, which the
  // rows accept, while atr34, one byte more, is refused.
  Bytes atr33 = {0x3B, 0x8F, 0x80, 0x01};
  atr33.resize(33, 0x41);
  Bytes atr34 = atr33;
  atr34.push_back(0x41);
  const Row rows[] = {
      {"fresh ATR", false, answer(Answer(0xE6, 0x00, kAtr13)), STATUS_SUCCESS, SCARD_POWERED, kAtr13, kAtr13},
      {"fresh ATR replaces the kept one", true, answer(Answer(0xE6, 0x00, kOtherAtr)), STATUS_SUCCESS, SCARD_POWERED,
       kOtherAtr, kOtherAtr},
      {"status ignored after an ATR", false, answer(Answer(0xE6, 0xA8, kAtr13)), STATUS_SUCCESS, SCARD_POWERED, kAtr13,
       kAtr13},
      {"inverse convention",
       false,
       answer(Answer(0xE6, 0x00, {0x3F, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x49})),
       STATUS_SUCCESS,
       SCARD_POWERED,
       {0x3F, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x49},
       {0x3F, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x49}},
      {"0xAA reuses the kept ATR", true, answer({0xE6, 0x00, 0x00, 0xAA}), STATUS_SUCCESS, SCARD_POWERED, kAtr13,
       kAtr13},
      {"0xAA in 5 bytes", true, answer({0xE6, 0x00, 0x01, 0xAA, 0x00}), STATUS_SUCCESS, SCARD_POWERED, kAtr13, kAtr13},
      {"0xAA with nothing kept", false, answer({0xE6, 0x00, 0x00, 0xAA}), 1, SCARD_POWERED, {}, {}},
      {"first byte 3A", true, answer(Answer(0xE6, 0x00, bad3A)), STATUS_UNRECOGNIZED_MEDIA, SCARD_PRESENT, {}, kAtr13},
      {"5 bytes with status 00",
       true,
       answer({0xE6, 0x00, 0x01, 0x00, 0x3B}),
       STATUS_UNRECOGNIZED_MEDIA,
       SCARD_PRESENT,
       {},
       kAtr13},
      {"4 bytes with status 00",
       true,
       answer({0xE6, 0x00, 0x00, 0x00}),
       STATUS_UNRECOGNIZED_MEDIA,
       SCARD_PRESENT,
       {},
       kAtr13},
      {"3 bytes", true, answer({0xE6, 0x00, 0x00}), STATUS_UNRECOGNIZED_MEDIA, SCARD_PRESENT, {}, kAtr13},
      {"empty answer", true, answer({0x00}), STATUS_UNRECOGNIZED_MEDIA, SCARD_PRESENT, {}, kAtr13},
      {"ATR of 33 bytes", false, answer(Answer(0xE6, 0x00, atr33)), 1, SCARD_POWERED, atr33, atr33},
      {"ATR of 34 bytes",
       true,
       answer(Answer(0xE6, 0x00, atr34)),
       STATUS_UNRECOGNIZED_MEDIA,
       SCARD_PRESENT,
       {},
       kAtr13},
      {"answer longer than the link holds",
       true,
       answer(Answer(0xE6, 0x00, Bytes(300, 0x3B))),
       STATUS_IO_TIMEOUT,
       SCARD_PRESENT,
       {},
       kAtr13},
      {"mute card",
       true,
       [](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kMuteCard)); },
       STATUS_UNRECOGNIZED_MEDIA,
       SCARD_PRESENT,
       {},
       kAtr13},
      {"link fails (R-blocks)",
       true,
       [](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kRError).Count(3)); },
       STATUS_IO_TIMEOUT,
       SCARD_PRESENT,
       {},
       kAtr13},
      {"link fails (no reply)",
       true,
       [](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kNoReply).Count(3)); },
       STATUS_IO_TIMEOUT,
       SCARD_PRESENT,
       {},
       kAtr13},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh reader, extensions and link for every row, so no kept ATR, queued fault or state
    // carries over from the row before.
    TearDown();
    SetUp();
    reader().InsertCard(sim::CardKind::kT0);
    // Power once with kAtr13 so the reader extension keeps it; the failing rows then check that
    // lastAtr is still kAtr13.
    if (row.keepFirst) {
      reader().AddFault(Fault::Of(FaultKind::kAnswer).Data(Answer(0xE6, 0x00, kAtr13)));
      ASSERT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
      // The 3-byte row must not read the previous answer's status byte (0x00 here, 0xAA below).
      rx().ReceiveBlock[SLOT_ANSWER_STATUS] = SLOT_ANSWER_ATR_NOT_REPEATED;
    }
    // Zeroed so the checks after the call show whether this power set CardStatus to 1 and IFSD to
    // SLOT_T1_IFSD; a failed power leaves both at 0.
    rx().CardStatus = 0;
    x()->T1.IFSD = 0;
    row.script(reader());
    const NTSTATUS status = Power(SCARD_COLD_RESET);
    // A row status of 1 is no NTSTATUS; it skips the check where the library's view of the ATR
    // decides the result.
    if (row.status != 1) {
      EXPECT_EQ(status, row.status);
    }
    EXPECT_EQ(x()->ReaderCapabilities.CurrentState, row.state);
    EXPECT_EQ(Atr(x()), row.atr);
    EXPECT_EQ(LastAtr(rx()), row.lastAtr);
    EXPECT_LE(rx().LastAtr.Length, ULONG{SLOT_LAST_ATR_SIZE});
    // Only on success does the caller see the ATR: Information counts it and the reply buffer
    // starts with it. Otherwise Information keeps the 0xFFFF that Request wrote.
    if (row.state == SCARD_POWERED) {
      EXPECT_EQ(Information(), row.atr.size());
      EXPECT_EQ(Bytes(ReplyBuffer().begin(), ReplyBuffer().begin() + row.atr.size()), row.atr);
      EXPECT_EQ(rx().CardStatus, 1u);
      EXPECT_EQ(x()->T1.IFSD, SLOT_T1_IFSD);
    } else {
      EXPECT_EQ(Information(), 0xFFFFu);  // the caller's count is not touched
      EXPECT_EQ(rx().CardStatus, 0u);
    }
    // Every queued fault must have been used, e.g. all three R-errors of "link fails", so each row
    // ends where its script meant it to.
    EXPECT_EQ(reader().PendingFaults(), 0u);
  }
}

// No faults: a T=1 card answered by the virtual reader's own answers, traced on the wire.
TEST_F(CardTest, ColdAndWarmResetOnTheWireWithTheReadersOwnAnswers) {
  reader().InsertCard(sim::CardKind::kT1);
  reader().ClearTrace();
  // Set beforehand, so 0xFE afterwards shows the power read it from the ATR.
  x()->T1.IFSC = 0x20;
  ASSERT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
  const Bytes atr = sim::MakeCard(sim::CardKind::kT1).atr;
  EXPECT_EQ(Reply(), atr);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_POWERED});
  EXPECT_EQ(x()->CardCapabilities.Protocol.Supported & SCARD_PROTOCOL_T1, ULONG{SCARD_PROTOCOL_T1});
  EXPECT_EQ(x()->T1.IFSC, 0xFE);  // TA3 of 3B 84 81 31 FE ...
  EXPECT_EQ(x()->T1.IFSD, 252);
  // NAD 0x12, PCB 00 (I-block, N(S) 0, no chaining), LEN 4, INF D0 E6 00 1E; 3E is the XOR of all
  // bytes before it: 12^04 = 16, ^D0 = C6, ^E6 = 20, ^1E = 3E.
  EXPECT_EQ(Blocks(sim::Direction::kToReader)[0], (Bytes{0x12, 0x00, 0x04, 0xD0, 0xE6, 0x00, 0x1E, 0x3E}));

  // A warm reset of the powered card, which this reader answers without repeating the ATR.
  sim::Timing timing = reader().GetTiming();
  // The reader now answers a warm reset of a powered card with status 0xAA and no ATR.
  timing.warmResetWithoutAtr = true;
  reader().SetTiming(timing);
  x()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
  ASSERT_EQ(Power(SCARD_WARM_RESET), STATUS_SUCCESS);
  // 01 selects the warm reset.
  EXPECT_EQ(Commands().back(), (Bytes{0xD0, 0xE6, 0x01, 0x00}));
  // Four bytes: command, two length bytes and the status, no ATR; the reply below comes from the
  // ATR kept at the cold reset.
  EXPECT_EQ(rx().ReceiveLength, 4u);
  EXPECT_EQ(Reply(), atr);
  EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_T1});  // a reset keeps it
}

TEST_F(CardTest, ReplyBufferSmallerThanTheAtr) {
  reader().InsertCard(sim::CardKind::kT0);
  reader().AddFault(Fault::Of(FaultKind::kAnswer).Data(Answer(0xE6, 0x00, kAtr13)));
  x()->T1.IFSD = 0;
  // A 5-byte reply buffer cannot take the 13-byte ATR; the card is still powered and its ATR
  // stored, but nothing reaches the caller.
  ASSERT_EQ(Power(SCARD_COLD_RESET, 5), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_POWERED});
  EXPECT_EQ(Atr(x()), kAtr13);
  EXPECT_EQ(LastAtr(rx()), kAtr13);
  // Untouched: still the 0xEE fill from Request.
  EXPECT_EQ(ReplyBuffer(), Bytes(5, 0xEE));
  EXPECT_EQ(Information(), 0xFFFFu);
  EXPECT_EQ(rx().CardStatus, 0u);
  // IFSD and CardStatus are set only when the ATR reached the caller.
  EXPECT_EQ(x()->T1.IFSD, 0);
  // Exactly as long as the ATR is enough.
  reader().AddFault(Fault::Of(FaultKind::kAnswer).Data(Answer(0xE6, 0x00, kAtr13)));
  // 13 bytes, exactly the ATR's length, is enough.
  EXPECT_EQ(Power(SCARD_COLD_RESET, 13), STATUS_SUCCESS);
  EXPECT_EQ(Reply(), kAtr13);
}

// PowerUp with a protocol leaves the card in SCARD_SPECIFIC, the state power-down must leave.
TEST_F(CardTest, PowerDownAndUnknownMinorCodes) {
  PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
  ASSERT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_SPECIFIC});
  EXPECT_EQ(Power(SCARD_POWER_DOWN), STATUS_SUCCESS);
  EXPECT_EQ(Commands().back(), (Bytes{0xD0, 0xE1}));
  EXPECT_FALSE(reader().Slot().powered);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
  EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_UNDEFINED});
  EXPECT_EQ(x()->CardCapabilities.ATR.Length, 0);
  EXPECT_EQ(Information(), 0xFFFFu);
  EXPECT_EQ(ReplyBuffer(), Bytes(64, 0xEE));
  EXPECT_EQ(rx().CardStatus, 1u);  // never goes back to 0

  // A failing reader: the failure comes back, the state is still set.
  PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
  reader().AddFault(Fault::Of(FaultKind::kRError).Count(3));
  // Three R-block errors fail the link; the failure is returned as STATUS_INVALID_DEVICE_STATE,
  // yet state and protocol are dropped as for a good power-down.
  EXPECT_EQ(Power(SCARD_POWER_DOWN), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
  EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_UNDEFINED});

  // Without a card the state is SCARD_PRESENT all the same; the next poll corrects it.
  reader().RemoveCard();
  // No card: power-down still succeeds.
  EXPECT_EQ(Power(SCARD_POWER_DOWN), STATUS_SUCCESS);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});

  PowerUp(sim::CardKind::kT0, SCARD_PROTOCOL_T0);
  const size_t sent = Commands().size();
  // Minor code 3 is none of cold reset, warm reset or power-down: refused before any command is
  // sent. State and ATR are dropped, but the selected protocol stays.
  EXPECT_EQ(Power(3), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Commands().size(), sent);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
  EXPECT_EQ(x()->CardCapabilities.ATR.Length, 0);
  EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_T0});
}

// Two readers: each hands out only the ATR it took itself.
TEST_F(CardTest, KeptAtrBelongsToItsReader) {
  // A second virtual reader at another port, with its own extensions and link.
  sim::Reader second(0x3E0);
  ASSERT_TRUE(second.Registered());
  READER_EXTENSION rx2;
  SMARTCARD_EXTENSION x2{};
  ASSERT_EQ(card_rig::InitSmartcard(&x2, &rx2, 0x3E0), STATUS_SUCCESS);
  ASSERT_EQ(SlotReaderCommand(SLOT_CMD_RESET_LINK, &x2), STATUS_SUCCESS);

  reader().InsertCard(sim::CardKind::kT0);
  ASSERT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
  second.InsertCard(sim::CardKind::kT0);
  // The second reader answers 0xAA (ATR not repeated) while its extension has kept nothing.
  second.AddFault(Fault::Of(FaultKind::kAnswer).Data({0xE6, 0x00, 0x00, 0xAA}));
  UCHAR reply[64];
  ULONG_PTR count = 0;
  x2.IoRequest.ReplyBuffer = reply;
  x2.IoRequest.ReplyBufferLength = sizeof(reply);
  x2.IoRequest.Information = &count;
  x2.MinorIoControlCode = SCARD_COLD_RESET;
  SlotCardPower(&x2);
  EXPECT_EQ(x2.ReaderCapabilities.CurrentState, ULONG{SCARD_POWERED});
  // Not filled from the first reader's kept ATR; nothing is copied to the caller either.
  EXPECT_EQ(x2.CardCapabilities.ATR.Length, 0);  // not the first reader's
  EXPECT_EQ(count, 0u);
  SmartcardExit(&x2);
}

// SlotUpdateT1Ifsc alone on hand-made ATRs, with no reader traffic.
TEST_F(CardTest, IfscWalk) {
  struct Row {
    const char *what;
    Bytes atr;
    // 0x55 is written before each call, so it means no IFSC was taken.
    UCHAR ifsc;         // 0x55 = unchanged
    size_t length = 0;  // bytes counted in ATR.Length when not all of `atr`
  };
  const Row rows[] = {
      {"TD1 T=1, TD2 with TA3", {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45}, 0xFE},
      {"TD1 T=0: never stored", {0x3B, 0x80, 0x80, 0x31, 0xFE, 0x45}, 0x55},
      {"TD2 T=15 ends the walk", {0x3B, 0x80, 0x81, 0x1F, 0xFE}, 0x55},
      {"TA2 is not taken", {0x3B, 0x80, 0x11, 0xFE}, 0x55},
      {"no TD1", {0x3B, 0x10, 0x11}, 0x55},
      {"TA1 TB1 TC1 before TD1", {0x3B, 0xF0, 0x11, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45}, 0xFE},
      {"TD2 T=0 still follows TD1's protocol", {0x3B, 0x80, 0x81, 0x10, 0xFE}, 0xFE},
      {"smallest size", {0x3B, 0x80, 0x81, 0x31, 0x01, 0x45}, 0x01},
      // Reserved sizes leave what the library made of the ATR, and a later TA is no IFSC.
      {"reserved size 00", {0x3B, 0x80, 0x81, 0x31, 0x00, 0x45}, 0x55},
      {"reserved size FF", {0x3B, 0x80, 0x81, 0x31, 0xFF, 0x45}, 0x55},
      {"reserved TA3, then TA4", {0x3B, 0x80, 0x81, 0x91, 0xFF, 0x11, 0x20}, 0x55},
      {"first TA of group 4", {0x3B, 0x80, 0x81, 0x81, 0x11, 0x20}, 0x20},
      {"only the first TA_i counts", {0x3B, 0x80, 0x81, 0x91, 0x40, 0x11, 0x20}, 0x40},
      {"TD3 T=2 ends before its group", {0x3B, 0x80, 0x81, 0x81, 0x12, 0x20}, 0x55},
      {"TA3 announced past the end", {0x3B, 0x80, 0x81, 0x31, 0xFE}, 0x55, 4},
      {"TD1 announced past the end", {0x3B, 0x80, 0x81}, 0x55, 2},
      {"TD2 announced past the end", {0x3B, 0x80, 0x81, 0x31}, 0x55, 3},
      {"T0 only", {0x3B}, 0x55},
      {"empty", {}, 0x55},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Bytes past the ATR read 0xFE, a valid IFSC, so a walk past ATR.Length shows. E.g. "TA3
    // announced past the end" counts four bytes, leaving its FE outside, and expects 0x55.
    std::memset(x()->CardCapabilities.ATR.Buffer, 0xFE, sizeof(x()->CardCapabilities.ATR.Buffer));
    std::copy(row.atr.begin(), row.atr.end(), x()->CardCapabilities.ATR.Buffer);
    // A nonzero row length cuts the count below the bytes copied.
    x()->CardCapabilities.ATR.Length = UCHAR(row.length ? row.length : row.atr.size());
    x()->T1.IFSC = 0x55;
    SlotUpdateT1Ifsc(x());
    EXPECT_EQ(x()->T1.IFSC, row.ifsc);
  }
}

}  // namespace
}  // namespace cardtest
