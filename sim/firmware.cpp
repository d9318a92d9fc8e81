// The reader firmware: the link block protocol on the reader's side and its command set.
#include <algorithm>
#include <iterator>
#include <span>

#include "reader_impl.h"

namespace sim {
namespace {

constexpr size_t kMaxCommand = 1024;     // a chained command longer than this is refused
constexpr uint64_t kMuteWaitUs = 20000;  // how long the reader waits on a silent card

Bytes Answer(uint8_t ins, uint8_t status, std::span<const uint8_t> data) {
  Bytes a;
  a.reserve(4 + data.size());
  a = {ins, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()), status};
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

// A failed card exchange without a card response carries kFailedExchangeSw as its data.
Bytes CardAnswer(uint8_t ins, uint8_t status, const Bytes &data) {
  const bool failed = status != kRsOk && status != kRsCardEndedEarly;
  if (ins == kInsT0Exchange && failed && data.empty()) return Answer(ins, status, kFailedExchangeSw);
  return Answer(ins, status, data);
}

// PPSS, PPS0, the optional PPS1 to PPS3 announced by PPS0, PCK; all bytes XOR to 0.
bool WellFormedPps(const Bytes &pps) {
  if (pps.size() < 3 || pps[0] != 0xFF) return false;  // PPSS
  size_t expected = 3;
  for (uint8_t bit : {0x10, 0x20, 0x40}) {
    if (pps[1] & bit) ++expected;
  }
  return (pps[1] & 0x80) == 0 && pps.size() == expected && Lrc(pps) == 0;
}

}  // namespace

void Reader::Impl::ResetLink() {
  sendSeq = recvSeq = 0;
  command.clear();
  answer.clear();
  answerSent = 0;
  chaining = false;
  waitingWtx = false;
  workAnswer.clear();
  forcedWtx = 0;
  cardPending = false;
}

void Reader::Impl::PullCardAt(uint64_t us) { cardLeavesUs = us; }

void Reader::Impl::TakeCardOut(uint64_t now) {
  if (cardPending) {
    cardPending = false;
    FinishCommand(CardAnswer(kInsT0Exchange, kRsCardRemoved, {}), now, 0);
  }
  card.reset();
  notResetSinceInsert = false;
  cardLeavesUs = kNever;
}

void Reader::Impl::OnRemoteAnswer(uint64_t session, std::optional<Bytes> response) {
  if (!card || card->RemoteSession() != session) return;  // the card left in between
  const uint64_t now = ExactTime();
  if (cardPending) {
    cardPending = false;
    const Card::Outcome out = card->RemoteAnsweredT0(std::move(response), timing);
    FinishCommand(CardAnswer(kInsT0Exchange, out.status, out.data), now, out.us);
  } else if (card->T1Working()) {
    const CardT1::Reply r = card->RemoteAnsweredT1(std::move(response));
    if (!r.block.empty())
      Emit(r.block, now + timing.commandUs + r.block.size() * uint64_t{timing.cardCharUs} + r.delayUs, false);
  }
}

void Reader::Impl::Emit(std::span<const uint8_t> block, uint64_t readyUs, bool link) {
  // Every reply is worked out on a driver block, so the block's arrival starts its wire time.
  const uint64_t lastByteUs = readyUs + (block.size() - 1) * uint64_t{timing.byteOutUs};
  wire.us += blockInCostUs + (lastByteUs > blockInUs ? lastByteUs - blockInUs : 0);
  ++wire.blocks;
  blockInCostUs = 0;  // a second reply to the same block (never today) adds only its own time
  if (link) {
    lastBlock.assign(block.begin(), block.end());
    lastBlockReadyUs = readyUs;
  }
  if (timing.busyWhileWorking) workUntilUs = readyUs;
  if (TakeFault(FaultKind::kNoReply)) {
    tx.reset();  // worked out, never put on the wire
    return;
  }
  // The buffer of the block before is reused: a reply costs no allocation once warm.
  Outgoing o;
  if (tx) o.bytes.swap(tx->bytes);
  o.bytes.assign(block.begin(), block.end());
  o.readyUs = readyUs;
  if (link && TakeFault(FaultKind::kRError)) {
    o.bytes = {kNadFromReader, RBlockPcb(recvSeq, kPcbROtherError), 0x00};
    o.bytes.push_back(Lrc(o.bytes));
  }
  if (auto f = TakeFault(FaultKind::kGap)) {
    o.gapIndex = f->index;
    o.gapUs = f->us;
  }
  if (auto f = TakeFault(FaultKind::kParity)) o.parityIndex = f->index;
  if (TakeFault(FaultKind::kBadNad)) o.bytes[0] = 0x55;
  if (auto f = TakeFault(FaultKind::kBadLen)) {
    o.bytes[2] = f->value ? *f->value : static_cast<uint8_t>(o.bytes[2] + 1);
  }
  if (TakeFault(FaultKind::kBadLrc)) o.bytes.back() ^= 0xFF;
  tx = std::move(o);
}

void Reader::Impl::EmitLink(uint8_t pcb, std::span<const uint8_t> inf, uint64_t readyUs) {
  linkOut.assign({kNadFromReader, pcb, static_cast<uint8_t>(inf.size())});
  linkOut.insert(linkOut.end(), inf.begin(), inf.end());
  linkOut.push_back(Lrc(linkOut));
  Emit(linkOut, readyUs, true);
}

void Reader::Impl::Repeat(uint64_t now) {
  if (lastBlock.empty()) {
    EmitLink(RBlockPcb(recvSeq, kPcbROtherError), {}, now + timing.commandUs);
    return;
  }
  const Bytes block = lastBlock;
  Emit(block, std::max(lastBlockReadyUs, now + timing.commandUs), true);
}

void Reader::Impl::OnBlock(const Bytes &block, bool damaged, uint64_t now) {
  if (block[0] == kNadCard) {  // routed on the NAD alone: the card judges the rest
    OnCardBlock(block, now);
    return;
  }
  const bool sound = !damaged && block[2] != kLenInvalid && Lrc(block) == 0;
  if (!sound || block[0] != kNadToReader) {
    EmitLink(RBlockPcb(recvSeq, kPcbREdcError), {}, now + timing.commandUs);
    return;
  }
  OnLinkBlock(block, now);
}

void Reader::Impl::OnCardBlock(const Bytes &block, uint64_t now) {
  // Without a powered T=1 card nobody is there to answer.
  if (!card || !card->Powered() || card->Protocol() != 2) return;
  if (TakeFault(FaultKind::kMuteCard)) return;
  if (TakeFault(FaultKind::kPullCard)) {
    PullCardAt(now + block.size() * uint64_t{timing.cardCharUs} / 2);
    return;
  }
  CardT1::Reply r = card->ExchangeT1(block, timing, slowCardUs);
  if (r.block.empty()) return;  // an emulator's card works on it: its block comes later
  const uint64_t line = (block.size() + r.block.size()) * uint64_t{timing.cardCharUs};
  Emit(r.block, now + timing.commandUs + line + r.delayUs, false);
}

void Reader::Impl::OnLinkBlock(const Bytes &block, uint64_t now) {
  const uint8_t pcb = block[1];
  const std::span<const uint8_t> inf(block.begin() + 3, block.end() - 1);
  const uint64_t soon = now + timing.commandUs;
  const uint8_t rError = RBlockPcb(recvSeq, kPcbROtherError);

  if ((pcb & kPcbNotI) == 0) {  // I-block
    const uint8_t ns = (pcb >> kPcbINsShift) & 1;
    if ((pcb & kPcbIMustBeZero) != 0 || ns != recvSeq || command.size() + inf.size() > kMaxCommand) {
      EmitLink(rError, {}, soon);
      return;
    }
    // A new command: an answer still being chained or worked on is abandoned.
    chaining = false;
    waitingWtx = false;
    recvSeq ^= 1;
    command.insert(command.end(), inf.begin(), inf.end());
    if (pcb & kPcbIMore) {
      EmitLink(RBlockPcb(recvSeq, 0), {}, soon);
      return;
    }
    RunCommand(now);
    return;
  }

  if ((pcb & kPcbKindMask) == kPcbR) {  // R-block: asks for the I-block whose N(S) is its N(R)
    const uint8_t nr = (pcb >> kPcbRNrShift) & 1;
    // Its error code tells why, not which: one with error naming the next part comes when the
    // driver's acknowledgement of the part before was lost.
    if (chaining && (pcb & kPcbRMustBeZero & ~kPcbRErrorMask) == 0 && nr == sendSeq) {
      SendAnswerChunk(soon);
      return;
    }
    const bool lastWasI = lastBlock.size() > 1 && (lastBlock[1] & kPcbNotI) == 0;
    if (lastWasI && nr != ((lastBlock[1] >> kPcbINsShift) & 1)) {
      // The driver already has that answer block and asks for one never sent: its own block
      // (a command, a resynchronisation request) was lost, it gives the command up and starts
      // again at N(S) 0 both ways. Repeating the old block would only pass for the answer to
      // the lost request; the reader starts again at 0 now and has nothing to repeat.
      ResetLink();
      EmitLink(RBlockPcb(recvSeq, kPcbROtherError), {}, soon);
      return;
    }
    Repeat(now);
    return;
  }

  switch (pcb) {  // S-blocks
    case kSResynch:
      ResetLink();
      EmitLink(kSResynch | kPcbSResponse, {}, soon);
      return;
    case kSIfs:
      if (inf.size() == 1 && inf[0] != 0 && inf[0] != 0xFF) {
        EmitLink(kSIfs | kPcbSResponse, inf, soon);
        return;
      }
      break;
    case kSAbort:
      ResetLink();
      EmitLink(kSAbort | kPcbSResponse, {}, soon);
      return;
    case kSWtx | kPcbSResponse:
      if (waitingWtx) {
        waitingWtx = false;
        ScheduleWork(now);
        return;
      }
      break;
    default: break;
  }
  EmitLink(rError, {}, soon);
}

void Reader::Impl::RunCommand(uint64_t now) {
  running.swap(command);
  command.clear();
  cardPending = false;
  uint64_t durationUs = 0;
  Bytes a = Execute(running, now, &durationUs);
  if (cardPending) {
    workUntilUs = kNever;  // busy until the emulator's answer (OnRemoteAnswer) finishes it
    return;
  }
  FinishCommand(std::move(a), now, durationUs);
}

void Reader::Impl::FinishCommand(Bytes a, uint64_t now, uint64_t durationUs) {
  if (auto f = TakeFault(FaultKind::kStatus)) a = Answer(a[0], f->value.value_or(kRsNotPossible), f->bytes);
  if (auto f = TakeFault(FaultKind::kAnswer)) a = f->bytes;
  workAnswer = std::move(a);
  workDoneUs = now + timing.commandUs + durationUs;
  forcedWtx = 0;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->kind == FaultKind::kWtx) {
      forcedWtx = it->count;
      faults.erase(it);
      break;
    }
  }
  ScheduleWork(now);
}

