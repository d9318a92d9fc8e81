// The handler's calls on one channel, each turned into the smart card request the driver serves.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "clock.h"
#include "host_internal.h"
#include "smclib.h"
#include "trace_decode.h"

namespace ifd {
namespace {

// A short APDU at its longest.
constexpr size_t kMaxCommand = kMaxApdu;
// An answer at its longest: 256 data bytes and SW1 SW2.
constexpr size_t kMaxResponse = 256 + 2;
// Room for any ATR the reader may report; ISO/IEC 7816-3 allows 33 bytes.
constexpr size_t kAtrRoom = 288;

std::string Hex(const uint8_t *bytes, size_t length) { return sim::HexString(std::span<const uint8_t>(bytes, length)); }

NTSTATUS Ioctl(Channel &c, ULONG code, const void *in, size_t inLength, void *out, size_t outLength, size_t *returned) {
  ULONG got = 0;
  const NTSTATUS status = kernel::DeviceIoControl(c.handle, code, in, static_cast<ULONG>(inLength), out,
                                                  static_cast<ULONG>(outLength), &got);
  *returned = std::min<size_t>(got, outLength);
  return status;
}

// Every call ends here: the wire trace and the call's line at their detail, the event log and
// findings always.
Ifd Finish(Channel &c, const std::string &what, NTSTATUS status, Ifd answer) {
  LogWire(c);
  LogCall(c, what, status, answer);
  Pump();
  return answer;
}

// After a failed call pcscd's idea of the card may no longer match the driver's: a call that
// answered IFD_ICC_NOT_PRESENT makes pcscd take the card as gone while the driver may still see
// one, and a card the driver marked absent itself is never reported by its poll. Either way the
// held request would wait for the wrong event: it is cancelled so the polling thread returns and
// pcscd asks IFDHICCPresence again.
void ResyncTracking(Channel &c, Ifd answer) {
  if (answer == Ifd::kIccNotPresent) c.reported.store(0);
  std::lock_guard<std::mutex> guard(c.trackingLock);
  if (!c.held || c.held->Done()) return;
  ULONG state = SCARD_UNKNOWN;
  size_t got = 0;
  if (!NT_SUCCESS(Ioctl(c, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &state, sizeof state, &got))) return;
  const bool present = got == sizeof state && state > SCARD_ABSENT;
  const int reported = c.reported.load();
  if (reported < 0 || present == (reported == 1)) return;
  if (LogDetail() >= Detail::kCalls) {
    LogDebug("reader " + std::to_string(c.reader) +
             ": pcscd's card state is out of date; the polling thread looks again");
  }
  c.held->Cancel();
}

// The driver's card state (SCARD_UNKNOWN when it cannot be read). A state below powered while
// pcscd has the card powered means the card lost power behind pcscd: the system slept, the reader
// lost power, or a new card sits in the slot. pcscd never asks the state itself; it would keep
// the card as powered, every transmit failing, until the card is pulled. So the loss is kept
// until a presence answer has told pcscd that the card went (it then sees it come and powers it).
NTSTATUS ReadCardState(Channel &c, ULONG *state) {
  std::lock_guard<std::mutex> guard(c.powerLock);
  size_t got = 0;
  const NTSTATUS status = Ioctl(c, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, state, sizeof *state, &got);
  if (!NT_SUCCESS(status) || got != sizeof *state) {
    *state = SCARD_UNKNOWN;
    return status;
  }
  if (c.pcscdPowered && *state < SCARD_POWERED) {
    c.pcscdPowered = false;
    // A card gone altogether reads as gone anyway.
    if (*state > SCARD_ABSENT) {
      c.powerLost.store(true);
      if (LogDetail() >= Detail::kChannels) {
        LogInfo("reader " + std::to_string(c.reader) + ": the card lost power behind pcscd (driver state " +
                std::to_string(*state) + "); reporting it gone, then back");
      }
    }
  }
  return status;
}

// Whether a failed exchange may hold the client back until the driver's poll has had its turn:
// only for a card pcscd has powered, and once in a while, so that a client sending requests the
// card refuses cannot slow every exchange on the reader down.
bool TakePollTurn(Channel &c) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(c.powerLock);
  if (!c.pcscdPowered || now - c.pollTurn < std::chrono::seconds(2)) return false;
  c.pollTurn = now;
  return true;
}

// A transmit or protocol change refused because the card is not powered (or met by the silence
// of an unpowered T=1 card) may be the first sign of a loss of power: the polling thread may
// wait on a request that nothing will end, so it is let go and pcscd asks for presence again.
void NoticePowerLoss(Channel &c, NTSTATUS status) {
  if (status != STATUS_INVALID_DEVICE_STATE && status != STATUS_IO_TIMEOUT) return;
  ULONG state = SCARD_UNKNOWN;
  ReadCardState(c, &state);
  if (!c.powerLost.load() && state == SCARD_SPECIFIC && TakePollTurn(c)) {
    // The driver still takes the card as in use. Its once-a-second poll would see a card that
    // came back unpowered, but it stays away while any request runs, and a client that retries
    // at once keeps it away for good. So the poll gets its turn before the client hears of
    // the failure, and the state is read again. (The system's timers tick at each whole second
    // of its clock.)
    const uint64_t now = kernel::ClockNowUs();
    std::this_thread::sleep_for(std::chrono::microseconds((now / 1000000 + 1) * 1000000 + 50000 - now));
    ReadCardState(c, &state);
  }
  if (!c.powerLost.load()) return;
  std::lock_guard<std::mutex> guard(c.trackingLock);
  if (c.held && !c.held->Done()) c.held->Cancel();
}

const char *PowerName(uint32_t action) {
  switch (action) {
    case 500: return "power up (cold reset)";
    case 501: return "power down";
    case 502: return "reset (warm)";
  }
  return "?";
}

}  // namespace

