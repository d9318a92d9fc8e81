// The T=1 engine against hand-made block exchanges: what it sends, and what it makes of the
// card's answers, good, late, damaged or hostile.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include "smclib_private.h"
#include "test_util.h"

using namespace smclibtest;

namespace {

constexpr NTSTATUS kMore = STATUS_MORE_PROCESSING_REQUIRED;

class T1Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_.SmartcardRequest.Buffer = requestBlock_.data();
    ext_.SmartcardRequest.BufferSize = ULONG(requestBlock_.size());
    ext_.SmartcardReply.Buffer = replyBlock_.data();
    ext_.SmartcardReply.BufferSize = ULONG(replyBlock_.size());
    ext_.T1.IFSC = 32;
    ext_.T1.IFSD = 252;
    ext_.CardCapabilities.T1.EDC = T1_LRC;
  }

  // Sets up the caller's request: an 8-byte header (T=1) and the APDU; the reply buffer is a
  // heap block of exactly header + capacity bytes so that any overrun is caught.
  void Command(const std::string &apdu, ULONG capacity = 258) {
    request_ = Hex("02 00 00 00 08 00 00 00");
    auto a = Hex(apdu);
    request_.insert(request_.end(), a.begin(), a.end());
    replyLength_ = 8 + capacity;
    reply_.reset(new UCHAR[replyLength_]);
    memset(reply_.get(), 0xEE, replyLength_);
    ext_.IoRequest.RequestBuffer = request_.data();
    ext_.IoRequest.RequestBufferLength = ULONG(request_.size());
    ext_.IoRequest.ReplyBuffer = reply_.get();
    ext_.IoRequest.ReplyBufferLength = replyLength_;
    ext_.IoRequest.Information = &information_;
    information_ = 0xDEAD;
  }

  // The block the engine builds next, as the driver would fetch it.
  std::string NextBlock() {
    ext_.T1.NAD = 0;
    ext_.SmartcardRequest.BufferLength = 0;
    NTSTATUS status = SmartcardT1Request(&ext_);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (status != STATUS_SUCCESS) return "request failed";
    return ToHex(requestBlock_.data(), ext_.SmartcardRequest.BufferLength);
  }

  // Hands the engine the card's block, raw.
  NTSTATUS Answer(const std::vector<UCHAR> &block) {
    if (!block.empty()) memcpy(replyBlock_.data(), block.data(), block.size());
    ext_.SmartcardReply.BufferLength = ULONG(block.size());
    return SmartcardT1Reply(&ext_);
  }

  // One exchange: the engine must send `sent` (LRC added), the card answers `card` (LRC added).
  NTSTATUS Exchange(const std::string &sent, const std::string &card) {
    EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex(sent))));
    return Answer(WithLrc(Hex(card)));
  }

  std::string Response() {
    if (information_ < 8 || information_ > replyLength_) return "bad count";
    return ToHex(reply_.get() + 8, information_ - 8);
  }

  SMARTCARD_EXTENSION ext_{};
  std::vector<UCHAR> requestBlock_ = std::vector<UCHAR>(288);
  std::vector<UCHAR> replyBlock_ = std::vector<UCHAR>(288);
  std::vector<UCHAR> request_;
  std::unique_ptr<UCHAR[]> reply_;
  ULONG replyLength_ = 0;
  ULONG_PTR information_ = 0;
};

TEST_F(T1Engine, FirstExchangeNegotiatesIfsdThenCarriesTheApdu) {
  Command("00 A4 04 00 02 3F 00");
  EXPECT_EQ(Exchange("00 C1 01 FC", "00 E1 01 FC"), kMore);
  EXPECT_EQ(Exchange("00 00 07 00 A4 04 00 02 3F 00", "00 00 02 90 00"), STATUS_SUCCESS);
  EXPECT_EQ(information_, 10u);
  EXPECT_EQ(ToHex(reply_.get(), 8), "02 00 00 00 08 00 00 00");
  EXPECT_EQ(Response(), "90 00");

  // The next command needs no IFS exchange and uses the toggled sequence numbers.
  Command("00 B0 00 00 01");
  EXPECT_EQ(Exchange("00 40 05 00 B0 00 00 01", "00 40 03 AA 90 00"), STATUS_SUCCESS);
  EXPECT_EQ(Response(), "AA 90 00");
}

