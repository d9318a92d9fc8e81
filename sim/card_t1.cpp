// Card-side T=1. The terminal's block arrives whole; the card answers with exactly one block.
#include "card_t1.h"

#include <algorithm>

namespace sim {
namespace {

constexpr size_t kMaxCommand = 261;  // a short APDU: header, Lc, 255 data, Le

}  // namespace

void CardT1::Reset(uint8_t ifsc, uint64_t bwtUs) {
  mode_ = Mode::kIdle;
  ns_ = nr_ = 0;
  ifsc_ = (ifsc == 0 || ifsc == 0xFF) ? 32 : ifsc;
  ifsd_ = 32;
  bwtUs_ = bwtUs;
  command_.clear();
  response_.clear();
  sent_ = 0;
  lastBlock_.clear();
  lastWasIBlock_ = false;
  workLeftUs_ = 0;
}

CardT1::Reply CardT1::Send(uint8_t pcb, std::span<const uint8_t> inf, uint64_t delayUs, bool remember) {
  // Assigned, not built anew: the buffers keep their room from one block to the next.
  out_.assign({kNadCard, pcb, static_cast<uint8_t>(inf.size())});
  out_.insert(out_.end(), inf.begin(), inf.end());
  out_.push_back(Lrc(out_));
  if (remember) {
    lastBlock_.assign(out_.begin(), out_.end());
    lastWasIBlock_ = (pcb & 0x80) == 0;
    if (lastWasIBlock_) lastIBlockNs_ = (pcb >> 6) & 1;
  }
  return Reply{out_, delayUs};
}

CardT1::Reply CardT1::SendRError(uint8_t code) {
  // An R-block is never repeated in place of the block it complains about.
  return Send(static_cast<uint8_t>(0x80 | nr_ << 4 | code), {}, turnaroundUs_, lastBlock_.empty());
}

CardT1::Reply CardT1::SendChunk(uint64_t delayUs) {
  const size_t left = response_.size() - sent_;
  const size_t n = std::min<size_t>(left, ifsd_);
  const bool more = left > n;
  const std::span<const uint8_t> inf = std::span<const uint8_t>(response_).subspan(sent_, n);
  sent_ += n;
  const uint8_t pcb = static_cast<uint8_t>(ns_ << 6 | (more ? 0x20 : 0));
  ns_ ^= 1;
  mode_ = more ? Mode::kSending : Mode::kIdle;
  return Send(pcb, inf, delayUs);
}

CardT1::Reply CardT1::Resend() {
  if (lastBlock_.empty()) return SendRError(0x02);
  return Reply{lastBlock_, turnaroundUs_};
}

CardT1::Reply CardT1::Answered(std::optional<Bytes> response) {
  if (mode_ != Mode::kWorking) return Reply{};
  mode_ = Mode::kIdle;
  if (!response) return Reply{};
  response_ = std::move(*response);
  sent_ = 0;
  return SendChunk(turnaroundUs_);
}

CardT1::Reply CardT1::OnBlock(const Bytes &block, const Runner &run) {
  if (mode_ == Mode::kWorking) return Reply{};  // busy with a command: it hears nothing
  // Damaged block: tell the terminal, keep every state.
  if (block.size() < 4 || block[2] == 0xFF || block.size() != size_t{block[2]} + 4 || Lrc(block) != 0 ||
      block[0] != kNadCard) {
    return SendRError(0x01);
  }
  const uint8_t pcb = block[1];
  const std::span<const uint8_t> inf(block.data() + 3, block.size() - 4);

  if ((pcb & 0x80) == 0) {  // I-block
    const uint8_t ns = (pcb >> 6) & 1;
    const bool more = pcb & 0x20;
    if ((pcb & 0x1F) != 0 || mode_ == Mode::kSending || mode_ == Mode::kWaitingWtx || ns != nr_ || inf.size() > ifsc_ ||
        command_.size() + inf.size() > kMaxCommand) {
      return SendRError(0x02);
    }
    nr_ ^= 1;
    command_.insert(command_.end(), inf.begin(), inf.end());
    if (more) {
      mode_ = Mode::kReceiving;
      return Send(static_cast<uint8_t>(0x80 | nr_ << 4), {}, turnaroundUs_);
    }
    uint64_t workUs = 0;
    const bool answered = run(command_, &response_, &workUs);
    command_.clear();
    if (!answered) {
      mode_ = Mode::kWorking;
      return Reply{};
    }
    sent_ = 0;
    if (workUs > bwtUs_) {
      // Ask for more time well before the block waiting time runs out.
      const uint64_t askAt = bwtUs_ / 2;
      workLeftUs_ = workUs - askAt;
      mode_ = Mode::kWaitingWtx;
      const uint8_t factor[] = {static_cast<uint8_t>(std::min<uint64_t>(255, (workLeftUs_ + bwtUs_ - 1) / bwtUs_))};
      return Send(0xC3, factor, askAt);
    }
    return SendChunk(turnaroundUs_ + workUs);
  }

  if ((pcb & 0xC0) == 0x80) {  // R-block
    const uint8_t nr = (pcb >> 4) & 1;
    const bool error = (pcb & 0x0F) != 0;
    if ((pcb & 0x20) != 0) return SendRError(0x02);
    if (mode_ == Mode::kSending && !error && nr == ns_) return SendChunk(turnaroundUs_);
    if (mode_ == Mode::kIdle && lastWasIBlock_ && !error && nr != lastIBlockNs_) {
      return SendRError(0x02);  // acknowledges a block that was not chained: nothing to give
    }
    return Resend();
  }

  // S-blocks
  switch (pcb) {
    case 0xC0:  // RESYNCH request
      mode_ = Mode::kIdle;
      ns_ = nr_ = 0;
      ifsd_ = 32;
      command_.clear();
      response_.clear();
      sent_ = 0;
      return Send(0xE0, {}, turnaroundUs_);
    case 0xC1:  // IFS request
      if (inf.size() != 1 || inf[0] == 0 || inf[0] == 0xFF) return SendRError(0x02);
      ifsd_ = inf[0];
      return Send(0xE1, inf, turnaroundUs_);
    case 0xC2:  // ABORT request
      mode_ = Mode::kIdle;
      command_.clear();
      response_.clear();
      sent_ = 0;
      return Send(0xE2, {}, turnaroundUs_);
    case 0xE3: {  // WTX response
      if (mode_ != Mode::kWaitingWtx || inf.size() != 1) return SendRError(0x02);
      const uint64_t granted = bwtUs_ * std::max<uint8_t>(1, inf[0]);
      if (workLeftUs_ > granted) {
        const uint64_t askAt = bwtUs_ / 2;
        workLeftUs_ -= askAt;
        const uint8_t factor[] = {static_cast<uint8_t>(std::min<uint64_t>(255, (workLeftUs_ + bwtUs_ - 1) / bwtUs_))};
        return Send(0xC3, factor, askAt);
      }
      return SendChunk(turnaroundUs_ + workLeftUs_);
    }
    default: return SendRError(0x02);
  }
}

}  // namespace sim