std::vector<uint8_t> FirmwareVersion(Channel &c) {
  ULONG attribute = kFirmwareVersionTag;
  uint8_t version[16];
  size_t got = 0;
  if (!NT_SUCCESS(
          Ioctl(c, IOCTL_SMARTCARD_GET_ATTRIBUTE, &attribute, sizeof attribute, version, sizeof version, &got))) {
    return {};
  }
  return std::vector<uint8_t>(version, version + got);
}

void LogWire(Channel &c) {
  if (LogDetail() < Detail::kWire || !c.device) return;
  // Read, not taken: the log is one reader of the trace and `slotrw-sim trace` another, which
  // must still find the blocks of a failed exchange after the log has shown them.
  std::lock_guard<std::mutex> guard(c.wireLock);
  const std::vector<sim::TraceEntry> trace = c.device->TraceSince(&c.wireLogged);
  if (trace.empty()) return;
  for (const std::string &line : tracedecode::DecodeTrace(trace)) {
    LogDebug("reader " + std::to_string(c.reader) + " wire: " + line);
  }
}

static bool Failed(Ifd answer) {
  return answer != Ifd::kSuccess && answer != Ifd::kIccPresent && answer != Ifd::kIccNotPresent;
}

// Whether LogCall writes a line for a call with this answer.
static bool CallLogged(Ifd answer) { return LogDetail() >= (Failed(answer) ? Detail::kChannels : Detail::kCalls); }

void LogCall(const Channel &c, const std::string &what, NTSTATUS status, Ifd answer) {
  // Every APDU passes here: the line is made only when it is written.
  if (!CallLogged(answer)) return;
  const std::string line = "reader " + std::to_string(c.reader) + ": " + what + " -> " +
                           StatusName(static_cast<uint32_t>(status)) + " (" + IfdName(answer) + ")";
  if (Failed(answer)) {
    LogError(line);
  } else {
    LogDebug(line);
  }
}

Ifd Power(uint32_t lun, uint32_t action, uint8_t *atr, size_t *atrLength) {
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  ULONG minor;
  switch (action) {
    case 500: minor = SCARD_COLD_RESET; break;
    case 501: minor = SCARD_POWER_DOWN; break;
    case 502: minor = SCARD_WARM_RESET; break;
    default: return Ifd::kNotSupported;
  }
  uint8_t answer[kAtrRoom];
  size_t got = 0;
  // Whatever pcscd believed of the card's power, it believes what this call answers.
  std::unique_lock<std::mutex> power(c->powerLock);
  c->pcscdPowered = false;
  const NTSTATUS status = Ioctl(*c, IOCTL_SMARTCARD_POWER, &minor, sizeof minor, answer,
                                minor == SCARD_POWER_DOWN ? 0 : sizeof answer, &got);
  Ifd code = ToIfd(status, Op::kPower);
  std::string what = PowerName(action);
  {
    std::lock_guard<std::mutex> guard(c->atrLock);
    if (code == Ifd::kSuccess && minor != SCARD_POWER_DOWN) {
      c->atr.assign(answer, answer + got);
      what += " ATR " + Hex(answer, got);
    } else {
      c->atr.clear();
    }
  }
  if (atrLength != nullptr) {
    if (code == Ifd::kSuccess && minor != SCARD_POWER_DOWN) {
      if (atr == nullptr || got > *atrLength) {
        code = Ifd::kErrorPowerAction;
        what += " (longer than pcscd's room of " + std::to_string(*atrLength) + " bytes)";
        *atrLength = 0;
      } else {
        std::memcpy(atr, answer, got);
        *atrLength = got;
      }
    } else {
      *atrLength = 0;
    }
  }
  c->pcscdPowered = code == Ifd::kSuccess && minor != SCARD_POWER_DOWN;
  power.unlock();
  if (code != Ifd::kSuccess) ResyncTracking(*c, code);
  return Finish(*c, what, status, code);
}

