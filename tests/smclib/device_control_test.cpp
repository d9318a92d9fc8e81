// Requests sent through the kernel stand-in to a tiny reader driver that hands them to the
// library: which card operation each reaches and with what, what is refused before any card
// operation, the attributes, and the held card-tracking request.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "fake_reader.h"
#include "kernel_control.h"
#include "smclib_private.h"
#include "test_util.h"

using namespace smclibtest;

namespace {

// Splits v into four bytes, lowest first, the order the requests carry a ULONG in; U32(3571) gives
// F3 0D 00 00.
std::vector<UCHAR> U32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// Takes a by value so the caller's vector is left alone, and returns it with b appended.
std::vector<UCHAR> Cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// SCARD_IO_REQUEST header for protocol p, 8 bytes long.
std::vector<UCHAR> Header(ULONG p, ULONG length = 8) { return Cat(U32(p), U32(length)); }

class SmclibRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel is reset before the recorder so nothing left over from an earlier test can record
    // into the fresh one.
    kernel::ResetSystem();
    fake_reader::Reset();
    driver_ = kernel::LoadDriver(fake_reader::Entry, u"fakereader");
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(kernel::PopulateSlot(0, driver_), STATUS_SUCCESS);
    // Exactly one interface of the fake reader's class is expected; a second would mean an earlier
    // device was not removed.
    auto names = kernel::EnabledInterfaces(fake_reader::kInterfaceClass);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(kernel::OpenDevice(names[0], &handle_), STATUS_SUCCESS);
    x_ = fake_reader::Smartcard(kernel::SlotTopDevice(0));
  }

  // Each step is guarded because a test may already have closed and reset handle_. The order runs
  // handle, then slot, then driver, so nothing is torn down while something still uses it.
  void TearDown() override {
    if (handle_) kernel::CloseDevice(handle_);
    if (kernel::SlotPhysicalDevice(0) != nullptr) kernel::RemoveSlot(0);
    if (driver_) kernel::UnloadDriver(driver_);
  }

  // Sends one request and copies back only the bytes reported as returned, capped at outLength.
  NTSTATUS Ioctl(ULONG code, const std::vector<UCHAR> &in, ULONG outLength, std::vector<UCHAR> *out = nullptr) {
    // Filled with 0xEE so bytes the request never wrote are easy to spot. It has at least one byte
    // so it is never empty, though a null output pointer is passed when outLength is 0.
    std::vector<UCHAR> buffer(outLength ? outLength : 1, 0xEE);
    // Starts at 0xFFFF so a count that is never set shows up; the cap on the next copy keeps it
    // inside the buffer.
    ULONG returned = 0xFFFF;
    NTSTATUS status = kernel::DeviceIoControl(handle_, code, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                              outLength ? buffer.data() : nullptr, outLength, &returned);
    // With returned 4 and outLength 33, out holds the first 4 bytes; on a refusal that returns 0,
    // out is empty.
    if (out) out->assign(buffer.begin(), buffer.begin() + std::min(returned, outLength));
    return status;
  }

  // Puts the card into a state as the driver's poll and card operations would.
  void Card(ULONG state, ULONG selected = SCARD_PROTOCOL_UNDEFINED) {
    // MoveCard also completes a held tracking request when presence flips, so this setup behaves
    // like the driver's own poll.
    fake_reader::MoveCard(x_, state);
    // Set after the move, because moving the state does not touch the selected protocol.
    x_->CardCapabilities.Protocol.Selected = selected;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  std::shared_ptr<kernel::UserHandle> handle_;
  PSMARTCARD_EXTENSION x_ = nullptr;
};

// One request that must reach a card operation: the card state it starts in, the RDF index and
// minor code the operation should see, and the reply bytes expected back.
struct RouteCase {
  const char *name;
  ULONG code;
  std::vector<UCHAR> input;
  ULONG outLength;
  ULONG state, selected;
  // An index into ReaderFunction, matched against the RDF_ value the fake recorded.
  int function;
  ULONG minor;
  std::vector<UCHAR> output;
};

// Case tables print by name, so test names and failure messages stay readable.
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class Routes : public SmclibRequests, public ::testing::WithParamInterface<RouteCase> {};

