// ATR parsing against the shapes real cards send, and against broken ones.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include "smclib_private.h"
#include "test_util.h"

using namespace smclibtest;

namespace {

struct AtrCase {
  const char *name;
  std::vector<UCHAR> atr;
  NTSTATUS status;
  ULONG protocols;  // expected Protocol.Supported on success
  BOOLEAN inverse;
  UCHAR historical;  // count of historical bytes
};

// Case tables print by name, so test names and failure messages stay readable.
void PrintTo(const AtrCase &c, std::ostream *os) { *os << c.name; }

std::vector<AtrCase> Cases() {
  return {
      // TB1 and TC1, five historical bytes, T=0 only: no TD, no TCK.
      {"t0_only", Hex("3B 65 00 00 9C 11 01 01 03"), STATUS_SUCCESS, SCARD_PROTOCOL_T0, FALSE, 5},
      // TD1 = T=1 with TD2 = T=1 carrying IFSC FE and BWI/CWI 45; TCK required.
      {"t1_only", WithTck(Hex("3B 80 81 31 FE 45")), STATUS_SUCCESS, SCARD_PROTOCOL_T1, FALSE, 0},
      // TA1 13, TD1 = T=0, TD2 = T=1, two historical bytes.
      {"t0_and_t1", WithTck(Hex("3B 92 13 80 01 AB CD")), STATUS_SUCCESS, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, FALSE,
       2},
      // TA2 names T=1: a card in specific mode offers that protocol only.
      {"specific_mode_t1", WithTck(Hex("3B 90 95 91 81 31 20 45")), STATUS_SUCCESS, SCARD_PROTOCOL_T1, FALSE, 0},
      // Inverse convention as decoded by the reader.
      {"inverse_convention", Hex("3F 02 14 50"), STATUS_SUCCESS, SCARD_PROTOCOL_T0, TRUE, 2},
      // A T=0 card that sends a check byte it need not send.
      {"t0_with_spare_tck", Hex("3B 02 14 50 44"), STATUS_SUCCESS, SCARD_PROTOCOL_T0, FALSE, 2},
      {"tck_wrong",
       [] {
         auto a = WithTck(Hex("3B 80 81 31 FE 45"));
         a.back() ^= 0x01;
         return a;
       }(),
       STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"tck_missing", Hex("3B 80 81 31 FE 45"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"truncated_in_interface_bytes", Hex("3B 80 81 31 FE"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"truncated_in_historical_bytes", Hex("3B 65 00 00 9C 11"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"only_ts", Hex("3B"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"empty", {}, STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"bad_ts", Hex("3A 02 14 50"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      {"trailing_garbage", Hex("3B 02 14 50 44 55"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      // 34 bytes: one more than ISO/IEC 7816-3 allows.
      {"oversized",
       [] {
         auto a = Hex("3B 0F");
         a.resize(34, 0x41);
         return a;
       }(),
       STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
      // TD1 offers T=0 but TA2 fixes the card to T=1: nothing usable is left.
      {"specific_mode_unusable", Hex("3B 90 11 10 01"), STATUS_UNRECOGNIZED_MEDIA, 0, FALSE, 0},
  };
}

class AtrTable : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrTable, ParsesOrRefuses) {
  const AtrCase &c = GetParam();
  SMARTCARD_EXTENSION ext{};
  ext.ReaderCapabilities.CLKFrequency.Default = 3571;
  ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;  // must survive any parse
  ext.CardCapabilities.Protocol.Supported = 0xFF;              // must not survive a failed one
  if (!c.atr.empty()) memcpy(ext.CardCapabilities.ATR.Buffer, c.atr.data(), c.atr.size());
  ext.CardCapabilities.ATR.Length = UCHAR(c.atr.size());
  EXPECT_EQ(SmartcardUpdateCardCapabilities(&ext), c.status);
  EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_T1));
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(ext.CardCapabilities.Protocol.Supported, c.protocols);
    EXPECT_EQ(ext.CardCapabilities.InversConvention, c.inverse);
    EXPECT_EQ(ext.CardCapabilities.HistoricalChars.Length, c.historical);
  } else {
    EXPECT_EQ(ext.CardCapabilities.Protocol.Supported, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AtrTable, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Each ATR sits in a heap block of exactly its size, so a read past it is caught by the address
// sanitizer; every proper prefix of a well-formed ATR is refused.
TEST(AtrParse, NeverReadsPastTheAtrAndRefusesEveryPrefix) {
  for (const AtrCase &c : Cases()) {
    if (c.status != STATUS_SUCCESS || std::string(c.name) == "t0_with_spare_tck") continue;
    for (size_t n = 0; n <= c.atr.size(); ++n) {
      std::unique_ptr<UCHAR[]> exact(new UCHAR[n ? n : 1]);
      if (n) memcpy(exact.get(), c.atr.data(), n);
      SmclibAtrInfo info;
      NTSTATUS status = SmclibParseAtr(exact.get(), ULONG(n), &info);
      EXPECT_EQ(status, n == c.atr.size() ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_MEDIA) << c.name << " prefix " << n;
    }
  }
}

TEST(AtrParse, LengthBeyondTheBufferIsRefused) {
  SMARTCARD_EXTENSION ext{};
  auto atr = Hex("3B 02 14 50");
  memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
  ext.CardCapabilities.ATR.Length = 200;
  EXPECT_EQ(SmartcardUpdateCardCapabilities(&ext), STATUS_UNRECOGNIZED_MEDIA);
}

SCARD_CARD_CAPABILITIES Parse(const std::vector<UCHAR> &atr, NTSTATUS expect = STATUS_SUCCESS) {
  SMARTCARD_EXTENSION ext{};
  ext.ReaderCapabilities.CLKFrequency.Default = 3571;
  memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
  ext.CardCapabilities.ATR.Length = UCHAR(atr.size());
  EXPECT_EQ(SmartcardUpdateCardCapabilities(&ext), expect);
  EXPECT_EQ(ext.T1.IFSC, ext.CardCapabilities.T1.IFSC);
  return ext.CardCapabilities;
}

// Times at the 3571 kHz reader clock, rounded up to whole microseconds.
TEST(AtrTimes, DefaultsWhenTheAtrSaysNothing) {
  auto caps = Parse(Hex("3B 02 14 50"));
  EXPECT_EQ(caps.Fi, 372u);
  EXPECT_EQ(caps.Di, 1u);
  EXPECT_EQ(caps.etu, 105u);
  EXPECT_EQ(caps.GT, 1251u);  // 12 etu
  EXPECT_EQ(caps.T0.WI, 10);
  EXPECT_EQ(caps.T0.WT, 1000057u);  // 960 x 10 x 372 / f
  EXPECT_EQ(caps.T1.IFSC, 32);
  EXPECT_EQ(caps.T1.CWT, 854528u);   // (11 + 2^13) etu
  EXPECT_EQ(caps.T1.BWT, 1601236u);  // 11 etu + 2^4 x 960 x 372 / f
  EXPECT_EQ(caps.T1.EDC, T1_LRC);
  EXPECT_EQ(caps.HistoricalChars.Buffer[0], 0x14);
  EXPECT_EQ(caps.HistoricalChars.Buffer[1], 0x50);
}

TEST(AtrTimes, T1ParametersComeFromTheFirstT1Group) {
  // TD2 = T=1 with TA3 = FE, TB3 = 75 (BWI 7, CWI 5), TC3 = 01 (CRC); TD3 = T=1 with a second
  // TA4 that must not replace the first.
  auto caps = Parse(WithTck(Hex("3B 80 81 F1 FE 75 01 11 20")));
  EXPECT_EQ(caps.T1.IFSC, 0xFE);
  EXPECT_EQ(caps.T1.BWI, 7);
  EXPECT_EQ(caps.T1.CWI, 5);
  EXPECT_EQ(caps.T1.EDC, T1_CRC);
  EXPECT_EQ(caps.T1.CWT, 4480u);
  EXPECT_EQ(caps.T1.BWT, 12801863u);
}

// Every clock rate conversion and baud rate adjustment code of TA1 (ISO/IEC 7816-3 tables 7 and
// 8); 0 marks a reserved code.
TEST(AtrTimes, RateCodesOfTa1) {
  const struct {
    UCHAR code;
    ULONG fi, fmaxKhz, di;
  } rows[] = {
      {0x0, 372, 4000, 0},   {0x1, 372, 5000, 1},    {0x2, 558, 6000, 2},    {0x3, 744, 8000, 4},
      {0x4, 1116, 12000, 8}, {0x5, 1488, 16000, 16}, {0x6, 1860, 20000, 32}, {0x7, 0, 0, 64},
      {0x8, 0, 0, 12},       {0x9, 512, 5000, 20},   {0xA, 768, 7500, 0},    {0xB, 1024, 10000, 0},
      {0xC, 1536, 15000, 0}, {0xD, 2048, 20000, 0},  {0xE, 0, 0, 0},         {0xF, 0, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(int(r.code));
    EXPECT_EQ(SmclibFi(r.code), r.fi);
    EXPECT_EQ(SmclibFmaxKhz(r.code), r.fmaxKhz);
    EXPECT_EQ(SmclibDi(r.code), r.di);
    // Through an ATR: a reserved code leaves the default in place.
    auto caps = Parse({0x3B, 0x10, UCHAR(r.code << 4 | r.code)});
    EXPECT_EQ(caps.Fi, r.fi ? r.fi : 372u);
    EXPECT_EQ(caps.FMax, r.fi ? r.fmaxKhz : 5000u);
    EXPECT_EQ(caps.Di, r.di ? r.di : 1u);
  }
}

TEST(AtrTimes, GlobalBytesAndReservedValues) {
  // TA1 = 95 (Fi 512, Di 16), TC1 = 5 extra guard etu; the card works at the default rate until
  // a PPS, so the guard time is in default etu.
  auto caps = Parse(Hex("3B 50 95 05"));
  EXPECT_EQ(caps.Fl, 9);
  EXPECT_EQ(caps.Fi, 512u);
  EXPECT_EQ(caps.Di, 16u);
  EXPECT_EQ(caps.N, 5);
  EXPECT_EQ(caps.GT, 1771u);
  EXPECT_EQ(caps.etu, 105u);
  // In specific mode with explicit parameters the card runs at TA1's rate from the start.
  auto specific = Parse(WithTck(Hex("3B 90 95 91 81 31 20 45")));
  EXPECT_TRUE(specific.SpecificMode);
  EXPECT_EQ(specific.SpecificProtocol, 1);
  EXPECT_EQ(specific.etu, 9u);
  EXPECT_EQ(specific.T1.IFSC, 0x20);
  // A reserved TA1 (Fi code 7) and reserved IFSC 0xFF fall back to the defaults.
  auto reserved = Parse(WithTck(Hex("3B 90 7A 81 11 FF")));
  EXPECT_EQ(reserved.Fi, 372u);
  EXPECT_EQ(reserved.T1.IFSC, 32);
  // TC2 is the T=0 waiting integer only when TD1 announces T=0.
  auto t0Wi = Parse(Hex("3B 80 40 14"));
  EXPECT_EQ(t0Wi.T0.WI, 0x14);
  EXPECT_EQ(t0Wi.T0.WT, 2000113u);  // 960 x 20 x 372 / f
  auto t1Tc2 = Parse(WithTck(Hex("3B 80 41 14")));
  EXPECT_EQ(t1Tc2.T0.WI, 10);
}

}  // namespace