Ifd SetProtocol(uint32_t lun, uint32_t protocol) {
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1) return Ifd::kProtocolNotSupported;
  ULONG mask = protocol, selected = 0;
  size_t got = 0;
  const NTSTATUS status = Ioctl(*c, IOCTL_SMARTCARD_SET_PROTOCOL, &mask, sizeof mask, &selected, sizeof selected, &got);
  Ifd code = ToIfd(status, Op::kProtocol);
  if (code == Ifd::kSuccess && (got != sizeof selected || selected != protocol)) code = Ifd::kErrorPtsFailure;
  if (code != Ifd::kSuccess) {
    NoticePowerLoss(*c, status);
    ResyncTracking(*c, code);
  }
  return Finish(*c, "set protocol T=" + std::to_string(protocol - 1), status, code);
}

Ifd Transmit(uint32_t lun, uint32_t protocol, const uint8_t *tx, size_t txLength, uint8_t *rx, size_t *rxLength) {
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  if (rxLength == nullptr || (rx == nullptr && *rxLength != 0) || (tx == nullptr && txLength != 0)) {
    return Ifd::kCommunicationError;
  }
  const size_t room = *rxLength;
  *rxLength = 0;
  if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1) return Ifd::kProtocolNotSupported;
  if (txLength < 4 || txLength > kMaxCommand) {
    LogRefusal(*c, Refusal::kApduLength,
               "refused an APDU of " + std::to_string(txLength) + " bytes (4 to " + std::to_string(kMaxCommand) + ")");
    // Longer than a short APDU: what the reader does not support; shorter than a header: a
    // malformed command. pcscd tells a client either as "transaction failed" (it does so for
    // every failed transmit): the log line above says which.
    return txLength > kMaxCommand ? Ifd::kNotSupported : Ifd::kCommunicationError;
  }
  const SCARD_IO_REQUEST header{protocol, sizeof(SCARD_IO_REQUEST)};
  // Both fit on the stack: every APDU passes here.
  uint8_t request[sizeof header + kMaxCommand];
  const size_t requestLength = sizeof header + txLength;
  std::memcpy(request, &header, sizeof header);
  if (txLength > 0) std::memcpy(request + sizeof header, tx, txLength);
  uint8_t reply[sizeof header + kMaxResponse];
  const size_t replyLength = sizeof header + std::min(room, kMaxResponse);
  size_t got = 0;
  const NTSTATUS status = Ioctl(*c, IOCTL_SMARTCARD_TRANSMIT, request, requestLength, reply, replyLength, &got);
  Ifd code = ToIfd(status);
  bool shortAnswer = false;
  if (code == Ifd::kSuccess) {
    if (got < sizeof header) {
      code = Ifd::kCommunicationError;
      shortAnswer = true;
    } else {
      const size_t length = got - sizeof header;
      if (length > 0) std::memcpy(rx, reply + sizeof header, length);
      *rxLength = length;
    }
  }
  // The bytes in hex only for a line that is written.
  std::string what = "transmit";
  if (CallLogged(code)) {
    what += " T=" + std::to_string(protocol - 1) + " " + Hex(tx, txLength);
    if (shortAnswer) what += " (answer shorter than its header)";
    if (code == Ifd::kSuccess) what += " -> " + Hex(rx, *rxLength);
  }
  if (code != Ifd::kSuccess) {
    NoticePowerLoss(*c, status);
    ResyncTracking(*c, code);
  }
  return Finish(*c, what, status, code);
}

