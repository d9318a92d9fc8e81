// The presence poll, its state table with and without a held request, the power form, and the
// endings of the held request: cancellation, cleanup, removal, a cancel that came too early.
#include "presence_fixture.h"

namespace cardtest {
namespace {

// Markers of a card's ATR and protocol, to see whether the poll cleared them.
void MarkCard(PSMARTCARD_EXTENSION x) {
  x->CardCapabilities.ATR.Length = 5;
  x->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
}
bool Cleared(PSMARTCARD_EXTENSION x) {
  return x->CardCapabilities.ATR.Length == 0 && x->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_UNDEFINED;
}

TEST_F(PresenceTest, PollTable) {
  struct Row {
    const char *what;
    ULONG old;
    int status;  // status register bits 0x20/0x80, or -1 for an unplugged reader (0xFF)
    ULONG state;
    bool cleared;
    bool completes;
  };
  const Row rows[] = {
      {"card arrives", SCARD_ABSENT, 0x20, SCARD_PRESENT, true, true},
      {"new card arrives", SCARD_ABSENT, 0xA0, SCARD_PRESENT, true, true},
      {"first poll after start finds a card", 0, 0x20, SCARD_PRESENT, true, true},
      {"card stays, unpowered", SCARD_PRESENT, 0x20, SCARD_PRESENT, true, false},
      {"powered card stays", SCARD_POWERED, 0x20, SCARD_POWERED, false, false},
      {"card in use stays", SCARD_SPECIFIC, 0x20, SCARD_SPECIFIC, false, false},
      {"card swapped while in use", SCARD_SPECIFIC, 0xA0, SCARD_PRESENT, true, true},
      {"card swapped while powered", SCARD_POWERED, 0xA0, SCARD_PRESENT, true, true},
      {"new card stays unpowered", SCARD_PRESENT, 0xA0, SCARD_PRESENT, true, false},
      {"card in use leaves", SCARD_SPECIFIC, 0x00, SCARD_ABSENT, true, true},
      {"card leaves", SCARD_PRESENT, 0x00, SCARD_ABSENT, true, true},
      {"still no card", SCARD_ABSENT, 0x00, SCARD_ABSENT, true, false},
      {"bit 7 alone, no card before", SCARD_ABSENT, 0x80, SCARD_ABSENT, true, false},
      {"bit 7 alone, card in use before", SCARD_SPECIFIC, 0x80, SCARD_ABSENT, true, true},
      {"nothing usable, card in use", SCARD_SPECIFIC, -1, SCARD_SPECIFIC, false, false},
      {"nothing usable, no card", SCARD_ABSENT, -1, SCARD_ABSENT, false, false},
  };
  for (bool withRequest : {true, false}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << (withRequest ? ", request held" : ", no request"));
      x()->ReaderCapabilities.CurrentState = row.old;
      MarkCard(x());
      std::unique_ptr<kernel::AsyncIoControl> request;
      if (withRequest) {
        request = Track();
        ASSERT_TRUE(Held());
      }
      if (row.status < 0) {
        reader().Unplug();
      } else {
        Presence(UCHAR(row.status));
      }
      SlotPollTimer(device(), x());
      reader().Replug();
      EXPECT_EQ(x()->ReaderCapabilities.CurrentState, row.state);
      EXPECT_EQ(((PREADER_EXTENSION)x()->ReaderExtension)->LastCardState, row.old);
      EXPECT_EQ(Cleared(x()), row.cleared);
      if (!withRequest) continue;
      if (row.completes) {
        EXPECT_FALSE(Held());
        EXPECT_EQ(Result(request), STATUS_SUCCESS);
      } else {
        EXPECT_TRUE(Held());
        EXPECT_TRUE(request->Cancel());
        EXPECT_EQ(Result(request), STATUS_CANCELLED);
        EXPECT_FALSE(Held());
      }
    }
  }
}

