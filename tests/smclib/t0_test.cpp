// T=0 command shaping and the copy of the card's answer behind the reply header.
#include <gtest/gtest.h>

#include <ostream>

#include "smclib_private.h"
#include "test_util.h"

using namespace smclibtest;

namespace {

// One case: the APDU placed after the caller's header, the status expected, and the bytes expected
// in SmartcardRequest (empty when the APDU is refused).
struct T0Case {
  const char *name;
  const char *apdu;
  NTSTATUS status;
  const char *sent;  // what goes into SmartcardRequest
};

// Case tables print by name, so test names and failure messages stay readable.
void PrintTo(const T0Case &c, std::ostream *os) { *os << c.name; }

class T0Shaping : public ::testing::TestWithParam<T0Case> {};

TEST_P(T0Shaping, ShapesTheApduOrRefusesIt) {
  const T0Case &c = GetParam();
  // An 8-byte caller header comes before the APDU, and only the APDU part is shaped into the
  // staging buffer.
  std::vector<UCHAR> request = Hex("01 00 00 00 08 00 00 00");
  auto apdu = Hex(c.apdu);
  request.insert(request.end(), apdu.begin(), apdu.end());
  // The 0xEE fill means only the first BufferLength bytes are compared; a refused APDU has to
  // leave BufferLength at 0.
  std::vector<UCHAR> staging(288, 0xEE);
  SMARTCARD_EXTENSION ext{};
  ext.SmartcardRequest.Buffer = staging.data();
  ext.SmartcardRequest.BufferSize = 288;
  ext.IoRequest.RequestBuffer = request.data();
  ext.IoRequest.RequestBufferLength = ULONG(request.size());
  EXPECT_EQ(SmartcardT0Request(&ext), c.status);
  EXPECT_EQ(ToHex(staging.data(), ext.SmartcardRequest.BufferLength), c.sent);
}

// Traces: "00 A4 04 00" gains P3 00 to make five bytes; with Lc 02 and data AA BB a trailing Le is
// dropped; Lc 05 with one data byte is refused, and so are two bytes after the data.
INSTANTIATE_TEST_SUITE_P(
    Apdus, T0Shaping,
    ::testing::Values(T0Case{"case1_gets_p3", "00 A4 04 00", STATUS_SUCCESS, "00 A4 04 00 00"},
                      T0Case{"case2", "00 B0 00 00 10", STATUS_SUCCESS, "00 B0 00 00 10"},
                      T0Case{"case3", "00 D6 00 00 02 AA BB", STATUS_SUCCESS, "00 D6 00 00 02 AA BB"},
                      T0Case{"case4_drops_le", "00 D6 00 00 02 AA BB 00", STATUS_SUCCESS, "00 D6 00 00 02 AA BB"},
                      T0Case{"too_short", "00 A4 04", STATUS_INVALID_PARAMETER, ""},
                      T0Case{"lc_past_data", "00 D6 00 00 05 AA", STATUS_INVALID_PARAMETER, ""},
                      T0Case{"two_bytes_past_lc", "00 D6 00 00 02 AA BB 00 00", STATUS_INVALID_PARAMETER, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(T0Reply, CopiesTheAnswerBehindTheHeaderOnlyWhenItFits) {
  std::vector<UCHAR> request = Hex("01 00 00 00 08 00 00 00 00 B0 00 00 02");
  // The card's answer 12 34 90 00 sits in the reply staging buffer with BufferLength 4.
  std::vector<UCHAR> staging = Hex("12 34 90 00");
  staging.resize(288);
  ULONG_PTR count = 0;
  SMARTCARD_EXTENSION ext{};
  ext.SmartcardReply.Buffer = staging.data();
  ext.SmartcardReply.BufferSize = 288;
  ext.SmartcardReply.BufferLength = 4;
  ext.IoRequest.RequestBuffer = request.data();
  ext.IoRequest.RequestBufferLength = ULONG(request.size());
  ext.IoRequest.Information = &count;

  // The reply needs 8 header bytes plus 4 answer bytes, so 11 is refused and the count is left at
  // 0.
  std::vector<UCHAR> small(11, 0xEE);
  ext.IoRequest.ReplyBuffer = small.data();
  ext.IoRequest.ReplyBufferLength = 11;
  EXPECT_EQ(SmartcardT0Reply(&ext), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);

  std::vector<UCHAR> reply(12, 0xEE);
  ext.IoRequest.ReplyBuffer = reply.data();
  ext.IoRequest.ReplyBufferLength = 12;
  EXPECT_EQ(SmartcardT0Reply(&ext), STATUS_SUCCESS);
  EXPECT_EQ(count, 12u);
  // The header is copied from the caller's request, and the card's answer follows it.
  EXPECT_EQ(ToHex(reply), "01 00 00 00 08 00 00 00 12 34 90 00");

  // One byte cannot hold the two status words.
  ext.SmartcardReply.BufferLength = 1;  // no status words
  EXPECT_EQ(SmartcardT0Reply(&ext), STATUS_DEVICE_PROTOCOL_ERROR);
  // 289 exceeds the staging buffer's BufferSize of 288, so the count itself is refused.
  ext.SmartcardReply.BufferLength = 289;  // a count past the staging buffer
  EXPECT_EQ(SmartcardT0Reply(&ext), STATUS_INVALID_PARAMETER);
}

}  // namespace