Ifd Presence(uint32_t lun) {
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  ULONG state = SCARD_UNKNOWN;
  const NTSTATUS status = ReadCardState(*c, &state);
  Ifd code = ToIfd(status);
  if (code == Ifd::kSuccess) code = state > SCARD_ABSENT ? Ifd::kIccPresent : Ifd::kIccNotPresent;
  // A card that lost power behind pcscd is reported gone as one that left (and came back); one
  // that has left meanwhile reads as gone anyway.
  if ((code == Ifd::kIccPresent || code == Ifd::kIccNotPresent) && c->powerLost.exchange(false)) {
    if (code == Ifd::kIccPresent) c->leftUnreported.store(true);
  }
  // pcscd powers a card only when it sees it arrive: a card put in (or a reader replugged)
  // before the poll saw the old card go is reported gone until the polling thread waits again
  // (pcscd asks more than once before it takes a card as removed), then as the new card.
  if (code == Ifd::kIccPresent && c->leftUnreported.load()) code = Ifd::kIccNotPresent;
  if (code == Ifd::kIccPresent || code == Ifd::kIccNotPresent) c->reported.store(code == Ifd::kIccPresent ? 1 : 0);
  // A presence query comes several times a second: its line is for the wire level only.
  if (code != Ifd::kIccPresent && code != Ifd::kIccNotPresent) return Finish(*c, "presence", status, code);
  LogWire(*c);
  Pump();
  return code;
}

std::vector<uint8_t> LastAtr(uint32_t lun) {
  auto c = FindChannel(lun);
  if (!c) return {};
  std::lock_guard<std::mutex> guard(c->atrLock);
  return c->atr;
}

Ifd GetAttribute(uint32_t lun, uint32_t tag, uint8_t *value, size_t *length) {
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  if (length == nullptr || (value == nullptr && *length != 0)) return Ifd::kCommunicationError;
  ULONG attribute = tag;
  std::vector<uint8_t> answer(std::min<size_t>(*length, 1024));
  size_t got = 0;
  const NTSTATUS status =
      Ioctl(*c, IOCTL_SMARTCARD_GET_ATTRIBUTE, &attribute, sizeof attribute, answer.data(), answer.size(), &got);
  const Ifd code = ToIfd(status, Op::kAttribute);
  if (code == Ifd::kSuccess) {
    if (got != 0) std::memcpy(value, answer.data(), got);
    *length = got;
  }
  char what[48];
  std::snprintf(what, sizeof what, "attribute 0x%X", tag);
  return Finish(*c, what, status, code);
}

Ifd Control(uint32_t lun, uint32_t code, const uint8_t *input, size_t inputLength, uint8_t *output, size_t outputLength,
            size_t *returned) {
  if (returned != nullptr) *returned = 0;
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  char what[48];
  std::snprintf(what, sizeof what, "control 0x%08X", code);
  if (returned == nullptr || (output == nullptr && outputLength != 0)) return Ifd::kCommunicationError;
  const ControlVerdict verdict = CheckControl(code, input, inputLength, outputLength);
  if (!verdict.allowed) {
    LogRefusal(*c, verdict.kind, std::string(what) + " refused: " + verdict.why);
    return verdict.refusal;
  }
  if (code == kGetFeatureRequest || code == kGetTlvProperties) {
    const std::vector<uint8_t> answer = code == kGetFeatureRequest ? FeatureList() : TlvProperties(FirmwareVersion(*c));
    if (answer.size() > outputLength) return Finish(*c, what, STATUS_BUFFER_TOO_SMALL, Ifd::kErrorInsufficientBuffer);
    std::memcpy(output, answer.data(), answer.size());
    *returned = answer.size();
    return Finish(*c, what, STATUS_SUCCESS, Ifd::kSuccess);
  }
  std::vector<uint8_t> answer(verdict.outputLength);
  size_t got = 0;
  const NTSTATUS status = Ioctl(*c, code, input, inputLength, answer.data(), answer.size(), &got);
  const Ifd result = ToIfd(status);
  if (result == Ifd::kSuccess) {
    // With no room asked for, the answer vector has no storage at all to copy from.
    if (got != 0) std::memcpy(output, answer.data(), got);
    *returned = got;
  }
  return Finish(*c, what, status, result);
}

bool TakePollingFunction(uint32_t lun) {
  auto c = FindChannel(lun);
  return c && !c->pollingFunctionTaken.exchange(true);
}

// Ends a held request and waits for it: the handle closes only once none of its requests is
// outstanding.
static void CancelHeld(Channel &c) {
  if (!c.held) return;
  c.held->Cancel();
  if (!c.held->WaitFor(10000)) {
    LogError("reader " + std::to_string(c.reader) + ": the held card-tracking request did not end when cancelled");
  }
  c.held.reset();
}