// Exactly one card operation must run. It must see the request code as its major code, the input
// bytes unchanged, the caller's output length and a place to report the count.
TEST_P(Routes, ReachTheirCardOperationWithTheirBuffers) {
  const RouteCase &c = GetParam();
  Card(c.state, c.selected);
  std::vector<UCHAR> out;
  EXPECT_EQ(Ioctl(c.code, c.input, c.outLength, &out), STATUS_SUCCESS);
  EXPECT_EQ(ToHex(out), ToHex(c.output));
  auto calls = fake_reader::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, c.function);
  EXPECT_EQ(calls[0].major, c.code);
  EXPECT_EQ(calls[0].minor, c.minor);
  EXPECT_EQ(ToHex(calls[0].request), ToHex(c.input));
  EXPECT_EQ(calls[0].replyLength, c.outLength);
  EXPECT_TRUE(calls[0].informationSet);
}

// In set_protocol_any, 3 holds the T=1 bit, so the fake picks T=1 and replies 02 00 00 00. The
// transmit reply is the 8-byte header echoed plus 90 00, and its expected minor is the header's
// protocol, 2. power_down passes no output buffer and expects nothing back.
INSTANTIATE_TEST_SUITE_P(
    Requests, Routes,
    ::testing::Values(RouteCase{"cold_reset", IOCTL_SMARTCARD_POWER, U32(SCARD_COLD_RESET), 33, SCARD_PRESENT, 0,
                                RDF_CARD_POWER, SCARD_COLD_RESET, Hex("3B 02 14 50")},
                      RouteCase{"warm_reset", IOCTL_SMARTCARD_POWER, U32(SCARD_WARM_RESET), 33, SCARD_SPECIFIC, 1,
                                RDF_CARD_POWER, SCARD_WARM_RESET, Hex("3B 02 14 50")},
                      RouteCase{"power_down",
                                IOCTL_SMARTCARD_POWER,
                                U32(SCARD_POWER_DOWN),
                                0,
                                SCARD_POWERED,
                                0,
                                RDF_CARD_POWER,
                                SCARD_POWER_DOWN,
                                {}},
                      RouteCase{"set_protocol_t1", IOCTL_SMARTCARD_SET_PROTOCOL, U32(SCARD_PROTOCOL_T1), 4,
                                SCARD_POWERED, 0, RDF_SET_PROTOCOL, SCARD_PROTOCOL_T1, Hex("02 00 00 00")},
                      RouteCase{"set_protocol_any", IOCTL_SMARTCARD_SET_PROTOCOL, U32(3), 4, SCARD_SPECIFIC, 1,
                                RDF_SET_PROTOCOL, 3, Hex("02 00 00 00")},
                      RouteCase{"transmit", IOCTL_SMARTCARD_TRANSMIT, Cat(Header(2), Hex("00 A4 04 00")), 64,
                                SCARD_SPECIFIC, SCARD_PROTOCOL_T1, RDF_TRANSMIT, 2, Cat(Header(2), Hex("90 00"))}),
    [](const auto &info) { return std::string(info.param.name); });

// One request the library must turn down with status before calling the driver, given the card
// state it starts in.
struct RefusalCase {
  const char *name;
  ULONG code;
  std::vector<UCHAR> input;
  ULONG outLength;
  ULONG state, selected;
  NTSTATUS status;
};

// Case tables print by name, so test names and failure messages stay readable.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusals : public SmclibRequests, public ::testing::WithParamInterface<RefusalCase> {};

// An empty out means zero bytes were reported, and the empty call list means the driver's
// operation never ran.
TEST_P(Refusals, AreRefusedBeforeAnyCardOperation) {
  const RefusalCase &c = GetParam();
  Card(c.state, c.selected);
  std::vector<UCHAR> out;
  EXPECT_EQ(Ioctl(c.code, c.input, c.outLength, &out), c.status);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(fake_reader::Calls().empty());
}

// An 8-byte header for protocol 2 followed by a 4-byte APDU, 12 bytes in all. Several tests use it
// as a well-formed transmit.
const std::vector<UCHAR> kApdu = Cat(Header(2), Hex("00 A4 04 00"));