TEST_F(T1Engine, ChainsToIfscAndAcknowledgesTheCardsChain) {
  ext_.T1.IfsNegotiated = TRUE;
  ext_.T1.IFSC = 4;
  Command("01 02 03 04 05 06 07 08 09 0A");
  EXPECT_EQ(Exchange("00 20 04 01 02 03 04", "00 90 00"), kMore);
  EXPECT_EQ(Exchange("00 60 04 05 06 07 08", "00 80 00"), kMore);
  EXPECT_EQ(Exchange("00 00 02 09 0A", "00 20 02 AA BB"), kMore);
  EXPECT_EQ(Exchange("00 90 00", "00 40 02 90 00"), STATUS_SUCCESS);
  EXPECT_EQ(Response(), "AA BB 90 00");
  EXPECT_EQ(information_, 12u);
}

TEST_F(T1Engine, WaitingTimeExtensionCoversOneWait) {
  ext_.T1.IfsNegotiated = TRUE;
  Command("00 84 00 00 02");
  EXPECT_EQ(Exchange("00 00 05 00 84 00 00 02", "00 C3 01 03"), kMore);
  EXPECT_EQ(ext_.T1.Wtx, 3);
  EXPECT_EQ(Exchange("00 E3 01 03", "00 C3 01 05"), kMore);
  EXPECT_EQ(ext_.T1.Wtx, 5);
  EXPECT_EQ(Exchange("00 E3 01 05", "00 00 04 12 34 90 00"), STATUS_SUCCESS);
  EXPECT_EQ(ext_.T1.Wtx, 0);
  EXPECT_EQ(Response(), "12 34 90 00");
}

TEST_F(T1Engine, CardMayChangeIfscMidExchange) {
  ext_.T1.IfsNegotiated = TRUE;
  Command("00 D6 00 00 03 01 02 03");
  EXPECT_EQ(Exchange("00 00 08 00 D6 00 00 03 01 02 03", "00 C1 01 10"), kMore);
  EXPECT_EQ(ext_.T1.IFSC, 0x10);
  EXPECT_EQ(Exchange("00 E1 01 10", "00 00 02 90 00"), STATUS_SUCCESS);
}

// A faulty answer to the first I-block, what the engine sends about it, and the card's repeat.
struct FaultCase {
  const char *name;
  std::vector<UCHAR> fault;
  const char *engineSends;    // without LRC
  bool toIfsRequest = false;  // the fault answers the S(IFS request) that opens the exchange
};