TEST_F(PresenceTest, PollAgainstTheReadersOwnSlot) {
  reader().InsertCard(sim::CardKind::kT0);  // 0xA0: inserted, not reset since
  auto request = Track();
  SlotPollTimer(device(), x());
  EXPECT_EQ(Result(request), STATUS_SUCCESS);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
  reader().RemoveCard();
  request = Track();
  SlotPollTimer(device(), x());
  EXPECT_EQ(Result(request), STATUS_SUCCESS);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_ABSENT});
}

TEST_F(PresenceTest, PowerFormCompletesWhateverTheState) {
  struct Row {
    const char *what;
    ULONG old;
    ULONG state;
    BOOLEAN form;
  };
  const Row rows[] = {
      {"card in use", SCARD_SPECIFIC, SCARD_PRESENT, FALSE},
      {"powered card", SCARD_POWERED, SCARD_PRESENT, FALSE},
      {"no card", SCARD_ABSENT, SCARD_ABSENT, FALSE},
      {"any value but 1 is the power form", SCARD_SPECIFIC, SCARD_PRESENT, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    x()->ReaderCapabilities.CurrentState = row.old;
    MarkCard(x());
    auto request = Track();
    ASSERT_TRUE(Held());
    Presence(0x00);  // the power form reads no register: a poll would have said "no card"
    SlotUpdateCardState(x(), row.form);
    EXPECT_EQ(Result(request), STATUS_SUCCESS);
    EXPECT_EQ(x()->ReaderCapabilities.CurrentState, row.state);
    EXPECT_FALSE(Cleared(x()));  // ATR length and protocol are left
  }
  // With nothing held, nothing happens beyond the state.
  x()->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
  SlotUpdateCardState(x(), FALSE);
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
}

TEST_F(PresenceTest, CancelledRequestIsGoneForTheNextPoll) {
  x()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
  auto request = Track();
  ASSERT_TRUE(Held());
  EXPECT_TRUE(request->Cancel());
  EXPECT_EQ(Result(request), STATUS_CANCELLED);
  EXPECT_FALSE(Held());
  Presence(0x20);
  SlotPollTimer(device(), x());  // a card arrives: nothing left to complete
  EXPECT_EQ(x()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
  // A new request is held and ended as usual.
  request = Track();
  ASSERT_TRUE(Held());
  Presence(0x00);
  SlotPollTimer(device(), x());
  EXPECT_EQ(Result(request), STATUS_SUCCESS);
}

TEST_F(PresenceTest, CleanupOfAnyHandleCancelsTheHeldRequest) {
  x()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
  auto other = Open();
  ASSERT_NE(other, nullptr);
  auto request = Track(handle());
  ASSERT_TRUE(Held());
  EXPECT_EQ(kernel::CloseDevice(other), STATUS_SUCCESS);
  EXPECT_EQ(Result(request), STATUS_CANCELLED);
  EXPECT_FALSE(Held());
  // Cleanup with nothing held does nothing.
  other = Open();
  EXPECT_EQ(kernel::CloseDevice(other), STATUS_SUCCESS);
  request = Track(handle());
  EXPECT_EQ(kernel::CloseDevice(handle()), STATUS_SUCCESS);
  handle().reset();
  EXPECT_EQ(Result(request), STATUS_CANCELLED);
}

TEST_F(PresenceTest, RemovalCompletesTheHeldRequestWithSuccess) {
  x()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
  auto request = Track();
  ASSERT_TRUE(Held());
  SlotRemoveNotification(x());
  EXPECT_EQ(Result(request), STATUS_SUCCESS);
  EXPECT_FALSE(Held());
  SlotRemoveNotification(x());  // nothing held: nothing to do
  // Before the library is initialised there is no OsData to look at.
  SMARTCARD_EXTENSION bare{};
  SlotRemoveNotification(&bare);
}

// A held request that outlived the library (OsData gone, as SmartcardExit leaves it) is still
// completed when it is cancelled; the cancel routine has no record left to take it out of.
TEST_F(PresenceTest, CancelAfterTheLibraryHasGoneStillCompletesTheRequest) {
  x()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
  auto request = Track();
  ASSERT_TRUE(Held());
  const POS_DEP_DATA osData = x()->OsData;
  x()->OsData = nullptr;
  EXPECT_TRUE(request->Cancel());
  x()->OsData = osData;
  EXPECT_EQ(Result(request), STATUS_CANCELLED);
  // The library never saw it go; its record is put right for the teardown.
  EXPECT_TRUE(Held());
  x()->OsData->NotificationIrp = nullptr;
}

// A cancellation that came before the cancel routine was in place found nothing to call; the
// request is completed at once instead of waiting for the next card event.
TEST_F(PresenceTest, RequestCancelledBeforeTrackingInstallsItsRoutine) {
  x()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
  auto request = Track();
  ASSERT_TRUE(Held());
  PIRP irp = x()->OsData->NotificationIrp;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(irp, nullptr);  // as it was before SlotCardTracking
  irp->Cancel = TRUE;                // as IoCancelIrp leaves it when it finds no routine
  IoReleaseCancelSpinLock(irql);
  EXPECT_EQ(SlotCardTracking(x()), STATUS_PENDING);
  EXPECT_EQ(Result(request), STATUS_CANCELLED);
  EXPECT_FALSE(Held());
  // Already taken out by someone else: nothing to install.
  EXPECT_EQ(SlotCardTracking(x()), STATUS_PENDING);
  EXPECT_FALSE(Held());
}

}  // namespace
}  // namespace cardtest

