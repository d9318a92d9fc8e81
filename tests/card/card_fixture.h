// The card operations called the way the library calls them, on one reader's records wired to
// the virtual reader, under the virtual clock. Verifier findings end the test (the default).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../bounded_wait.h"
#include "card_ops.h"
#include "card_rig.h"
#include "clock.h"
#include "kernel_control.h"
#include "sim.h"

namespace cardtest {

using sim::Bytes;
using sim::Fault;
using sim::FaultKind;

class CardTest : public ::testing::Test {
 public:
  void SetUp() override {
    kernel::UseVirtualClock();
    kernel::ClockSetPortCostUs(1);
    reader_ = std::make_unique<sim::Reader>();
    ASSERT_TRUE(reader_->Registered());
    rx_ = std::make_unique<READER_EXTENSION>();
    x_ = std::make_unique<SMARTCARD_EXTENSION>();
    ASSERT_EQ(card_rig::InitSmartcard(x_.get(), rx_.get(), reader_->PortBase()), STATUS_SUCCESS);
    x_->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    ASSERT_EQ(SlotReaderCommand(SLOT_CMD_RESET_LINK, x_.get()), STATUS_SUCCESS);
  }
  void TearDown() override {
    SmartcardExit(x_.get());
    reader_.reset();
  }

  PSMARTCARD_EXTENSION x() { return x_.get(); }
  READER_EXTENSION &rx() { return *rx_; }
  sim::Reader &reader() { return *reader_; }

  // Sets up the request the way the library hands it over.
  void Request(ULONG major, ULONG minor, const Bytes &in, ULONG replyLength) {
    request_ = in;
    reply_.assign(replyLength, 0xEE);
    information_ = 0xFFFF;
    x_->MajorIoControlCode = major;
    x_->MinorIoControlCode = minor;
    x_->IoRequest.RequestBuffer = request_.empty() ? nullptr : request_.data();
    x_->IoRequest.RequestBufferLength = static_cast<ULONG>(request_.size());
    x_->IoRequest.ReplyBuffer = reply_.empty() ? nullptr : reply_.data();
    x_->IoRequest.ReplyBufferLength = replyLength;
    x_->IoRequest.Information = &information_;
    x_->SmartcardRequest.BufferLength = 0;
    x_->SmartcardReply.BufferLength = 0;
    x_->T1.State = 0;
  }

  NTSTATUS Power(ULONG minor, ULONG replyLength = 64) {
    Request(IOCTL_SMARTCARD_POWER, minor, {}, replyLength);
    return SlotCardPower(x_.get());
  }
  NTSTATUS SetProtocol(ULONG allowed, ULONG replyLength = 4) {
    Request(IOCTL_SMARTCARD_SET_PROTOCOL, allowed, {}, replyLength);
    return SlotSetProtocol(x_.get());
  }
  // An APDU behind an 8-byte header for the selected protocol.
  NTSTATUS Transmit(const Bytes &apdu, ULONG replyLength = 280) {
    Bytes in = Header(x_->CardCapabilities.Protocol.Selected, 8);
    in.insert(in.end(), apdu.begin(), apdu.end());
    Request(IOCTL_SMARTCARD_TRANSMIT, 0, in, replyLength);
    return SlotTransmit(x_.get());
  }
  static Bytes Header(ULONG protocol, ULONG length) {
    return {UCHAR(protocol), UCHAR(protocol >> 8), UCHAR(protocol >> 16), UCHAR(protocol >> 24),
            UCHAR(length),   UCHAR(length >> 8),   UCHAR(length >> 16),   UCHAR(length >> 24)};
  }

  // The caller's reply bytes as counted, or the whole buffer when nothing was counted.
  Bytes Reply() const {
    size_t n = information_ <= reply_.size() ? information_ : reply_.size();
    return Bytes(reply_.begin(), reply_.begin() + n);
  }
  const Bytes &ReplyBuffer() const { return reply_; }
  ULONG_PTR Information() const { return information_; }

  // Inserts a card, and powers it up with a cold reset; then selects `protocols` if given.
  void PowerUp(sim::CardKind kind, ULONG protocols = 0) {
    reader().InsertCard(kind);
    x_->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    ASSERT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    if (protocols != 0) {
      ASSERT_EQ(SetProtocol(protocols), STATUS_SUCCESS);
    }
  }

  // The blocks on the wire in one direction since the last ClearTrace, cut by their LEN bytes.
  std::vector<Bytes> Blocks(sim::Direction direction) {
    std::vector<Bytes> blocks;
    Bytes current;
    for (const sim::TraceEntry &e : reader().Trace()) {
      if (e.direction != direction) continue;
      current.push_back(e.value);
      if (current.size() >= 3 && current.size() == size_t{current[2]} + 4) {
        blocks.push_back(current);
        current.clear();
      }
    }
    return blocks;
  }
  // The reader commands (INF of the driver's I-blocks to the reader, chained ones joined).
  std::vector<Bytes> Commands() {
    std::vector<Bytes> commands;
    Bytes current;
    for (const Bytes &b : Blocks(sim::Direction::kToReader)) {
      if (b[0] != 0x12 || (b[1] & 0x80) != 0) continue;
      current.insert(current.end(), b.begin() + 3, b.end() - 1);
      if ((b[1] & 0x20) == 0) {
        commands.push_back(current);
        current.clear();
      }
    }
    return commands;
  }

  // A reader answer with a status byte and data, as the firmware lays it out.
  static Bytes Answer(UCHAR command, UCHAR status, const Bytes &data) {
    Bytes a = {command, UCHAR(data.size() >> 8), UCHAR(data.size()), status};
    a.insert(a.end(), data.begin(), data.end());
    return a;
  }

 private:
  std::unique_ptr<sim::Reader> reader_;
  std::unique_ptr<READER_EXTENSION> rx_;
  std::unique_ptr<SMARTCARD_EXTENSION> x_;
  Bytes request_;
  Bytes reply_;
  ULONG_PTR information_ = 0;
};

inline Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace cardtest
