// The port window of the virtual reader and its control entry points.
#include <algorithm>
#include <utility>

#include "clock.h"
#include "reader_impl.h"

namespace sim {

// The card's leaving is the only timed event applied here; kNever is never reached, so a card
// without a leave time stays.
void Reader::Impl::Advance(uint64_t now) {
  if (now >= cardLeavesUs) TakeCardOut(now);
}

bool Reader::Impl::Busy(uint64_t now) const {
  // Busy while a byte is still being taken in or a stuck-busy fault lasts; the card's work counts
  // only when `timing.busyWhileWorking` is set.
  if (now < busyUntilUs || now < stuckBusyUntilUs) return true;
  return timing.busyWhileWorking && now < workUntilUs;
}

bool Reader::Impl::DataReady(uint64_t now) const {
  // A reply byte is waiting and its paced ready time has come.
  return tx && tx->next < tx->bytes.size() && now >= tx->ByteReadyUs(tx->next, timing.byteOutUs);
}

uint8_t Reader::Impl::Status(uint64_t now) {
  uint8_t s = 0;
  if (DataReady(now)) s |= kStatusDataReady;
  if (Busy(now)) s |= kStatusBusy;
  // Held until the next data byte, so a presence poll reading the status register in
  // between does not swallow it.
  if (parityLatch) s |= kStatusParityError;
  if (card) {
    s |= kStatusCardPresent;
    if (notResetSinceInsert) s |= kStatusNotResetSinceInsert;
  }
  // A presence fault replaces only the two presence bits. The default bits from AddFault report
  // not-reset-since-insert with card-present cleared, whatever the slot holds.
  if (presenceBits && now < presenceUntilUs) {
    constexpr uint8_t kPresenceMask = kStatusCardPresent | kStatusNotResetSinceInsert;
    s = static_cast<uint8_t>((s & ~kPresenceMask) | (*presenceBits & kPresenceMask));
  }
  return s;
}

uint64_t Reader::Impl::StatusHoldsUntil(uint64_t now) const {
  // Status() compares the time with these deadlines only; the nearest one still ahead bounds it.
  uint64_t until = kNever;
  const auto ahead = [&](uint64_t deadline) {
    if (deadline > now) until = std::min(until, deadline);
  };
  ahead(cardLeavesUs);
  ahead(busyUntilUs);
  ahead(stuckBusyUntilUs);
  // Busy() ignores `workUntilUs` unless `busyWhileWorking` is set, so that deadline bounds nothing
  // otherwise. With no deadline ahead the result is kNever.
  if (timing.busyWhileWorking) ahead(workUntilUs);
  if (presenceBits) ahead(presenceUntilUs);
  if (tx && tx->next < tx->bytes.size()) ahead(tx->ByteReadyUs(tx->next, timing.byteOutUs));
  return until;
}

// Kept for the lock until the next deadline. An unplugged reader shows 0xFF, as ReadRegister does.
void Reader::Impl::KeepStatus(uint64_t now) { lock.KeepStatus(plugged ? Status(now) : 0xFF, StatusHoldsUntil(now)); }

// A ring of `traceLimit` entries. `traceCount` counts every byte recorded, overwritten ones
// included, and TraceSince depends on it. A limit of 0 records and counts nothing.
void Reader::Impl::Record(uint64_t now, Direction d, uint8_t value, bool parity) {
  if (traceLimit == 0) return;
  ++traceCount;
  const TraceEntry entry{now, d, value, parity};
  if (trace.size() < traceLimit) {
    trace.push_back(entry);
    return;
  }
  // Once the ring is full, the oldest entry, at `traceHead`, is overwritten.
  trace[traceHead] = entry;
  if (++traceHead == trace.size()) traceHead = 0;  // no division on every byte
}

std::vector<TraceEntry> Reader::Impl::OrderedTrace() const {
  // Oldest first: from `traceHead` to the end, then from the start up to it. While the ring is not
  // full, `traceHead` is 0 and this is the vector as it is.
  std::vector<TraceEntry> ordered(trace.begin() + static_cast<ptrdiff_t>(traceHead), trace.end());
  ordered.insert(ordered.end(), trace.begin(), trace.begin() + static_cast<ptrdiff_t>(traceHead));
  return ordered;
}

// Takes the first matching fault in the order added. A counted fault is kept with its count
// lowered until its last use; the copy returned carries the count from before.
std::optional<Fault> Reader::Impl::TakeFault(FaultKind kind) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->kind != kind) continue;
    Fault f = *it;
    if (it->count > 1) {
      --it->count;
    } else {
      faults.erase(it);
    }
    return f;
  }
  return std::nullopt;
}

