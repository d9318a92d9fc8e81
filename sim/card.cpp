// Card power, PPS and the two transports in front of the card application.
#include "card.h"

#include <algorithm>

#include "vpcd_frame.h"

namespace sim {
namespace {

constexpr uint64_t kMuteWaitUs = 20000;  // how long the reader waits for a first ATR byte
// A T=0 card's work waiting time at the default WI of 10 and the declared rate (960 x 10 etu
// of 104.17 us): how long an emulator may take over a command before it counts as mute.
constexpr uint64_t kT0WaitingUs = 1000000;

Bytes WithSw(const Bytes &data, uint16_t sw) {
  Bytes out;
  out.reserve(data.size() + 2);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw));
  return out;
}

bool Successful(uint16_t sw) { return (sw >> 8) == 0x90 || (sw >> 8) == 0x61 || (sw >> 8) == 0x62; }

}  // namespace

Card::Card(CardProfile profile) : profile_(std::move(profile)), atr_(ParseAtr(profile_.atr)) {}

Card::Card(CardProfile profile, std::unique_ptr<CacCard> cac) : Card(std::move(profile)) { cac_ = std::move(cac); }

Card::Card(CardProfile profile, std::unique_ptr<ReplayApp> replay) : Card(std::move(profile)) {
  replay_ = std::move(replay);
}

Card::Card(CardProfile profile, RemoteEndpoint *remote, uint64_t session) : Card(std::move(profile)) {
  remote_ = remote;
  session_ = session;
}

Card::~Card() {
  Note(SessionEventKind::kCardLeft);
  if (remote_) remote_->Drop(session_);
}

void Card::Record(std::shared_ptr<SessionRecorder> recorder) {
  recorder_ = std::move(recorder);
  Note(SessionEventKind::kCard, profile_.atr);
}

void Card::Leave() {
  Note(SessionEventKind::kCardLeft);
  recorder_.reset();
}

void Card::Note(SessionEventKind kind, const Bytes &atr) {
  if (!recorder_) return;
  SessionEvent e;
  e.kind = kind;
  e.atr = atr;
  recorder_->Note(e);
  if (recorder_->Stopped()) recorder_.reset();
}

void Card::NoteExchange(const Bytes &command, const Bytes &response, uint64_t us) {
  if (!recorder_ || response.size() < 2) return;
  SessionEvent e;
  e.command = command;
  e.response = response;
  e.us = us;
  recorder_->Note(e);
  if (recorder_->Stopped()) recorder_.reset();
}

Card::Outcome Card::Reset(bool warm, const Timing &timing) {
  Outcome out;
  if (!profile_.contactsReachable) {
    out.status = kRsNoContact;
    out.us = timing.resetUs;
    return out;
  }
  const bool wasPowered = powered_;
  powered_ = false;
  if (profile_.atr.empty()) {
    out.status = kRsCardMute;
    out.us = timing.resetUs + kMuteWaitUs;
    return out;
  }
  powered_ = true;
  app_.Reset();
  pendingResponse_.clear();
  shortHeader_.clear();
  if (cac_) cac_->PowerOn();
  if (remote_) remote_->Control(session_, wasPowered ? kVpcdReset : kVpcdPowerOn);
  // The protocol after an ATR is the first one it offers, if the card really speaks it.
  const bool t1First = atr_.firstProtocol == 1 && profile_.acceptsT1;
  protocol_ = (t1First || !profile_.acceptsT0) ? 2 : 1;
  t1_.Reset(atr_.ifsc, BlockWaitingUs(atr_.bwi));
  out.us = timing.resetUs + profile_.atr.size() * uint64_t{timing.cardCharUs};
  Note(warm && wasPowered ? SessionEventKind::kReset : SessionEventKind::kPowerOn, profile_.atr);
  if (warm && wasPowered && timing.warmResetWithoutAtr) {
    out.status = kRsWarmNoAtr;
    return out;
  }
  out.data = profile_.atr;
  return out;
}

void Card::PowerDown() {
  if (powered_) Note(SessionEventKind::kPowerDown);
  powered_ = false;
  protocol_ = 0;
  pendingResponse_.clear();
  shortHeader_.clear();
  if (cac_) cac_->PowerOff();
  if (remote_) remote_->Control(session_, kVpcdPowerOff);
}