// Case tables print by name, so test names and failure messages stay readable.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class T1Faults : public T1Engine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(T1Faults, RecoversWithOneRepetition) {
  const FaultCase &c = GetParam();
  ext_.T1.IfsNegotiated = c.toIfsRequest ? FALSE : TRUE;
  Command("00 B0 00 00 02");
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex(c.toIfsRequest ? "00 C1 01 FC" : "00 00 05 00 B0 00 00 02"))));
  EXPECT_EQ(Answer(c.fault), kMore);
  if (c.toIfsRequest) {
    EXPECT_EQ(Exchange(c.engineSends, "00 E1 01 FC"), kMore);
    EXPECT_EQ(Exchange("00 00 05 00 B0 00 00 02", "00 00 04 AB CD 90 00"), STATUS_SUCCESS);
  } else {
    EXPECT_EQ(Exchange(c.engineSends, "00 00 04 AB CD 90 00"), STATUS_SUCCESS);
  }
  EXPECT_EQ(Response(), "AB CD 90 00");
  EXPECT_EQ(ext_.T1.IFSC, 32);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, T1Faults,
    ::testing::Values(FaultCase{"no_answer", {}, "00 82 00"},
                      FaultCase{"bad_lrc", Hex("00 00 04 AB CD 90 00 00"), "00 81 00"},
                      FaultCase{"wrong_nad", WithLrc(Hex("21 00 04 AB CD 90 00")), "00 82 00"},
                      FaultCase{"cut_short", Hex("00 00 04 AB CD"), "00 82 00"},
                      FaultCase{"len_ff", WithLrc(Hex("00 00 FF AB")), "00 82 00"},
                      FaultCase{"bad_r_block_bits", WithLrc(Hex("00 A0 00")), "00 82 00"},
                      FaultCase{"s_wtx_without_value", WithLrc(Hex("00 C3 00")), "00 82 00"},
                      FaultCase{"card_asks_resynch", WithLrc(Hex("00 C0 00")), "00 82 00"},
                      FaultCase{"wrong_sequence_number", WithLrc(Hex("00 40 02 90 00")), "00 82 00"},
                      // R(0) names the I-block in flight: it goes out again unchanged.
                      FaultCase{"card_asks_repeat", WithLrc(Hex("00 80 00")), "00 00 05 00 B0 00 00 02"},
                      // 255 is reserved for IFSC: refused, and the IFSC in force stays.
                      FaultCase{"s_ifs_request_255", WithLrc(Hex("00 C1 01 FF")), "00 82 00"},
                      FaultCase{"s_ifs_request_0", WithLrc(Hex("00 C1 01 00")), "00 82 00"},
                      // An S(IFS response) must echo the IFSD offered; another value is no answer to it.
                      FaultCase{"s_ifs_response_wrong_echo", WithLrc(Hex("00 E1 01 FB")), "00 C1 01 FC", true},
                      FaultCase{"s_ifs_response_without_value", WithLrc(Hex("00 E1 00")), "00 C1 01 FC", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(T1Engine, ResynchronisesAfterRepeatedFaultsAndStartsTheCommandAgain) {
  ext_.T1.IfsNegotiated = TRUE;
  ext_.T1.SSN = 1;
  ext_.T1.RSN = 1;
  Command("00 C0 00 00 02");
  EXPECT_EQ(Exchange("00 40 05 00 C0 00 00 02", "00 00 01"), kMore);  // wrong LEN
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 92 00"))));
  EXPECT_EQ(Answer({}), kMore);
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 92 00"))));
  EXPECT_EQ(Answer({}), kMore);
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 92 00"))));
  EXPECT_EQ(Answer({}), kMore);
  EXPECT_EQ(Exchange("00 C0 00", "00 E0 00"), kMore);
  // The card's IFSD is 32 again after the resynchronisation: ours is offered anew.
  EXPECT_EQ(Exchange("00 C1 01 FC", "00 E1 01 FC"), kMore);
  EXPECT_EQ(Exchange("00 00 05 00 C0 00 00 02", "00 00 04 01 02 90 00"), STATUS_SUCCESS);
  EXPECT_EQ(Response(), "01 02 90 00");
}

// A resynchronisation halfway through the card's chained answer: the sizes go back to those of
// the answer to reset (an IFSC the card set meanwhile is dropped), and the answer holds only
// what the card sends after the command went again, none of the first attempt's bytes.
TEST_F(T1Engine, ResynchronisationInAChainedAnswerStartsAfreshWithTheResetSizes) {
  ext_.T1.IfsNegotiated = TRUE;
  ext_.CardCapabilities.T1.IFSC = 32;  // as the ATR gave it
  ext_.T1.IFSC = 4;                    // as an S(IFS request) of the card left it
  Command("00 B0 00 00 04");
  EXPECT_EQ(Exchange("00 20 04 00 B0 00 00", "00 90 00"), kMore);
  EXPECT_EQ(Exchange("00 40 01 04", "00 20 02 AA BB"), kMore);
  EXPECT_EQ(Exchange("00 90 00", "00 00 01"), kMore);  // wrong LEN
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 92 00"))));
    EXPECT_EQ(Answer({}), kMore);
  }
  EXPECT_EQ(Exchange("00 C0 00", "00 E0 00"), kMore);
  EXPECT_EQ(ext_.T1.IFSC, 32);
  EXPECT_EQ(Exchange("00 C1 01 FC", "00 E1 01 FC"), kMore);
  EXPECT_EQ(Exchange("00 00 05 00 B0 00 00 04", "00 00 06 01 02 03 04 90 00"), STATUS_SUCCESS);
  EXPECT_EQ(Response(), "01 02 03 04 90 00");
  EXPECT_TRUE(ext_.T1.IfsNegotiated);
  // The next command counts on from there.
  Command("00 B0 00 00 00");
  EXPECT_EQ(Exchange("00 40 05 00 B0 00 00 00", "00 40 02 90 00"), STATUS_SUCCESS);
}

TEST_F(T1Engine, SilentCardEndsInTimeoutAfterBoundedAttempts) {
  ext_.T1.IfsNegotiated = TRUE;
  Command("00 CA 00 00 00");
  std::vector<std::string> pcbs;
  NTSTATUS status = kMore;
  for (int i = 0; i < 50 && status == kMore; ++i) {
    ext_.T1.NAD = 0;
    ext_.SmartcardRequest.BufferLength = 0;
    ASSERT_EQ(SmartcardT1Request(&ext_), STATUS_SUCCESS);
    pcbs.push_back(ToHex(&requestBlock_[1], 1));
    status = Answer({});
  }
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(pcbs, (std::vector<std::string>{"00", "82", "82", "82", "C0", "C0", "C0"}));
  EXPECT_EQ(information_, 0xDEADu);  // a failed exchange leaves the count alone
  EXPECT_EQ(SmartcardT1Reply(&ext_), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(T1Engine, GarbledCardEndsInProtocolError) {
  ext_.T1.IfsNegotiated = TRUE;
  Command("00 CA 00 00 00");
  NTSTATUS status = kMore;
  int blocks = 0;
  for (; blocks < 50 && status == kMore; ++blocks) {
    NextBlock();
    status = Answer(Hex("00 00 02 90 00 FF"));  // always a bad LRC
  }
  EXPECT_EQ(status, STATUS_DEVICE_PROTOCOL_ERROR);
  EXPECT_EQ(blocks, 7);
}

TEST_F(T1Engine, CardAbortEndsTheExchange) {
  ext_.T1.IfsNegotiated = TRUE;
  Command("00 CA 00 00 00");
  EXPECT_EQ(Exchange("00 00 05 00 CA 00 00 00", "00 C2 00"), kMore);
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 E2 00"))));
  EXPECT_EQ(Answer({}), STATUS_DEVICE_PROTOCOL_ERROR);
  EXPECT_EQ(SmartcardT1Reply(&ext_), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(T1Engine, ResponseLargerThanTheCallersBufferIsCutWithoutOverrun) {
  ext_.T1.IfsNegotiated = TRUE;
  Command("00 B0 00 00 04", 3);
  EXPECT_EQ(Exchange("00 00 05 00 B0 00 00 04", "00 20 02 01 02"), kMore);
  // The chain is still acknowledged so that the card and the engine stay in step.
  EXPECT_EQ(Exchange("00 90 00", "00 40 04 03 04 90 00"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ToHex(reply_.get() + 8, 3), "01 02 03");
  // The next exchange continues with the right sequence numbers.
  Command("00 B0 00 00 00");
  EXPECT_EQ(Exchange("00 40 05 00 B0 00 00 00", "00 00 02 90 00"), STATUS_SUCCESS);
}

TEST_F(T1Engine, BlocksBeyondWhatTheBuffersHoldAreRefused) {
  ext_.T1.IfsNegotiated = TRUE;
  ext_.T1.IFSD = 4;
  Command("00 B0 00 00 05");
  NextBlock();
  // An I-block longer than IFSD.
  EXPECT_EQ(Answer(WithLrc(Hex("00 00 05 01 02 03 90 00"))), kMore);
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 82 00"))));
  // A reply count larger than the staging buffer.
  ext_.SmartcardReply.BufferLength = ext_.SmartcardReply.BufferSize + 1;
  EXPECT_EQ(SmartcardT1Reply(&ext_), kMore);
  EXPECT_EQ(NextBlock(), ToHex(WithLrc(Hex("00 82 00"))));
}

TEST_F(T1Engine, MalformedRequestsSendNothing) {
  struct Case {
    std::vector<UCHAR> request;
    ULONG replyLength;
    NTSTATUS status;
  };
  std::vector<Case> cases = {
      {Hex("02 00 00 00"), 16, STATUS_INVALID_PARAMETER},                    // shorter than a header
      {Hex("02 00 00 00 08 00 00 00"), 16, STATUS_INVALID_PARAMETER},        // no APDU
      {Hex("02 00 00 00 20 00 00 00 00 A4"), 64, STATUS_INVALID_PARAMETER},  // header past the end
      {Hex("02 00 00 00 04 00 00 00 00 A4"), 64, STATUS_INVALID_PARAMETER},  // header too short
      {Hex("02 00 00 00 08 00 00 00 00 A4"), 7, STATUS_BUFFER_TOO_SMALL},    // no room for header
  };
  for (Case &c : cases) {
    std::vector<UCHAR> reply(c.replyLength);
    ext_.IoRequest.RequestBuffer = c.request.data();
    ext_.IoRequest.RequestBufferLength = ULONG(c.request.size());
    ext_.IoRequest.ReplyBuffer = reply.data();
    ext_.IoRequest.ReplyBufferLength = c.replyLength;
    ext_.IoRequest.Information = &information_;
    ext_.SmartcardRequest.BufferLength = 0;
    EXPECT_EQ(SmartcardT1Request(&ext_), c.status);
    EXPECT_EQ(ext_.SmartcardRequest.BufferLength, 0u);
    EXPECT_EQ(SmartcardT1Reply(&ext_), STATUS_INVALID_DEVICE_STATE);
  }
}

TEST_F(T1Engine, RequestBufferTooSmallForTheBlock) {
  ext_.T1.IfsNegotiated = TRUE;
  ext_.SmartcardRequest.BufferSize = 8;
  Command("00 A4 04 00 02 3F 00");
  EXPECT_EQ(SmartcardT1Request(&ext_), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(SmartcardT1Reply(&ext_), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(T1Engine, CrcBlocks) {
  // The check value of this CRC over "123456789".
  const UCHAR text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(SmclibCrc(text, 9), 0x6F91);

  ext_.CardCapabilities.T1.EDC = T1_CRC;
  Command("00 CA 00 00 00");
  ext_.T1.NAD = 0;
  ext_.SmartcardRequest.BufferLength = 0;
  ASSERT_EQ(SmartcardT1Request(&ext_), STATUS_SUCCESS);
  ASSERT_EQ(ext_.SmartcardRequest.BufferLength, 6u);
  USHORT crc = SmclibCrc(requestBlock_.data(), 4);
  EXPECT_EQ(requestBlock_[4], UCHAR(crc >> 8));
  EXPECT_EQ(requestBlock_[5], UCHAR(crc));
  auto answer = Hex("00 E1 01 FC");
  crc = SmclibCrc(answer.data(), 4);
  answer.push_back(UCHAR(crc >> 8));
  answer.push_back(UCHAR(crc));
  EXPECT_EQ(Answer(answer), kMore);
  EXPECT_TRUE(ext_.T1.IfsNegotiated);
  answer[5] ^= 1;
  NextBlock();
  EXPECT_EQ(Answer(answer), kMore);
  ext_.SmartcardRequest.BufferLength = 0;
  ASSERT_EQ(SmartcardT1Request(&ext_), STATUS_SUCCESS);
  EXPECT_EQ(requestBlock_[1], 0x81);  // R-block, EDC error
}

}  // namespace