bool Reader::Impl::HasFault(FaultKind kind) const {
  return std::any_of(faults.begin(), faults.end(), [kind](const Fault &f) { return f.kind == kind; });
}

Reader::Reader(ULONG portBase) : impl_(std::make_unique<Impl>()) {
  impl_->base = portBase;
  impl_->trace.reserve(impl_->traceLimit);
  // Claims two ports from `portBase`. Registration can fail; Registered() reports it, and the
  // destructor unregisters only when it succeeded.
  impl_->registered = kernel::RegisterPortDevice(portBase, 2, this);
}

Reader::~Reader() {
  StopRemote();
  if (impl_->registered) kernel::UnregisterPortDevice(this);
}

bool Reader::Registered() const { return impl_->registered; }
ULONG Reader::PortBase() const { return impl_->base; }

void Reader::InsertCard(CardKind kind) { InsertCard(MakeCard(kind)); }

void Reader::InsertCard(CardKind kind, const Bytes &atr) {
  CardProfile p = MakeCard(kind);
  p.atr = atr;
  InsertCard(p);
}

void Reader::Impl::PlaceCard(std::unique_ptr<Card> next, std::unique_ptr<Card> *old) {
  *old = std::move(card);
  if (*old) (*old)->Leave();
  // A recorder stopped elsewhere is dropped, so the new card is not attached to it.
  if (recorder && recorder->Stopped()) recorder.reset();
  if (recorder) next->Record(recorder);
  card = std::move(next);
  notResetSinceInsert = true;
  // A new card reports not-reset-since-insert and has no leave time.
  cardLeavesUs = kNever;
}

void Reader::InsertCard(const CardProfile &profile) {
  StopRemote();
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->Advance(kernel::ClockNowUs());
  CardProfile p = profile;
  // Longer ATRs are cut to their first 256 bytes.
  if (p.atr.size() > 256) p.atr.resize(256);
  std::unique_ptr<Card> old;
  impl_->PlaceCard(std::make_unique<Card>(std::move(p)), &old);
}

bool Reader::InsertCacCard(const CacOptions &options, std::string *error) {
  // The emulator may start here (an NSS database opened): not under the reader's lock.
  std::unique_ptr<CacCard> cac = CacCard::Open(options, error);
  if (!cac) return false;
  StopRemote();
  CardProfile p;
  p.name = kCacCardName;
  // T=1 and T=0 are exclusive: the card accepts only the protocol chosen, with an ATR derived for
  // T=1.
  p.atr = options.t1 ? CacT1Atr(cac->Atr()) : cac->Atr();
  p.acceptsT0 = !options.t1;
  p.acceptsT1 = options.t1;
  // The card is built before the lock is taken.
  auto card = std::make_unique<Card>(std::move(p), std::move(cac));
  std::unique_ptr<Card> old;
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->Advance(kernel::ClockNowUs());
  impl_->PlaceCard(std::move(card), &old);
  return true;
}

bool Reader::InsertReplayCard(const ReplayOptions &options, std::string *error) {
  // The file is read and judged whole before the slot is touched.
  Session session;
  CardProfile profile;
  if (!LoadSession(options.session, &session, error) || !ReplayProfile(session, options, &profile, error)) return false;
  std::function<void(const std::string &)> log;
  {
    std::lock_guard<StateLock> guard(impl_->lock);
    // The log is copied under the lock and then handed to the replay app outside it.
    log = impl_->log;
  }
  auto card = std::make_unique<Card>(std::move(profile), std::make_unique<ReplayApp>(session, options.loose, log));
  std::unique_ptr<Card> old;
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->Advance(kernel::ClockNowUs());
  impl_->PlaceCard(std::move(card), &old);
  return true;
}

bool Reader::StartRecording(const std::string &path, bool overwrite, std::string *error) {
  std::shared_ptr<SessionRecorder> recorder = SessionRecorder::Create(path, overwrite, error);
  if (!recorder) return false;
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->Advance(kernel::ClockNowUs());
  // The previous recorder is stopped before being replaced, and a card already in the slot
  // switches to the new one.
  if (impl_->recorder) impl_->recorder->Stop();
  impl_->recorder = recorder;
  if (impl_->card) impl_->card->Record(recorder);
  return true;
}