void Reader::Impl::ScheduleWork(uint64_t now) {
  if (forcedWtx > 0) {
    --forcedWtx;
    waitingWtx = true;
    const uint8_t once[] = {0x01};
    EmitLink(kSWtx, once, now + timing.commandUs);
    return;
  }
  const uint64_t remaining = workDoneUs > now ? workDoneUs - now : 0;
  if (remaining > timing.wtxThresholdUs) {
    waitingWtx = true;
    const uint64_t factor = std::min<uint64_t>(255, (remaining + timing.wtxThresholdUs - 1) / timing.wtxThresholdUs);
    const uint8_t wtx[] = {static_cast<uint8_t>(factor)};
    EmitLink(kSWtx, wtx, now + timing.wtxThresholdUs);
    return;
  }
  answer.assign(workAnswer.begin(), workAnswer.end());
  answerSent = 0;
  SendAnswerChunk(std::max(workDoneUs, now + timing.commandUs));
}

void Reader::Impl::SendAnswerChunk(uint64_t readyUs) {
  const size_t left = answer.size() - answerSent;
  const size_t n = std::min<size_t>(left, timing.maxInf);
  const bool more = left > n;
  const std::span<const uint8_t> inf(answer.data() + answerSent, n);
  answerSent += n;
  const uint8_t pcb = IBlockPcb(sendSeq, more);
  sendSeq ^= 1;
  chaining = more;
  EmitLink(pcb, inf, readyUs);
}

