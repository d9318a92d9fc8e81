// The T=1 engine against the virtual reader's card-side T=1 engine, block for block, with
// chaining both ways, waiting time extensions and damaged blocks on the line.
#include <gtest/gtest.h>

#include <functional>

#include "card_t1.h"
#include "smclib_private.h"

namespace {

// The command and answer of the test application: 80 EC 00 00 Le answers Le pattern bytes; any
// other command is echoed; 90 00 follows.
sim::Bytes RunApplication(const sim::Bytes &apdu, uint64_t *workUs, uint64_t work) {
  *workUs = work;
  sim::Bytes out;
  if (apdu.size() == 5 && apdu[0] == 0x80 && apdu[1] == 0xEC) {
    size_t n = apdu[4] ? apdu[4] : 256;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(i));
  } else {
    out = apdu;
  }
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

class T1WithCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_.SmartcardRequest.Buffer = requestBlock_.data();
    ext_.SmartcardRequest.BufferSize = 288;
    ext_.SmartcardReply.Buffer = replyBlock_.data();
    ext_.SmartcardReply.BufferSize = 288;
    ext_.CardCapabilities.T1.EDC = T1_LRC;
    ext_.T1.IFSC = 32;
    ext_.T1.IFSD = 252;
    card_.Reset(32, 1600000);
  }

  // Runs one command through both engines. `damage` may spoil a block on the line: it gets the
  // block's number in the exchange and whether it travels to the card.
  NTSTATUS Transmit(const sim::Bytes &apdu, sim::Bytes *response, uint64_t work = 2000,
                    std::function<void(int, bool, sim::Bytes &)> damage = nullptr) {
    request_ = {2, 0, 0, 0, 8, 0, 0, 0};
    request_.insert(request_.end(), apdu.begin(), apdu.end());
    reply_.assign(8 + 300, 0);
    ext_.IoRequest.RequestBuffer = request_.data();
    ext_.IoRequest.RequestBufferLength = ULONG(request_.size());
    ext_.IoRequest.ReplyBuffer = reply_.data();
    ext_.IoRequest.ReplyBufferLength = ULONG(reply_.size());
    ext_.IoRequest.Information = &information_;
    ext_.T1.State = 0;
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    for (int n = 0; status == STATUS_MORE_PROCESSING_REQUIRED && n < 200; ++n) {
      ext_.T1.NAD = 0;
      ext_.SmartcardRequest.BufferLength = 0;
      status = SmartcardT1Request(&ext_);
      if (!NT_SUCCESS(status)) return status;
      sim::Bytes out(requestBlock_.begin(), requestBlock_.begin() + ext_.SmartcardRequest.BufferLength);
      if (damage) damage(n, true, out);
      const std::span<const uint8_t> answer = card_
                                                  .OnBlock(out,
                                                           [&](const sim::Bytes &a, sim::Bytes *response, uint64_t *w) {
                                                             *response = RunApplication(a, w, work);
                                                             return true;
                                                           })
                                                  .block;
      sim::Bytes in(answer.begin(), answer.end());
      if (damage) damage(n, false, in);
      if (!in.empty()) memcpy(replyBlock_.data(), in.data(), std::min<size_t>(in.size(), 288));
      ext_.SmartcardReply.BufferLength = ULONG(std::min<size_t>(in.size(), 288));
      status = SmartcardT1Reply(&ext_);
      maxWtx_ = std::max<int>(maxWtx_, ext_.T1.Wtx);
      ++blocks_;
    }
    if (status == STATUS_SUCCESS) response->assign(reply_.begin() + 8, reply_.begin() + information_);
    return status;
  }

  SMARTCARD_EXTENSION ext_{};
  sim::CardT1 card_;
  std::vector<UCHAR> requestBlock_ = std::vector<UCHAR>(288);
  std::vector<UCHAR> replyBlock_ = std::vector<UCHAR>(288);
  std::vector<UCHAR> request_, reply_;
  ULONG_PTR information_ = 0;
  int blocks_ = 0;
  int maxWtx_ = 0;
};