// Length cases sit just below what each request needs. transmit_no_header has 7 bytes where the
// header takes 8. Header(2, 0x100) claims 256 bytes in a 10-byte input, and Header(2, 4) claims
// less than the 8-byte header itself. transmit_output_short leaves 7 bytes for a reply that starts
// with an 8-byte header. get_state_output_short has 3 bytes for a 4-byte state.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refusals,
    ::testing::Values(
        // Lengths.
        RefusalCase{"power_input_short", IOCTL_SMARTCARD_POWER, Hex("01 00 00"), 33, SCARD_PRESENT, 0,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"power_unknown_minor", IOCTL_SMARTCARD_POWER, U32(7), 33, SCARD_PRESENT, 0,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"attribute_input_short", IOCTL_SMARTCARD_GET_ATTRIBUTE, Hex("00 01"), 32, SCARD_PRESENT, 0,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"set_protocol_output_short", IOCTL_SMARTCARD_SET_PROTOCOL, U32(2), 3, SCARD_POWERED, 0,
                    STATUS_BUFFER_TOO_SMALL},
        RefusalCase{"set_protocol_input_short", IOCTL_SMARTCARD_SET_PROTOCOL, Hex("02"), 4, SCARD_POWERED, 0,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"transmit_no_header", IOCTL_SMARTCARD_TRANSMIT, Hex("02 00 00 00 08 00 00"), 64, SCARD_SPECIFIC, 2,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"transmit_header_past_input", IOCTL_SMARTCARD_TRANSMIT, Cat(Header(2, 0x100), Hex("00 A4")), 64,
                    SCARD_SPECIFIC, 2, STATUS_INVALID_PARAMETER},
        RefusalCase{"transmit_header_too_short", IOCTL_SMARTCARD_TRANSMIT, Cat(Header(2, 4), Hex("00 A4")), 64,
                    SCARD_SPECIFIC, 2, STATUS_INVALID_PARAMETER},
        RefusalCase{"transmit_no_apdu", IOCTL_SMARTCARD_TRANSMIT, Header(2), 64, SCARD_SPECIFIC, 2,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"transmit_output_short", IOCTL_SMARTCARD_TRANSMIT, kApdu, 7, SCARD_SPECIFIC, 2,
                    STATUS_BUFFER_TOO_SMALL},
        RefusalCase{
            "get_state_output_short", IOCTL_SMARTCARD_GET_STATE, {}, 3, SCARD_PRESENT, 0, STATUS_BUFFER_TOO_SMALL},
        RefusalCase{"unknown_request", SCARD_IOCTL_CODE(16), {}, 4, SCARD_PRESENT, 0, STATUS_INVALID_DEVICE_REQUEST},
        RefusalCase{"eject", IOCTL_SMARTCARD_EJECT, {}, 0, SCARD_PRESENT, 0, STATUS_INVALID_DEVICE_REQUEST},
        // Card states.
        RefusalCase{"power_without_card", IOCTL_SMARTCARD_POWER, U32(1), 33, SCARD_ABSENT, 0, STATUS_NO_MEDIA},
        RefusalCase{"set_protocol_unpowered", IOCTL_SMARTCARD_SET_PROTOCOL, U32(2), 4, SCARD_PRESENT, 0,
                    STATUS_INVALID_DEVICE_STATE},
        RefusalCase{"set_protocol_without_card", IOCTL_SMARTCARD_SET_PROTOCOL, U32(2), 4, SCARD_ABSENT, 0,
                    STATUS_NO_MEDIA},
        RefusalCase{"transmit_before_protocol", IOCTL_SMARTCARD_TRANSMIT, kApdu, 64, SCARD_POWERED, 0,
                    STATUS_INVALID_DEVICE_STATE},
        RefusalCase{"transmit_other_protocol", IOCTL_SMARTCARD_TRANSMIT, kApdu, 64, SCARD_SPECIFIC, SCARD_PROTOCOL_T0,
                    STATUS_INVALID_DEVICE_STATE},
        RefusalCase{"transmit_without_card", IOCTL_SMARTCARD_TRANSMIT, kApdu, 64, SCARD_ABSENT, 0, STATUS_NO_MEDIA}),
    [](const auto &info) { return std::string(info.param.name); });