Bytes Reader::Impl::Execute(const Bytes &cmd, uint64_t now, uint64_t *durationUs) {
  *durationUs = 0;
  if (cmd.size() < 2 || cmd[0] != kCommandClass) return Answer(0x00, kRsBadCommand, {});
  const uint8_t ins = cmd[1];
  switch (ins) {
    case kInsReadVersion: {
      if (cmd.size() != 2) break;
      const char kText[] = "RW-300 FW  0.000    ";
      Bytes data(kText, kText + 20);
      data[11] = static_cast<uint8_t>('0' + version[0]);
      data[13] = static_cast<uint8_t>('0' + version[1]);
      data[14] = static_cast<uint8_t>('0' + version[2]);
      data[15] = static_cast<uint8_t>('0' + version[3]);
      return Answer(ins, kRsOk, data);
    }
    case kInsSlotInfo: {
      if (cmd.size() != 2) break;
      uint8_t flags = 0;
      if (card) flags |= kSlotPresent;
      if (card && card->Powered()) flags |= kSlotPowered;
      if (card && notResetSinceInsert) flags |= kSlotNotResetSinceInsert;
      const uint8_t protocol = card ? static_cast<uint8_t>(card->Protocol()) : 0;
      const uint8_t atrLength = card ? static_cast<uint8_t>(std::min<size_t>(card->Profile().atr.size(), 255)) : 0;
      const uint8_t state[] = {flags, protocol, atrLength};
      return Answer(ins, kRsOk, state);
    }
    case kInsPowerDown:
      if (cmd.size() != 2) break;
      if (!card) return Answer(ins, kRsNoCard, {});
      card->PowerDown();
      return Answer(ins, kRsOk, {});
    case kInsReset:
      if (cmd.size() != 4 || cmd[2] > kResetWarm) break;
      return CardCommand(ins, cmd, now, durationUs);
    case kInsPps:
      if (!WellFormedPps(Bytes(cmd.begin() + 2, cmd.end()))) break;
      return CardCommand(ins, cmd, now, durationUs);
    case kInsT0Exchange: return CardCommand(ins, cmd, now, durationUs);
    default: break;
  }
  return Answer(ins, kRsBadCommand, {});
}

