// One card in the slot: its profile, power and protocol state, the T=0 character exchange
// as the reader runs it, and the card-side T=1 engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "atr_info.h"
#include "cac_card.h"
#include "card_app.h"
#include "card_t1.h"
#include "recorder.h"
#include "remote_card.h"
#include "replay_card.h"
#include "sim.h"

namespace sim {

class Card {
 public:
  explicit Card(CardProfile profile);
  // A card whose application is the emulated CAC card; the profile gives its ATR and protocol.
  Card(CardProfile profile, std::unique_ptr<CacCard> cac);
  // A card whose application replays a recorded session.
  Card(CardProfile profile, std::unique_ptr<ReplayApp> replay);
  // A card whose application is a card emulator's, one session of `remote` (which outlives the
  // card); the profile gives its ATR and protocol. Taking the card out ends the session.
  Card(CardProfile profile, RemoteEndpoint *remote, uint64_t session);
  // A card being recorded writes card-left as it goes.
  ~Card();
  Card(const Card &) = delete;
  Card &operator=(const Card &) = delete;

  // Writes the card's events to `recorder` from now on, starting with its ATR (nullptr stops).
  void Record(std::shared_ptr<SessionRecorder> recorder);
  // The card is leaving the slot: card-left is recorded now, not when it is destroyed.
  void Leave();

  const CardProfile &Profile() const { return profile_; }
  bool Powered() const { return powered_; }
  int Protocol() const { return powered_ ? protocol_ : 0; }

  // What a reset gives: a reader status and, with kRsOk, the ATR; `us` is its duration.
  struct Outcome {
    uint8_t status = kRsOk;
    Bytes data;
    uint64_t us = 0;
    bool pending = false;  // the emulator's answer comes later, through RemoteAnsweredT0
  };

  // Cold or warm reset (a warm reset of an unpowered card is a cold one).
  Outcome Reset(bool warm, const Timing &timing);
  void PowerDown();

  // PPS request bytes (PPSS .. PCK, already checked for form); kRsOk or kRsPpsRefused.
  Outcome Pps(const Bytes &pps, const Timing &timing);

  // Runs a T=0 command TPDU (5 or 5 + P3 bytes); data = response data and SW1 SW2.
  Outcome ExchangeT0(const Bytes &tpdu, const Timing &timing, uint64_t extraUs);

  // Hands a T=1 block to the card; `extraUs` is added to the card's work per command.
  CardT1::Reply ExchangeT1(const Bytes &block, const Timing &timing, uint64_t extraUs);

  std::optional<Bytes> File(uint16_t fid) const { return cac_ || replay_ || remote_ ? std::nullopt : app_.File(fid); }

  // The emulator's session, 0 for any other card.
  uint64_t RemoteSession() const { return remote_ ? session_ : 0; }
  // The emulator's answer to the T=0 command left pending (nullopt: it stayed silent).
  Outcome RemoteAnsweredT0(std::optional<Bytes> response, const Timing &timing);
  // The same for the APDU of a T=1 exchange left pending: the card's block, or none.
  CardT1::Reply RemoteAnsweredT1(std::optional<Bytes> response);
  bool T1Working() const { return t1_.Working(); }

 private:
  // False when the answer comes later (a card emulator's), through RemoteAnsweredT1.
  bool RunT1Apdu(const Bytes &apdu, const Timing &timing, uint64_t extraUs, uint64_t *spentUs, Bytes *response);
  bool RunT1App(const Bytes &apdu, const Timing &timing, uint64_t extraUs, uint64_t *spentUs, Bytes *response);
  Outcome ExchangeT0App(const Bytes &tpdu, const Timing &timing, uint64_t work);
  Outcome ExchangeT0Cac(const Bytes &tpdu, const Timing &timing, uint64_t work);
  Outcome ExchangeT0Replay(const Bytes &tpdu, const Timing &timing, uint64_t extraUs, uint64_t *work);
  // The rest of a T=0 exchange once the application answered `response` to `tpdu`.
  Outcome FinishT0App(const Bytes &tpdu, Bytes response, const Timing &timing, uint64_t work);
  void Note(SessionEventKind kind, const Bytes &atr = {});
  void NoteExchange(const Bytes &command, const Bytes &response, uint64_t us);

  CardProfile profile_;
  AtrInfo atr_;
  CardApp app_;
  CardT1 t1_;
  bool powered_ = false;
  int protocol_ = 0;                  // 1 T=0, 2 T=1
  Bytes pendingResponse_;             // T=0: data waiting for GET RESPONSE
  Apdu t1Apdu_;                       // T=1: the APDU being run, its room kept
  const Timing *t1Timing_ = nullptr;  // T=1: the timing and extra work of the block being run
  uint64_t t1ExtraUs_ = 0;
  std::unique_ptr<CacCard> cac_;
  // T=0 with the CAC card: a response the transport cut short with 6Cxx, kept for the command
  // repeated with the right length, so the application does not run it twice.
  Bytes shortHeader_;
  Bytes shortResponse_;
  std::unique_ptr<ReplayApp> replay_;
  std::shared_ptr<SessionRecorder> recorder_;
  RemoteEndpoint *remote_ = nullptr;
  uint64_t session_ = 0;
  Bytes remoteTpdu_;  // the T=0 command the emulator is working on
  uint64_t remoteWork_ = 0;
};

}  // namespace sim