// The state comes back as its ULONG value, 04 00 00 00 for SCARD_POWERED, straight from the
// extension.
TEST_F(SmclibRequests, StateAndLastErrorNeedNoCardOperation) {
  Card(SCARD_POWERED);
  std::vector<UCHAR> out;
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4, &out), STATUS_SUCCESS);
  EXPECT_EQ(ToHex(out), "04 00 00 00");
  // A refused request is remembered as the last error.
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, kApdu, 64), STATUS_INVALID_DEVICE_STATE);
  // The last error reads back as the 4-byte status of the refused transmit just before it.
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 8, &out), STATUS_SUCCESS);
  EXPECT_EQ(ToHex(out), ToHex(U32(ULONG(STATUS_INVALID_DEVICE_STATE))));
  // Neither the queries nor the refusal reached the driver.
  EXPECT_TRUE(fake_reader::Calls().empty());
}

// One attribute query made after a cold reset, with the status and bytes expected back.
struct AttributeCase {
  const char *name;
  ULONG attribute;
  ULONG outLength;
  NTSTATUS status;
  std::vector<UCHAR> output;
};

// Case tables print by name, so test names and failure messages stay readable.
void PrintTo(const AttributeCase &c, std::ostream *os) { *os << c.name; }

class Attributes : public SmclibRequests, public ::testing::WithParamInterface<AttributeCase> {};

// Every case powers the card first, so the ATR attribute has the fake's 4-byte ATR to report.
TEST_P(Attributes, AnswerFromTheRecords) {
  const AttributeCase &c = GetParam();
  Card(SCARD_PRESENT);
  ASSERT_EQ(Ioctl(IOCTL_SMARTCARD_POWER, U32(SCARD_COLD_RESET), 33), STATUS_SUCCESS);  // an ATR to report
  std::vector<UCHAR> out;
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, U32(c.attribute), c.outLength, &out), c.status);
  EXPECT_EQ(ToHex(out), ToHex(c.output));
}

// With zero set, a terminating 0 byte is appended, as string attributes are expected to carry one.
std::vector<UCHAR> Text(const char *s, bool zero) {
  std::vector<UCHAR> v(s, s + strlen(s));
  if (zero) v.push_back(0);
  return v;
}

// output_too_short gives 14 bytes to the 14-character vendor name, which needs 15 with its
// terminating zero. presence is a single byte.
INSTANTIATE_TEST_SUITE_P(
    Requests, Attributes,
    ::testing::Values(
        AttributeCase{"vendor_name", SCARD_ATTR_VENDOR_NAME, 32, STATUS_SUCCESS, Text("Vornake/Celdra", true)},
        AttributeCase{"ifd_type", SCARD_ATTR_VENDOR_IFD_TYPE, 32, STATUS_SUCCESS, Text("RW-100/RW-200XK/RW-300", true)},
        AttributeCase{"ifd_version", SCARD_ATTR_VENDOR_IFD_VERSION, 4, STATUS_SUCCESS, Hex("00 00 00 01")},
        AttributeCase{"serial_not_given", SCARD_ATTR_VENDOR_IFD_SERIAL_NO, 32, STATUS_NOT_SUPPORTED, {}},
        AttributeCase{"channel", SCARD_ATTR_CHANNEL_ID, 4, STATUS_SUCCESS, Hex("00 00 40 00")},
        AttributeCase{"protocols", SCARD_ATTR_ASYNC_PROTOCOL_TYPES, 4, STATUS_SUCCESS, Hex("03 00 00 00")},
        AttributeCase{"default_clock", SCARD_ATTR_DEFAULT_CLK, 4, STATUS_SUCCESS, U32(3571)},
        AttributeCase{"max_rate", SCARD_ATTR_MAX_DATA_RATE, 4, STATUS_SUCCESS, U32(9600)},
        AttributeCase{"max_ifsd", SCARD_ATTR_MAX_IFSD, 4, STATUS_SUCCESS, U32(254)},
        AttributeCase{"characteristics", SCARD_ATTR_CHARACTERISTICS, 4, STATUS_SUCCESS, U32(0)},
        AttributeCase{"atr", SCARD_ATTR_ATR_STRING, 33, STATUS_SUCCESS, Hex("3B 02 14 50")},
        AttributeCase{"presence", SCARD_ATTR_ICC_PRESENCE, 1, STATUS_SUCCESS, Hex("01")},
        AttributeCase{"ifsc", SCARD_ATTR_CURRENT_IFSC, 4, STATUS_SUCCESS, U32(32)},
        AttributeCase{"bwt", SCARD_ATTR_CURRENT_BWT, 4, STATUS_SUCCESS, U32(1601236)},
        AttributeCase{"output_too_short", SCARD_ATTR_VENDOR_NAME, 14, STATUS_BUFFER_TOO_SMALL, {}},
        AttributeCase{"unknown", SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0140), 32, STATUS_NOT_SUPPORTED, {}},
        AttributeCase{"vendor_defined", 0x701F0, 4, STATUS_NOT_SUPPORTED, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The attribute data 41 42 is never looked at; the request is refused as not supported.
TEST_F(SmclibRequests, SetAttributeIsRefused) {
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_SET_ATTRIBUTE, Cat(U32(SCARD_ATTR_VENDOR_NAME), Hex("41 42")), 0),
            STATUS_NOT_SUPPORTED);
}