namespace cardtest {
namespace {

std::vector<UCHAR> U32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
std::vector<UCHAR> Cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The card operations as the library reaches them for real requests: a card found by the poll,
// powered, given a protocol and spoken to, for each protocol.
TEST_F(PresenceTest, WholeSessionsThroughTheLibrary) {
  struct Row {
    const char *what;
    sim::CardKind card;
    ULONG protocol;
  };
  const Row rows[] = {{"T=0 card", sim::CardKind::kT0, SCARD_PROTOCOL_T0},
                      {"T=1 card", sim::CardKind::kT1, SCARD_PROTOCOL_T1},
                      {"dual card asked for T=1", sim::CardKind::kDual, SCARD_PROTOCOL_T1}};
  ASSERT_EQ(SlotReaderCommand(SLOT_CMD_RESET_LINK, x()), STATUS_SUCCESS);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    reader().InsertCard(row.card);
    auto arrival = Track();
    SlotPollTimer(device(), x());
    EXPECT_EQ(Result(arrival), STATUS_SUCCESS);

    std::vector<UCHAR> out(64);
    ULONG returned = 0;
    std::vector<UCHAR> in = U32(SCARD_COLD_RESET);
    ASSERT_EQ(kernel::DeviceIoControl(handle(), IOCTL_SMARTCARD_POWER, in.data(), 4, out.data(), 64, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + returned), sim::MakeCard(row.card).atr);

    in = U32(row.protocol);
    ASSERT_EQ(kernel::DeviceIoControl(handle(), IOCTL_SMARTCARD_SET_PROTOCOL, in.data(), 4, out.data(), 4, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + 4), U32(row.protocol));

    in = Cat(Cat(U32(row.protocol), U32(8)), {0x00, 0x84, 0x00, 0x00, 0x08});
    out.assign(32, 0);
    ASSERT_EQ(kernel::DeviceIoControl(handle(), IOCTL_SMARTCARD_TRANSMIT, in.data(), ULONG(in.size()), out.data(), 32,
                                      &returned),
              STATUS_SUCCESS);
    ASSERT_EQ(returned, 8u + 10u);
    EXPECT_EQ(out[16], 0x90);
    EXPECT_EQ(out[17], 0x00);

    // The card leaves during the session: the next poll says so and clears what it said.
    auto removal = Track();
    reader().RemoveCard();
    SlotPollTimer(device(), x());
    EXPECT_EQ(Result(removal), STATUS_SUCCESS);
    EXPECT_EQ(x()->CardCapabilities.ATR.Length, 0);
    EXPECT_EQ(x()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_UNDEFINED});
    EXPECT_EQ(kernel::DeviceIoControl(handle(), IOCTL_SMARTCARD_TRANSMIT, in.data(), ULONG(in.size()), out.data(), 32,
                                      &returned),
              STATUS_NO_MEDIA);
  }
}

}  // namespace
}  // namespace cardtest
