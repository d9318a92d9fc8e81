// The slot's side of a card emulator: its endpoint started and stopped, its events turned into
// a card coming, answering and going.
#include <atomic>
#include <cstdio>

#include "atr_info.h"
#include "reader_impl.h"

namespace sim {

// Takes the endpoint out of the slot while holding the lock and destroys it only after the lock is
// released. A card is taken out only when it is served by a remote session (non-zero
// `RemoteSession()`), so a locally inserted card stays in the slot.
void Reader::StopRemote() {
  std::unique_ptr<RemoteEndpoint> old;
  {
    std::lock_guard<StateLock> guard(impl_->lock);
    if (!impl_->remote) return;
    if (impl_->card && impl_->card->RemoteSession() != 0) impl_->TakeCardOut(kernel::ClockNowUs());
    old = std::move(impl_->remote);
    // Ids handed out start at 1, so 0 matches no endpoint's `id`. Any event the old endpoint's
    // thread still delivers is then ignored by its callbacks.
    impl_->remoteId = 0;
  }
  // Its thread may be waiting for the lock to hand over an event: joined outside it.
  old.reset();
}

bool Reader::InsertRemoteCard(const RemoteOptions &options, std::string *error) {
  // This counter is shared by every reader in the process. Each call gets its own id, which the
  // callbacks compare with `remoteId` under the lock, so events from a replaced endpoint leave the
  // slot alone.
  static std::atomic<uint64_t> nextId{1};
  const uint64_t id = nextId.fetch_add(1);
  Impl *m = impl_.get();
  RemoteEvents events;
  events.log = [m](const std::string &line) {
    // The sink is copied while the lock is held and called after it is released. `ShortLock` is
    // not recursive, so a sink that calls back into the reader would otherwise spin forever.
    std::function<void(const std::string &)> sink;
    {
      std::lock_guard<StateLock> guard(m->lock);
      sink = m->log;
    }
    if (sink) {
      sink(line);
    } else {
      std::fprintf(stderr, "slotrw virtual reader: %s\n", line.c_str());
    }
  };
  // Picks the protocol. `kT1` always means T=1, and the ATR is rebuilt through `CacT1Atr`.
  // `kAsAtr` means T=1 only when the ATR's first protocol is 1. Every other case means T=0 with
  // the ATR kept as given.
  events.connected = [m, id, protocol = options.protocol, log = events.log](uint64_t session, const Bytes &atr) {
    const AtrInfo given = ParseAtr(atr);
    const bool t1 = protocol == RemoteOptions::Protocol::kT1 ||
                    (protocol == RemoteOptions::Protocol::kAsAtr && given.firstProtocol == 1);
    CardProfile p;
    p.name = kRemoteCardName;
    p.atr = protocol == RemoteOptions::Protocol::kT1 ? CacT1Atr(atr) : atr;
    p.acceptsT0 = !t1;
    p.acceptsT1 = t1;
    const AtrInfo info = ParseAtr(p.atr);
    if (t1 ? !info.offersT1 : !info.offersT0) {
      // `log` takes the lock itself, so it is called before the lock is taken here. The session is
      // dropped only if this endpoint is still the current one.
      log(std::string("its ATR offers no ") + (t1 ? "T=1" : "T=0") + ": it cannot be given as such a card");
      std::lock_guard<StateLock> guard(m->lock);
      if (m->remoteId == id) m->remote->Drop(session);
      return;
    }
    std::lock_guard<StateLock> guard(m->lock);
    if (m->remoteId != id) return;
    const uint64_t now = kernel::ClockNowUs();
    m->Advance(now);
    // Any earlier card leaves at the same moment. The new card is then bound to this endpoint and
    // session and flagged as not reset since insertion (status bit 0x80).
    m->TakeCardOut(now);
    m->card = std::make_unique<Card>(std::move(p), m->remote.get(), session);
    m->notResetSinceInsert = true;
  };
  events.disconnected = [m, id](uint64_t session) {
    std::lock_guard<StateLock> guard(m->lock);
    // A late disconnect from an older session does not remove a newer session's card.
    if (m->remoteId != id || !m->card || m->card->RemoteSession() != session) return;
    m->TakeCardOut(kernel::ClockNowUs());
  };
  events.answered = [m, id](uint64_t session, std::optional<Bytes> response) {
    std::lock_guard<StateLock> guard(m->lock);
    if (m->remoteId == id) m->OnRemoteAnswer(session, std::move(response));
  };

  // The same address again: the old endpoint lets go of it first.
  {
    std::unique_lock<StateLock> guard(m->lock);
    const bool same = m->remote && RemoteAddressName(m->remote->Options()) == RemoteAddressName(options);
    // The lock is released first because `StopRemote` takes it again. Stopping the old endpoint
    // before `Start` frees the address for the new one.
    guard.unlock();
    if (same) StopRemote();
  }
  std::unique_ptr<RemoteEndpoint> endpoint = RemoteEndpoint::Start(options, std::move(events), error);
  if (!endpoint) return false;
  std::unique_ptr<RemoteEndpoint> old;
  {
    std::lock_guard<StateLock> guard(m->lock);
    m->Advance(kernel::ClockNowUs());
    m->TakeCardOut(kernel::ClockNowUs());
    old = std::move(m->remote);
    m->remote = std::move(endpoint);
    // `remoteId` is set before `Run` while the lock is still held. Any event the new endpoint
    // hands over then already matches `id`.
    m->remoteId = id;
    m->remote->Run();
  }
  // Destroyed outside the lock for the same reason as in `StopRemote`.
  old.reset();
  return true;
}

}  // namespace sim