Ifd WaitForCardEvent(uint32_t lun, int timeoutMs) {
  auto c = FindChannel(lun);
  if (!c) return Ifd::kNoSuchDevice;
  std::unique_lock<std::mutex> guard(c->trackingLock);
  // pcscd has looked since the card left: from now on presence is told as it is.
  c->leftUnreported.store(false);
  if (c->stopping.load()) return Ifd::kSuccess;
  if (c->pendingStop) {
    // A stop came between two waits (pcscd about to close the reader, for one): had it been
    // dropped, this wait would hold pcscd's polling thread, and whoever joins it, for the
    // whole timeout.
    c->pendingStop = false;
    return Ifd::kSuccess;
  }
  // A loss of power that pcscd has not heard of yet: it asks for presence before any wait.
  if (c->powerLost.load()) return Ifd::kSuccess;
  // pcscd was told otherwise since the held request was made (a loss of power reported the card
  // gone while the request waits for it to leave, for one): the request waits for an event pcscd
  // no longer expects, which a driver need not ever report. It goes, and the state is read anew.
  if (c->held && !c->held->Done()) {
    const int reported = c->reported.load();
    if (reported >= 0 && (c->heldCode == IOCTL_SMARTCARD_IS_ABSENT) != (reported == 1)) CancelHeld(*c);
  }
  if (!c->held) {
    ULONG state = SCARD_UNKNOWN;
    const NTSTATUS status = ReadCardState(*c, &state);
    if (!NT_SUCCESS(status)) return Finish(*c, "card tracking: state", status, ToIfd(status));
    // Nothing held would end for it: the card reads as present and stays so.
    if (c->powerLost.load()) return Ifd::kSuccess;
    const bool present = state > SCARD_ABSENT;
    // The card may have moved while no request was held (pcscd stops the wait now and then):
    // pcscd has to look before anything is held for the wrong event.
    const int reported = c->reported.load();
    if (reported >= 0 && present != (reported == 1)) {
      if (LogDetail() >= Detail::kCalls) {
        LogDebug("reader " + std::to_string(c->reader) + ": card tracking: the card moved unseen; pcscd looks first");
      }
      return Ifd::kSuccess;
    }
    c->heldCode = present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
    if (LogDetail() >= Detail::kWire) {
      LogDebug("reader " + std::to_string(c->reader) + ": card tracking: waiting for the card to " +
               (present ? "leave" : "come") + " (driver state " + std::to_string(state) + ")");
    }
    c->held = kernel::StartDeviceIoControl(c->handle, c->heldCode, nullptr, 0, 0);
    if (!c->held) return Ifd::kNoSuchDevice;
  }
  // The wait itself runs without the lock, so a stop can cancel the held request meanwhile.
  const std::shared_ptr<kernel::AsyncIoControl> request = c->held;
  c->waiting = true;
  guard.unlock();
  const std::optional<NTSTATUS> done = request->WaitFor(static_cast<uint32_t>(std::max(timeoutMs, 0)));
  guard.lock();
  c->waiting = false;
  if (!done) return Ifd::kSuccess;  // still held for the next call
  if (c->held == request) c->held.reset();
  const std::string what =
      c->heldCode == IOCTL_SMARTCARD_IS_ABSENT ? "card tracking: card left" : "card tracking: card came";
  if (*done == STATUS_CANCELLED) return Ifd::kSuccess;  // stopped, or the state moved under it
  if (NT_SUCCESS(*done) && c->heldCode == IOCTL_SMARTCARD_IS_ABSENT) {
    c->leftUnreported.store(true);
    ULONG state = SCARD_UNKNOWN;
    size_t got = 0;
    if (LogDetail() >= Detail::kCalls &&
        NT_SUCCESS(Ioctl(*c, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &state, sizeof state, &got)) &&
        state > SCARD_ABSENT) {
      LogDebug("reader " + std::to_string(c->reader) +
               ": the card pcscd knew left and another is in its place; "
               "reporting it gone first");
    }
  }
  return Finish(*c, what, *done, NT_SUCCESS(*done) ? Ifd::kSuccess : ToIfd(*done));
}

void StopTracking(Channel &c) {
  c.stopping.store(true);
  // The waiter holds no lock while it waits, so this cancels a request it is waiting for.
  std::lock_guard<std::mutex> guard(c.trackingLock);
  CancelHeld(c);
}

Ifd StopCardEvents(uint32_t lun) {
  // pcscd stops the polling thread's wait whenever it wants the card looked at again (a
  // disconnect that powers the card down, for one), then waits again: only this wait ends, or,
  // when the thread is between two waits, the next one.
  if (auto c = FindChannel(lun)) {
    std::lock_guard<std::mutex> guard(c->trackingLock);
    if (!c->waiting) c->pendingStop = true;
    CancelHeld(*c);
  }
  return Ifd::kSuccess;
}

}  // namespace ifd