Bytes Reader::Impl::CardCommand(uint8_t ins, const Bytes &cmd, uint64_t now, uint64_t *durationUs) {
  if (!card) return CardAnswer(ins, kRsNoCard, {});
  if (card->Profile().contactsReachable && TakeFault(FaultKind::kMuteCard)) {
    *durationUs = kMuteWaitUs;
    if (ins == kInsReset) {
      notResetSinceInsert = false;
      card->PowerDown();
    }
    return CardAnswer(ins, kRsCardMute, {});
  }
  const bool pull = TakeFault(FaultKind::kPullCard).has_value();
  const Bytes body(cmd.begin() + 2, cmd.end());
  Card::Outcome out;
  if (ins == kInsReset) {
    notResetSinceInsert = false;
    out = card->Reset(cmd[2] == kResetWarm, timing);
  } else if (!card->Powered()) {
    out.status = kRsNotPossible;
  } else if (ins == kInsPps) {
    out = card->Pps(body, timing);
  } else if (card->Protocol() != 1 || body.size() < 5 || (body.size() > 5 && body.size() != 5u + body[4])) {
    out.status = kRsNotPossible;
  } else {
    out = card->ExchangeT0(body, timing, slowCardUs);
  }
  *durationUs = out.us;
  if (out.pending && !pull) {
    cardPending = true;
    return {};
  }
  if (pull) {
    PullCardAt(now + timing.commandUs + out.us / 2);
    return CardAnswer(ins, kRsCardRemoved, {});
  }
  return CardAnswer(ins, out.status, out.data);
}

}  // namespace sim