// The loop checks both directions: an is-present request while a card is present, then an
// is-absent request while none is.
TEST_F(SmclibRequests, PresenceAlreadySatisfiedCompletesAtOnce) {
  // Sent without waiting on it, so that a request wrongly held fails here instead of hanging.
  for (ULONG state : {ULONG(SCARD_PRESENT), ULONG(SCARD_ABSENT)}) {
    // Each request asks for the state the card is already in, so it must complete without being
    // held.
    const ULONG code = state == SCARD_PRESENT ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT;
    Card(state);
    auto request = kernel::StartDeviceIoControl(handle_, code, nullptr, 0, 0);
    EXPECT_EQ(testing_support::Finish(*request, "a request for the state the card is already in"), STATUS_SUCCESS);
  }
  // No tracking operation was handed to the driver for either request.
  EXPECT_TRUE(fake_reader::Calls().empty());
}

// An is-present request with no card is handed to tracking and held. NotificationIrp stays set
// until a presence change or a cancel takes it out.
TEST_F(SmclibRequests, TrackingRequestIsHeldOneAtATimeAndCompletedOnce) {
  Card(SCARD_ABSENT);
  auto waiting = kernel::StartDeviceIoControl(handle_, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  // No result within 20 shows the request is still pending.
  EXPECT_FALSE(waiting->WaitFor(20).has_value());
  EXPECT_NE(x_->OsData->NotificationIrp, nullptr);
  auto calls = fake_reader::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, RDF_CARD_TRACKING);
  EXPECT_EQ(calls[0].major, IOCTL_SMARTCARD_IS_PRESENT);

  // A second tracking request while one is held is refused.
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0), STATUS_DEVICE_BUSY);
  // Other requests go on meanwhile.
  std::vector<UCHAR> out;
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4, &out), STATUS_SUCCESS);

  // true means MoveCard found the held request and completed it.
  EXPECT_TRUE(fake_reader::MoveCard(x_, SCARD_PRESENT));
  EXPECT_EQ(testing_support::Finish(*waiting, "the held tracking request"), STATUS_SUCCESS);
  EXPECT_EQ(x_->OsData->NotificationIrp, nullptr);
  // Nothing is held any more, so a second presence change completes nothing.
  EXPECT_FALSE(fake_reader::MoveCard(x_, SCARD_ABSENT));  // nothing left to complete
}