Card::Outcome Card::Pps(const Bytes &pps, const Timing &timing) {
  Outcome out;
  const uint8_t pps0 = pps[1];
  const int t = pps0 & 0x0F;
  const bool hasPps1 = pps0 & 0x10;
  const uint8_t pps1 = hasPps1 ? pps[2] : 0x11;
  const bool rateOk = pps1 == 0x11;  // the models run at the default rates only
  const bool protocolOk = (t == 0 && profile_.acceptsT0) || (t == 1 && profile_.acceptsT1);
  out.us = 2 * pps.size() * uint64_t{timing.cardCharUs};
  if (!rateOk || !protocolOk) {
    out.status = kRsPpsRefused;  // the card does not echo the request
    return out;
  }
  protocol_ = t == 1 ? 2 : 1;
  t1_.Reset(atr_.ifsc, BlockWaitingUs(atr_.bwi));
  return out;
}

Card::Outcome Card::ExchangeT0(const Bytes &tpdu, const Timing &timing, uint64_t extraUs) {
  uint64_t work = timing.cardWorkUs.value_or(profile_.workUs) + extraUs;
  Outcome out = cac_ || remote_ ? ExchangeT0Cac(tpdu, timing, work)
                : replay_       ? ExchangeT0Replay(tpdu, timing, extraUs, &work)
                                : ExchangeT0App(tpdu, timing, work);
  if (out.status == kRsOk || out.status == kRsCardEndedEarly) NoteExchange(tpdu, out.data, work);
  return out;
}

// A replayed card answers the TPDU as recorded; a status word alone to a command that asked for
// data ended it before the transfer.
Card::Outcome Card::ExchangeT0Replay(const Bytes &tpdu, const Timing &timing, uint64_t extraUs, uint64_t *work) {
  Outcome out;
  uint64_t recordedUs = 0;
  out.data = replay_->Transmit(tpdu, &recordedUs);
  *work = timing.cardWorkUs.value_or(recordedUs) + extraUs;
  const bool dataToSend = tpdu.size() == 5 && tpdu[4] != 0;
  out.status = out.data.size() == 2 && dataToSend ? kRsCardEndedEarly : kRsOk;
  out.us = (tpdu.size() + 1 + out.data.size()) * uint64_t{timing.cardCharUs} + *work;
  return out;
}

Card::Outcome Card::ExchangeT0App(const Bytes &tpdu, const Timing &timing, uint64_t work) {
  Outcome out;
  const uint8_t cla = tpdu[0], ins = tpdu[1], p1 = tpdu[2], p2 = tpdu[3], p3 = tpdu[4];
  auto finish = [&](uint8_t status, Bytes response) {
    out.status = status;
    out.us = (tpdu.size() + 1 + response.size()) * uint64_t{timing.cardCharUs} + work;
    out.data = std::move(response);
    return out;
  };
  const bool getResponse = cla == 0x00 && ins == 0xC0;
  Bytes pending;
  pending.swap(pendingResponse_);

  if (tpdu.size() == 5 && getResponse) {
    const size_t le = p3 == 0 ? 256 : p3;
    if (uint16_t sw = app_.CheckHeader(cla, ins, p1, p2)) return finish(kRsCardEndedEarly, WithSw({}, sw));
    if (pending.empty()) return finish(kRsCardEndedEarly, WithSw({}, kSwConditions));
    if (le > pending.size()) {
      const uint16_t sw = static_cast<uint16_t>(0x6C00 | (pending.size() & 0xFF));
      pendingResponse_ = pending;
      return finish(kRsCardEndedEarly, WithSw({}, sw));
    }
    Bytes data(pending.begin(), pending.begin() + le);
    uint16_t sw = kSwOk;
    if (pending.size() > le) {
      pendingResponse_.assign(pending.begin() + le, pending.end());
      sw = static_cast<uint16_t>(0x6100 | (pendingResponse_.size() & 0xFF));
    }
    return finish(kRsOk, WithSw(data, sw));
  }

  if (uint16_t sw = app_.CheckHeader(cla, ins, p1, p2)) {
    // Refused on the header: the card answers SW1 SW2 instead of a procedure byte.
    return finish(p3 != 0 || tpdu.size() > 5 ? kRsCardEndedEarly : kRsOk, WithSw({}, sw));
  }

  Apdu apdu{cla, ins, p1, p2, {}, std::nullopt};
  if (tpdu.size() == 5) {
    if (CardApp::ReturnsData(cla, ins)) {  // case 2: P3 is Le
      apdu.le = p3 == 0 ? 256 : p3;
      const ApduResult &r = app_.Process(apdu, false);
      if (r.data.empty()) return finish(p3 != 0 ? kRsCardEndedEarly : kRsOk, WithSw({}, r.sw));
      if (r.data.size() < *apdu.le) {
        // T=0 cannot send fewer bytes than asked: the card names the right length instead.
        return finish(kRsCardEndedEarly, WithSw({}, static_cast<uint16_t>(0x6C00 | (r.data.size() & 0xFF))));
      }
      return finish(kRsOk, WithSw(r.data, r.sw));
    }
    if (p3 != 0) {
      // The card asks for P3 data bytes the command does not carry; the reader gives up.
      return finish(kRsCardFault, {});
    }
    const ApduResult &r = app_.Process(apdu, false);  // case 1
    return finish(kRsOk, WithSw({}, r.sw));
  }

  // case 3 (case 4 arrives as case 3: its data are fetched with GET RESPONSE)
  apdu.data.assign(tpdu.begin() + 5, tpdu.end());
  const ApduResult &r = app_.Process(apdu, true);
  if (!r.data.empty() && Successful(r.sw)) {
    pendingResponse_ = r.data;
    return finish(kRsOk, WithSw({}, static_cast<uint16_t>(0x6100 | (r.data.size() & 0xFF))));
  }
  return finish(kRsOk, WithSw({}, r.sw));
}