std::string Reader::StopRecording() {
  std::lock_guard<StateLock> guard(impl_->lock);
  std::string path;
  // The path is returned only when a recording was running; "" means there was none.
  if (impl_->recorder && !impl_->recorder->Stopped()) path = impl_->recorder->Path();
  if (impl_->recorder) impl_->recorder->Stop();
  impl_->recorder.reset();
  return path;
}

void Reader::SetLog(std::function<void(const std::string &)> log) {
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->log = std::move(log);
}

void Reader::RemoveCard() {
  StopRemote();
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->TakeCardOut(kernel::ClockNowUs());
}

SlotInfo Reader::Slot() const {
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->Advance(kernel::ClockNowUs());
  SlotInfo s;
  s.plugged = impl_->plugged;
  if (const Card *c = impl_->card.get()) {
    s.present = true;
    s.powered = c->Powered();
    s.notResetSinceInsert = impl_->notResetSinceInsert;
    s.protocol = c->Protocol();
    s.cardName = c->Profile().name;
    s.atr = c->Profile().atr;
  }
  if (impl_->remote) {
    s.remote = RemoteAddressName(impl_->remote->Options());
    s.remoteConnected = impl_->card && impl_->card->RemoteSession() != 0;
  }
  return s;
}

std::optional<Bytes> Reader::CardFile(uint16_t fid) const {
  std::lock_guard<StateLock> guard(impl_->lock);
  if (!impl_->card) return std::nullopt;
  return impl_->card->File(fid);
}

void Reader::AddFault(const Fault &fault) {
  std::lock_guard<StateLock> guard(impl_->lock);
  const uint64_t now = kernel::ClockNowUs();
  switch (fault.kind) {
    // A duration of 0 lasts forever; otherwise the fault is timed from now. For example, 500000 us
    // at now 1000000 ends at 1500000.
    case FaultKind::kStuckBusy: impl_->stuckBusyUntilUs = fault.us == 0 ? kNever : now + fault.us; break;
    case FaultKind::kSlowCard: impl_->slowCardUs = fault.us; break;
    case FaultKind::kPresence:
      impl_->presenceBits = fault.value.value_or(kStatusNotResetSinceInsert);
      impl_->presenceUntilUs = fault.us == 0 ? kNever : now + fault.us;
      break;
    default:
      // Every other kind is queued only with a positive count and is used up through TakeFault.
      if (fault.count > 0) impl_->faults.push_back(fault);
      break;
  }
}

void Reader::ClearFaults() {
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->faults.clear();
  impl_->stuckBusyUntilUs = 0;
  impl_->slowCardUs = 0;
  impl_->presenceBits.reset();
  impl_->presenceUntilUs = 0;
}

size_t Reader::PendingFaults() const {
  std::lock_guard<StateLock> guard(impl_->lock);
  const uint64_t now = kernel::ClockNowUs();
  // Timed faults count only while they last, so a stuck-busy fault past its deadline is not
  // counted. A slow card counts while its delay is nonzero.
  return impl_->faults.size() + (impl_->stuckBusyUntilUs > now ? 1 : 0) + (impl_->slowCardUs ? 1 : 0) +
         (impl_->presenceBits && impl_->presenceUntilUs > now ? 1 : 0);
}

Timing Reader::GetTiming() const {
  std::lock_guard<StateLock> guard(impl_->lock);
  return impl_->timing;
}

void Reader::SetTiming(const Timing &timing) {
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->timing = timing;
  // `maxInf` is kept within 1..254 (0 becomes 1, 300 becomes 254), and the WTX threshold is at
  // least 1 us.
  impl_->timing.maxInf = std::clamp<uint32_t>(timing.maxInf, 1, 254);
  impl_->timing.wtxThresholdUs = std::max<uint32_t>(timing.wtxThresholdUs, 1);
}

void Reader::SetFirmwareVersion(uint8_t major, uint8_t minor1, uint8_t minor2, uint8_t minor3) {
  std::lock_guard<StateLock> guard(impl_->lock);
  const uint8_t digits[4] = {major, minor1, minor2, minor3};
  // Each digit is kept modulo 10, so 12 becomes 2.
  for (int i = 0; i < 4; ++i) impl_->version[i] = digits[i] % 10;
}

void Reader::Unplug() {
  std::lock_guard<StateLock> guard(impl_->lock);
  // A pending reply and a partly received block are dropped; the card stays in the slot.
  impl_->plugged = false;
  impl_->tx.reset();
  impl_->rx.clear();
}