// The cancel goes through the fake's cancel routine, which clears NotificationIrp and completes
// the request with STATUS_CANCELLED.
TEST_F(SmclibRequests, CancelledTrackingRequestCompletesOnceAndIsGone) {
  Card(SCARD_PRESENT);
  auto waiting = kernel::StartDeviceIoControl(handle_, IOCTL_SMARTCARD_IS_ABSENT, nullptr, 0, 0);
  EXPECT_FALSE(waiting->WaitFor(20).has_value());
  EXPECT_TRUE(waiting->Cancel());
  EXPECT_EQ(testing_support::Finish(*waiting, "the held tracking request"), STATUS_CANCELLED);
  EXPECT_EQ(x_->OsData->NotificationIrp, nullptr);
  // Presence does change here, from present to absent, but MoveCard returns false because the
  // cancelled request is no longer held.
  EXPECT_FALSE(fake_reader::MoveCard(x_, SCARD_ABSENT));
  // A new one can be held afterwards.
  auto again = kernel::StartDeviceIoControl(handle_, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  // The card is now absent, so an is-present request is held again.
  EXPECT_FALSE(again->WaitFor(20).has_value());
  EXPECT_TRUE(fake_reader::MoveCard(x_, SCARD_PRESENT));
  EXPECT_EQ(testing_support::Finish(*again, "the second tracking request"), STATUS_SUCCESS);
}

// Closing the handle runs the fake's Cleanup, which ends the held request as cancelled.
TEST_F(SmclibRequests, CleanupEndsAHeldTrackingRequest) {
  Card(SCARD_ABSENT);
  auto waiting = kernel::StartDeviceIoControl(handle_, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  EXPECT_FALSE(waiting->WaitFor(20).has_value());
  EXPECT_EQ(kernel::CloseDevice(handle_), STATUS_SUCCESS);
  // Reset so TearDown does not close the handle a second time.
  handle_.reset();
  EXPECT_EQ(testing_support::Finish(*waiting, "the held tracking request"), STATUS_CANCELLED);
}

// The request completes with the driver's own status and is not left in NotificationIrp.
TEST_F(SmclibRequests, TrackingRefusedByTheDriverCompletesWithItsStatus) {
  fake_reader::Rec().trackingRefuses = true;
  Card(SCARD_ABSENT);
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(x_->OsData->NotificationIrp, nullptr);
}

// The fake cancels the request before any cancel routine is set on it. The request must still end
// cancelled and not stay held.
TEST_F(SmclibRequests, RequestCancelledBeforeTheCancelRoutineIsInIsNotLeftHanging) {
  fake_reader::Rec().cancelBeforeTracking = true;
  Card(SCARD_ABSENT);
  auto waiting = kernel::StartDeviceIoControl(handle_, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  EXPECT_EQ(testing_support::Finish(*waiting, "the held tracking request"), STATUS_CANCELLED);
  EXPECT_EQ(x_->OsData->NotificationIrp, nullptr);
  // false shows no request is left for a later presence change to complete.
  EXPECT_FALSE(fake_reader::MoveCard(x_, SCARD_PRESENT));
}

// The driver's poll sees the card arrive while the library is handing the request to card
// tracking. The poll must not take the request out before the driver has made it cancellable
// (it would complete it, and the driver would then set up a request that is gone); it ends
// the request once tracking has returned, exactly once.
TEST_F(SmclibRequests, PollWaitsUntilCardTrackingHasSetUpTheRequest) {
  // Tracking in the fake starts a poll thread that moves the card to present, then waits for it
  // before setting up the request.
  fake_reader::Rec().pollDuringTracking = true;
  Card(SCARD_ABSENT);
  auto waiting = kernel::StartDeviceIoControl(handle_, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  EXPECT_EQ(testing_support::Finish(*waiting, "the tracking request the poll completes"), STATUS_SUCCESS);
  // Joined before the checks, so the poll's state change and completion have both happened.
  fake_reader::Rec().pollThread.join();
  // Tracking still found the request in place, so the poll did not take it out before the cancel
  // routine was set.
  EXPECT_TRUE(fake_reader::Rec().trackingFoundRequest.load());
  EXPECT_EQ(x_->OsData->NotificationIrp, nullptr);
  // The poll's move to present took effect.
  EXPECT_EQ(x_->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
}

// The fake reports a count past the output buffer: 16 + 1 = 17, then 16 + 10 = 26. Each time the
// library refuses the reply and returns no bytes.
TEST_F(SmclibRequests, CountPastTheOutputBufferIsNeverPassedOn) {
  Card(SCARD_SPECIFIC, SCARD_PROTOCOL_T1);
  for (const ULONG past : {1u, 10u}) {
    SCOPED_TRACE(std::to_string(past) + " bytes past the buffer");
    fake_reader::Rec().transmitOvercount = past;
    std::vector<UCHAR> out;
    EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, kApdu, 16, &out), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(out.empty());
  }
}

// The driver gave up on a T=1 exchange halfway through a chained APDU. The next request starts
// an exchange of its own: its first block on the wire carries its own APDU, unchained.
TEST_F(SmclibRequests, AT1ExchangeGivenUpMidChainLeavesNothingForTheNext) {
  // With IFSC 32 and its negotiation marked done, a 40-byte APDU is more than fits in one block
  // and must be chained.
  Card(SCARD_SPECIFIC, SCARD_PROTOCOL_T1);
  x_->T1.IfsNegotiated = TRUE;
  x_->T1.IFSC = 32;
  // The fake builds the first block with the library's T=1 code, records it, and reports a
  // timeout. That abandons the exchange after one block.
  fake_reader::Rec().t1GivesUp = true;
  std::vector<UCHAR> chained = Header(2);
  for (UCHAR i = 0; i < 40; ++i) chained.push_back(i);
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, chained, 64), STATUS_IO_TIMEOUT);
  EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, kApdu, 64), STATUS_IO_TIMEOUT);
  const std::vector<std::vector<UCHAR>> wire = fake_reader::Wire();
  ASSERT_EQ(wire.size(), 2u);
  // NAD, PCB and LEN, 32 information bytes, then one LRC byte: 36.
  ASSERT_EQ(wire[0].size(), 3u + 32u + 1u);
  // A clear 0x80 bit marks an I-block, and 0x20 is its more-data bit.
  EXPECT_EQ(wire[0][1] & 0xA0, 0x20) << "the first APDU went out as an I-block with more to come";
  // NAD, an I-block without the chaining bit, LEN 4, the APDU, LRC.
  ASSERT_EQ(wire[1].size(), 8u) << ToHex(wire[1]);
  EXPECT_EQ(wire[1][1] & 0xA0, 0x00) << ToHex(wire[1]);
  // Skips NAD and PCB and drops the LRC, leaving LEN and the APDU.
  EXPECT_EQ(ToHex(wire[1].data() + 2, wire[1].size() - 3), "04 00 A4 04 00");
  UCHAR lrc = 0;
  // The LRC is the XOR of every byte before it, so it is recomputed over all but the last byte.
  for (size_t i = 0; i + 1 < wire[1].size(); ++i) lrc ^= wire[1][i];
  EXPECT_EQ(wire[1].back(), lrc);
}