sim::Bytes Echoed(sim::Bytes apdu) {
  apdu.push_back(0x90);
  apdu.push_back(0x00);
  return apdu;
}

TEST_F(T1WithCard, SeveralCommandsInARow) {
  for (int i = 0; i < 5; ++i) {
    sim::Bytes apdu = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, uint8_t(i)};
    sim::Bytes response;
    ASSERT_EQ(Transmit(apdu, &response), STATUS_SUCCESS) << i;
    EXPECT_EQ(response, Echoed(apdu));
  }
  EXPECT_EQ(card_.Ifsd(), 252);
}

TEST_F(T1WithCard, LongCommandAndLongAnswerAreChained) {
  sim::Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 0xFF};
  for (int i = 0; i < 255; ++i) apdu.push_back(uint8_t(255 - i));
  sim::Bytes response;
  ASSERT_EQ(Transmit(apdu, &response), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed(apdu));
  EXPECT_GE(blocks_, 10);  // S(IFS), nine pieces of at most 32 bytes, then the answer's pieces

  sim::Bytes expect;
  for (int i = 0; i < 256; ++i) expect.push_back(uint8_t(i));
  ASSERT_EQ(Transmit({0x80, 0xEC, 0x00, 0x00, 0x00}, &response), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed(expect));
}

TEST_F(T1WithCard, SlowCommandAsksForMoreTime) {
  sim::Bytes response;
  ASSERT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &response, 5 * 1600000), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed({0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_GE(maxWtx_, 2);
  EXPECT_EQ(ext_.T1.Wtx, 0);
}

TEST_F(T1WithCard, DamagedBlocksEitherWayAreRepeated) {
  sim::Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 0x40};
  for (int i = 0; i < 0x40; ++i) apdu.push_back(uint8_t(i));
  // Spoil the third block to the card and the fourth answer from it.
  auto damage = [](int n, bool toCard, sim::Bytes &block) {
    if ((toCard && n == 2) || (!toCard && n == 3)) block[block.size() / 2] ^= 0x10;
  };
  sim::Bytes response;
  ASSERT_EQ(Transmit(apdu, &response, 2000, damage), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed(apdu));
  // A lost answer: the card's block never arrives.
  auto lose = [](int n, bool toCard, sim::Bytes &block) {
    if (!toCard && n == 1) block.clear();
  };
  ASSERT_EQ(Transmit(apdu, &response, 2000, lose), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed(apdu));
}

// Answers lost four times in a row halfway through a chained answer: the library resynchronises,
// both sides go back to the sizes of the answer to reset, the library offers its IFSD again and
// the answer comes whole, in blocks of that IFSD.
TEST_F(T1WithCard, ResynchronisationInALongAnswerLeavesBothSidesInStep) {
  sim::Bytes expect;
  for (int i = 0; i < 256; ++i) expect.push_back(uint8_t(i));
  std::vector<size_t> answerSizes;
  auto lose = [&](int n, bool toCard, sim::Bytes &block) {
    if (toCard) return;
    if (n >= 2 && n <= 5)
      block.clear();
    else if (block.size() > 4 && (block[1] & 0x80) == 0)
      answerSizes.push_back(block[2]);
  };
  sim::Bytes response;
  ASSERT_EQ(Transmit({0x80, 0xEC, 0x00, 0x00, 0x00}, &response, 2000, lose), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed(expect));
  EXPECT_EQ(card_.Ifsd(), 252);
  EXPECT_EQ(ext_.T1.IFSC, 32);
  // The first attempt's first block, then the whole answer again after the resynchronisation.
  EXPECT_EQ(answerSizes, (std::vector<size_t>{252, 252, 6}));
  ASSERT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x02}, &response), STATUS_SUCCESS);
  EXPECT_EQ(response, Echoed({0x00, 0xB0, 0x00, 0x00, 0x02}));
}

}  // namespace