void Reader::Replug() {
  std::lock_guard<StateLock> guard(impl_->lock);
  Impl &m = *impl_;
  // Replugging a reader that is already plugged changes nothing.
  if (m.plugged) return;
  m.plugged = true;
  m.ResetLink();
  m.lastBlock.clear();
  m.busyUntilUs = m.workUntilUs = 0;
  if (m.card) {
    // As after a loss of power: the link and timers are reset, and the card is powered down and
    // reported as not reset.
    m.card->PowerDown();
    m.notResetSinceInsert = true;
  }
}

std::vector<TraceEntry> Reader::Trace() const {
  std::lock_guard<StateLock> guard(impl_->lock);
  return impl_->OrderedTrace();
}

std::vector<TraceEntry> Reader::TraceSince(uint64_t *seen) const {
  std::lock_guard<StateLock> guard(impl_->lock);
  // `fresh` counts the bytes recorded since `*seen`. The min keeps a `*seen` above the count from
  // wrapping. With a count of 1000, `*seen` 990 and 256 entries kept, the last 10 are returned.
  // When `fresh` exceeds what the ring holds, the whole ring is returned.
  const uint64_t fresh = impl_->traceCount - std::min(*seen, impl_->traceCount);
  *seen = impl_->traceCount;
  std::vector<TraceEntry> ordered = impl_->OrderedTrace();
  if (fresh < ordered.size()) ordered.erase(ordered.begin(), ordered.end() - static_cast<ptrdiff_t>(fresh));
  return ordered;
}

void Reader::ClearTrace() {
  std::lock_guard<StateLock> guard(impl_->lock);
  impl_->trace.clear();
  // `traceCount` is left alone, so counts callers hold for TraceSince stay in step.
  impl_->traceHead = 0;
}

void Reader::SetTraceLimit(size_t entries) {
  std::lock_guard<StateLock> guard(impl_->lock);
  std::vector<TraceEntry> ordered = impl_->OrderedTrace();
  // The newest entries are kept: 300 entries with a limit of 100 leave the last 100.
  if (ordered.size() > entries) ordered.erase(ordered.begin(), ordered.end() - static_cast<ptrdiff_t>(entries));
  ordered.reserve(std::min<size_t>(entries, size_t{1} << 20));  // a huge limit grows as it fills
  impl_->trace = std::move(ordered);
  // `ordered` is oldest first, so the ring starts again at 0.
  impl_->traceHead = 0;
  impl_->traceLimit = entries;
}

WireTime Reader::GetWireTime() const {
  std::lock_guard<StateLock> guard(impl_->lock);
  return impl_->wire;
}

WireTime Reader::ClearWireTime() {
  std::lock_guard<StateLock> guard(impl_->lock);
  // Returns what has built up and starts again from zero.
  return std::exchange(impl_->wire, WireTime{});
}

std::optional<Timing> TimingProfile(std::string_view name) {
  // "fast" is the default Timing, and an unknown name gives nullopt.
  if (name == "fast") return Timing{};
  if (name == "instant") {
    Timing t;
    t.byteInUs = t.byteOutUs = t.commandUs = t.cardCharUs = t.resetUs = 0;
    t.cardTurnaroundUs = 0;
    t.cardWorkUs = 0;
    return t;
  }
  if (name == "realistic") {
    Timing t;
    t.cardCharUs = kRealisticCharUs;  // 12 etu of 372 / 3.571 MHz
    t.resetUs = 11200;                // 40000 clock cycles at 3.571 MHz
    return t;
  }
  return std::nullopt;
}

uint64_t Reader::Impl::ExactTime() {
  // `knownUs` never goes backward, even if a clock reading is behind it.
  knownUs = std::max(knownUs, kernel::ClockNowUs());
  return knownUs;
}

// Every deadline of the state had passed at knownUs (lock.KeptForever()), so the state answers
// the same at any later time: a read answers at knownUs, unless the reply's bytes are paced
// (their trace times then tell the pace) or the virtual clock makes an exact reading free.
uint64_t Reader::Impl::ReadTime() {
  if (lock.KeptForever() && timing.byteOutUs == 0 && !kernel::ClockIsVirtual()) return knownUs;
  return ExactTime();
}

// A write as well, but it must also tell a pause inside a block (rxGapUs, tens of
// milliseconds): the coarse clock, a host clock tick behind at most, will do for that. The first
// byte of a block is timed exactly, and so is the last (the reply is timed from it).
uint64_t Reader::Impl::WriteTime() {
  if (!lock.KeptForever() || timing.byteInUs != 0 || rx.empty() || kernel::ClockIsVirtual()) return ExactTime();
  // The coarse reading is also kept from going behind `knownUs`.
  knownUs = std::max(knownUs, kernel::ClockCoarseNowUs());
  return knownUs;
}