// The CAC card's application is a T=0 card's already: it answers 61xx when it holds more
// data than the command's Le and serves GET RESPONSE itself. So the command goes to it as the
// terminal sent it, and the transport adds only what T=0 itself needs: the exact P3 bytes of a
// case 2 command (6Cxx with the length the application has, answered from what it gave) and
// GET RESPONSE for data the application gave to a command without Le.
Card::Outcome Card::ExchangeT0Cac(const Bytes &tpdu, const Timing &timing, uint64_t work) {
  const Bytes header(tpdu.begin(), tpdu.begin() + 4);
  Bytes shortHeader, shortResponse, pending;
  shortHeader.swap(shortHeader_);
  shortResponse.swap(shortResponse_);
  pending.swap(pendingResponse_);

  if (tpdu.size() == 5) {
    const size_t le = tpdu[4] == 0 ? 256 : tpdu[4];
    Bytes response;
    if (!shortHeader.empty() && header == shortHeader && le == shortResponse.size() - 2) {
      return FinishT0App(tpdu, std::move(shortResponse), timing, work);  // the command again, with the length asked for
    }
    if (!pending.empty() && tpdu[0] == 0x00 && tpdu[1] == 0xC0) {
      const size_t n = std::min(le, pending.size());
      response.assign(pending.begin(), pending.begin() + static_cast<long>(n));
      if (n < pending.size()) {
        pendingResponse_.assign(pending.begin() + static_cast<long>(n), pending.end());
        response.push_back(0x61);
        response.push_back(static_cast<uint8_t>(pendingResponse_.size() & 0xFF));
      } else {
        response.insert(response.end(), {0x90, 0x00});
      }
      return FinishT0App(tpdu, std::move(response), timing, work);
    }
  }
  if (remote_) {
    // The emulator answers on its own time; the reader finishes the exchange when it does.
    remoteTpdu_ = tpdu;
    remoteWork_ = work;
    remote_->Transmit(session_, tpdu, kT0WaitingUs);
    Outcome out;
    out.pending = true;
    return out;
  }
  return FinishT0App(tpdu, cac_->Transmit(tpdu), timing, work);
}

Card::Outcome Card::RemoteAnsweredT0(std::optional<Bytes> response, const Timing &timing) {
  if (!response) {
    Outcome out;
    out.status = kRsCardMute;
    out.us = kMuteWaitUs;
    return out;
  }
  if (response->size() < 2) {
    Outcome out;
    out.status = kRsCardFault;  // no status word: no T=0 card ends a command so
    return out;
  }
  Outcome out = FinishT0App(remoteTpdu_, std::move(*response), timing, remoteWork_);
  if (out.status == kRsOk || out.status == kRsCardEndedEarly) NoteExchange(remoteTpdu_, out.data, remoteWork_);
  return out;
}