// The card operation reads a copy of its input: the reader's own buffer for requests of common
// length, one allocated for longer ones. Every length arrives intact, and running out of pool
// refuses only a request that needs it, leaving the reader free for the next.
TEST_F(SmclibRequests, InputOfEveryLengthArrivesIntactAndOnlyALongOneNeedsThePool) {
  // With the 8-byte header, APDUs of 4, 504, 505 and 4096 bytes make inputs of 12, 512, 513 and
  // 4104 bytes.
  Card(SCARD_SPECIFIC, SCARD_PROTOCOL_T1);
  for (const ULONG apduLength : {4u, 504u, 505u, 4096u}) {
    SCOPED_TRACE("APDU of " + std::to_string(apduLength) + " bytes");
    std::vector<UCHAR> input = Header(2);
    // i * 7 + 1 wraps as a UCHAR, so a byte that is shifted or dropped changes the hex comparison.
    for (ULONG i = 0; i < apduLength; ++i) input.push_back(UCHAR(i * 7 + 1));
    const bool needsPool = input.size() > SMCLIB_REQUEST_COPY_SIZE;
    // Cleared before each send so Calls() holds only this request.
    fake_reader::Reset();
    EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, input, 64), STATUS_SUCCESS);
    ASSERT_EQ(fake_reader::Calls().size(), 1u);
    EXPECT_EQ(ToHex(fake_reader::Calls()[0].request), ToHex(input));

    fake_reader::Reset();
    // Makes an allocation under the library's pool tag fail for the next request.
    kernel::FailPoolAllocations(0, 1, SMCLIB_POOL_TAG);
    EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, input, 64), needsPool ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
    kernel::StopPoolFailures();
    // A request that needed the pool is refused before the driver is called.
    EXPECT_EQ(fake_reader::Calls().size(), needsPool ? 0u : 1u);
    // The reader still takes a short request afterwards.
    EXPECT_EQ(Ioctl(IOCTL_SMARTCARD_TRANSMIT, kApdu, 64), STATUS_SUCCESS);
  }
}

// Three threads send four transmits each, 12 in all. The 5 ms delay inside each transmit leaves
// time for another to enter if the library let them overlap.
TEST_F(SmclibRequests, CardOperationsOfOneReaderNeverOverlap) {
  Card(SCARD_SPECIFIC, SCARD_PROTOCOL_T1);
  fake_reader::Rec().transmitDelayMs = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        // failures is atomic because all three threads may increment it.
        if (Ioctl(IOCTL_SMARTCARD_TRANSMIT, kApdu, 64) != STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_reader::Calls().size(), 12u);
  // maxInside is the most card operations Inside saw running at once; 1 means they never
  // overlapped.
  EXPECT_EQ(fake_reader::Rec().maxInside.load(), 1);
}

}  // namespace