void Reader::Impl::KeepStatusAfterDataRead(uint64_t now) {
  // A data read changes only the data-ready and parity bits; the rest comes from the status kept
  // before. It holds until the next reply byte is ready, or forever.
  const uint8_t s = lock.PreviousStatus() & ~(kStatusDataReady | kStatusParityError);
  uint64_t until = kNever;
  if (tx && tx->next < tx->bytes.size()) {
    const uint64_t ready = tx->ByteReadyUs(tx->next, timing.byteOutUs);
    if (ready > now) until = ready;
  }
  lock.KeepStatus(s | (DataReady(now) ? kStatusDataReady : 0) | (parityLatch ? kStatusParityError : 0), until);
}

UCHAR Reader::ReadPort(ULONG offset) {
  Impl &m = *impl_;
  std::lock_guard<StateLock> guard(m.lock);
  if (offset == 1) {
    // A status read still covered by the kept value is answered without reading the clock.
    if (const std::optional<uint8_t> status = m.lock.StatusStillKept()) return *status;
  }
  const uint64_t now = m.ReadTime();
  m.Advance(now);
  const UCHAR value = m.ReadRegister(offset, now);
  // When every deadline had passed, a data read takes the cheaper update; otherwise the whole
  // status is worked out again.
  if (offset == 0 && m.plugged && m.lock.KeptForever()) {
    m.KeepStatusAfterDataRead(now);
  } else {
    m.KeepStatus(now);
  }
  return value;
}

void Reader::WritePort(ULONG offset, UCHAR value) {
  Impl &m = *impl_;
  std::lock_guard<StateLock> guard(m.lock);
  const uint64_t now = m.WriteTime();
  m.Advance(now);
  m.WriteRegister(offset, value, now);
  // A byte taken at once into an unfinished block changes nothing the status register shows.
  if (m.lock.KeptForever() && m.timing.byteInUs == 0 && offset == 0 && m.plugged && !m.rx.empty()) {
    m.lock.KeepStatus(m.lock.PreviousStatus(), kNever);
  } else {
    // `knownUs` is the time WriteTime has just set.
    m.KeepStatus(m.knownUs);
  }
}

UCHAR Reader::Impl::ReadRegister(ULONG offset, uint64_t now) {
  // Unplugged, every offset reads 0xFF.
  if (!plugged) return 0xFF;
  if (offset == 1) return Status(now);
  if (offset != 0) return 0xFF;
  // Any data read clears the parity latch; it is set again only when the byte handed out is the
  // one at `parityIndex`.
  parityLatch = false;
  if (!DataReady(now)) return lastData;  // nothing waiting: the register keeps its value
  const size_t k = tx->next++;
  lastData = tx->bytes[k];
  parityLatch = k == tx->parityIndex;
  Record(now, Direction::kFromReader, lastData, parityLatch);
  return lastData;
}

void Reader::Impl::WriteRegister(ULONG offset, UCHAR value, uint64_t now) {
  if (!plugged || offset != 0) return;
  Record(now, Direction::kToReader, value, false);
  // More than `rxGapUs` since the last byte means the block being received is abandoned.
  if (!rx.empty() && now - lastRxUs > timing.rxGapUs) {
    rx.clear();  // the rest of that block never came: it is forgotten
    rxOverrun = false;
  }
  // Checked before `busyUntilUs` is moved on, so it judges the previous byte's pacing.
  if (Busy(now)) rxOverrun = true;  // written while busy: the byte is not taken cleanly
  rx.push_back(value);
  lastRxUs = now;
  busyUntilUs = now + timing.byteInUs;
  // The third byte gives the length: the block is complete at that count plus four, so `rx[2]` = 5
  // completes at 9 bytes.
  if (rx.size() >= 3 && rx.size() == size_t{rx[2]} + 4) {
    now = ExactTime();  // the reply is timed from here
    // The swap hands the block over without copying, and `rx` starts empty for the next one.
    rxBlock.swap(rx);
    rx.clear();
    const bool damaged = rxOverrun;
    rxOverrun = false;
    blockInUs = now;
    // The time spent taking in the bytes after the first: 9 bytes at 100 us each cost 800 us.
    blockInCostUs = (rxBlock.size() - 1) * uint64_t{timing.byteInUs};
    OnBlock(rxBlock, damaged, now);
  }
}

}  // namespace sim