Card::Outcome Card::FinishT0App(const Bytes &tpdu, Bytes response, const Timing &timing, uint64_t work) {
  Outcome out;
  auto finish = [&](uint8_t status, Bytes data) {
    out.status = status;
    out.us = (tpdu.size() + 1 + data.size()) * uint64_t{timing.cardCharUs} + work;
    out.data = std::move(data);
    return out;
  };
  const uint8_t p3 = tpdu[4];
  if (tpdu.size() == 5) {
    const size_t le = p3 == 0 ? 256 : p3;
    const size_t data = response.size() - 2;
    if (data == 0) return finish(p3 != 0 ? kRsCardEndedEarly : kRsOk, std::move(response));
    if (data == le) return finish(kRsOk, std::move(response));
    if (data < le) {
      // T=0 cannot send fewer bytes than P3: the card names the length it has.
      shortHeader_.assign(tpdu.begin(), tpdu.begin() + 4);
      const uint8_t lx = static_cast<uint8_t>(data & 0xFF);
      shortResponse_ = std::move(response);
      return finish(kRsCardEndedEarly, {0x6C, lx});
    }
    return finish(kRsCardFault, {});  // more than asked for: no T=0 card can send that
  }
  if (response.size() > 2) {
    pendingResponse_.assign(response.begin(), response.end() - 2);
    return finish(kRsOk, {0x61, static_cast<uint8_t>(pendingResponse_.size() & 0xFF)});
  }
  return finish(kRsOk, std::move(response));
}

bool Card::RunT1Apdu(const Bytes &a, const Timing &timing, uint64_t extraUs, uint64_t *spentUs, Bytes *response) {
  const bool answered = RunT1App(a, timing, extraUs, spentUs, response);
  if (answered) NoteExchange(a, *response, *spentUs);
  return answered;
}

bool Card::RunT1App(const Bytes &a, const Timing &timing, uint64_t extraUs, uint64_t *spentUs, Bytes *response) {
  *spentUs = timing.cardWorkUs.value_or(profile_.workUs) + extraUs;
  if (remote_) {
    // The emulator is given the card's block waiting time; the block follows its answer.
    remoteTpdu_ = a;
    remoteWork_ = *spentUs;
    remote_->Transmit(session_, a, BlockWaitingUs(atr_.bwi));
    return false;
  }
  if (cac_) {
    *response = cac_->Transmit(a);
    return true;
  }
  if (replay_) {
    uint64_t recordedUs = 0;
    *response = replay_->Transmit(a, &recordedUs);
    *spentUs = timing.cardWorkUs.value_or(recordedUs) + extraUs;
    return true;
  }
  // Into the buffers of the APDU before: a T=1 exchange costs the card no allocation of its own.
  auto answer = [response](std::span<const uint8_t> data, uint16_t sw) {
    response->assign(data.begin(), data.end());
    response->push_back(static_cast<uint8_t>(sw >> 8));
    response->push_back(static_cast<uint8_t>(sw));
    return true;
  };
  Apdu &apdu = t1Apdu_;
  apdu.data.clear();
  apdu.le.reset();
  if (a.size() < 4) return answer({}, kSwWrongLength);
  apdu.cla = a[0];
  apdu.ins = a[1];
  apdu.p1 = a[2];
  apdu.p2 = a[3];
  if (a.size() == 5) {
    apdu.le = a[4] == 0 ? 256 : a[4];
  } else if (a.size() > 5) {
    const size_t lc = a[4];
    if (lc == 0) return answer({}, kSwWrongLength);  // extended lengths are not supported
    if (a.size() != 5 + lc && a.size() != 6 + lc) return answer({}, kSwWrongLength);
    apdu.data.assign(a.begin() + 5, a.begin() + 5 + lc);
    if (a.size() == 6 + lc) apdu.le = a.back() == 0 ? 256 : a.back();
  }
  if (apdu.cla == 0x00 && apdu.ins == 0xC0) return answer({}, kSwWrongIns);  // T=0 only
  const ApduResult &r = app_.Process(apdu, false);
  return answer(r.data, r.sw);
}

CardT1::Reply Card::ExchangeT1(const Bytes &block, const Timing &timing, uint64_t extraUs) {
  t1_.SetTurnaroundUs(timing.cardTurnaroundUs);
  t1Timing_ = &timing;
  t1ExtraUs_ = extraUs;
  // One pointer captured: the runner fits in the function's own room and allocates nothing.
  return t1_.OnBlock(block, [this](const Bytes &apdu, Bytes *response, uint64_t *spentUs) {
    return RunT1Apdu(apdu, *t1Timing_, t1ExtraUs_, spentUs, response);
  });
}

CardT1::Reply Card::RemoteAnsweredT1(std::optional<Bytes> response) {
  if (response && response->size() < 2) response.reset();  // no status word: no answer at all
  if (response) NoteExchange(remoteTpdu_, *response, remoteWork_);
  return t1_.Answered(std::move(response));
}

}  // namespace sim
