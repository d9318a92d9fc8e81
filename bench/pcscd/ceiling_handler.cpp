// The bench's reference IFD handler: a reader with a card always present that answers every
// APDU at once, with no driver behind it. What pcscd and libpcsclite carry through it is the
// ceiling any reader under pcscd can reach on this machine.
//
// The card behind it is the bench's minimal card (mini_card.h).
extern "C" {
#include <PCSC/ifdhandler.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <mutex>

#include "mini_card.h"

namespace {

using minicard::kAtr;

struct Card {
  std::mutex lock;
  minicard::Card card;
  // pcscd's event thread waits here: nothing ever happens to this card. pcscd stops a wait
  // whenever it wants the card looked at again, then waits again: a stop ends the waits begun
  // before it, not later ones.
  std::condition_variable stop;
  uint64_t stops = 0;
};

Card &TheCard() {
  static Card *card = new Card;
  return *card;
}

RESPONSECODE WaitForEvent(DWORD, int timeoutMs) {
  Card &c = TheCard();
  std::unique_lock<std::mutex> guard(c.lock);
  const uint64_t begun = c.stops;
  c.stop.wait_for(guard, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return c.stops != begun; });
  return IFD_SUCCESS;
}

RESPONSECODE StopWaiting(DWORD) {
  Card &c = TheCard();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.stops;
  }
  c.stop.notify_all();
  return IFD_SUCCESS;
}

template <typename T>
RESPONSECODE Answer(PDWORD length, PUCHAR value, T v) {
  if (length == nullptr || value == nullptr || *length < sizeof v) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(value, &v, sizeof v);
  *length = sizeof v;
  return IFD_SUCCESS;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD, LPSTR) { return IFD_SUCCESS; }
RESPONSECODE IFDHCreateChannel(DWORD, DWORD) { return IFD_SUCCESS; }
RESPONSECODE IFDHCloseChannel(DWORD Lun) { return StopWaiting(Lun); }

RESPONSECODE IFDHGetCapabilities(DWORD, DWORD Tag, PDWORD Length, PUCHAR Value) {
  switch (Tag) {
    case TAG_IFD_ATR:
      if (Length == nullptr || Value == nullptr || *Length < sizeof kAtr) return IFD_ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(Value, kAtr, sizeof kAtr);
      *Length = sizeof kAtr;
      return IFD_SUCCESS;
    case TAG_IFD_SIMULTANEOUS_ACCESS:
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_THREAD_SAFE: return Answer(Length, Value, static_cast<UCHAR>(1));
    case TAG_IFD_SLOT_THREAD_SAFE:
    case TAG_IFD_POLLING_THREAD_KILLABLE: return Answer(Length, Value, static_cast<UCHAR>(0));
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: return Answer(Length, Value, &WaitForEvent);
    case TAG_IFD_STOP_POLLING_THREAD: return Answer(Length, Value, &StopWaiting);
  }
  return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_ERROR_VALUE_READ_ONLY; }
RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) { return IFD_SUCCESS; }

RESPONSECODE IFDHPowerICC(DWORD, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  if (AtrLength == nullptr) return IFD_COMMUNICATION_ERROR;
  if (Action == IFD_POWER_DOWN) {
    *AtrLength = 0;
    return IFD_SUCCESS;
  }
  if (Atr == nullptr || *AtrLength < sizeof kAtr) return IFD_ERROR_POWER_ACTION;
  std::memcpy(Atr, kAtr, sizeof kAtr);
  *AtrLength = sizeof kAtr;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  UCHAR answer[minicard::kMaxAnswer];
  if (RxLength == nullptr || TxBuffer == nullptr) return IFD_COMMUNICATION_ERROR;
  size_t n;
  {
    Card &c = TheCard();
    std::lock_guard<std::mutex> guard(c.lock);
    n = c.card.Process(TxBuffer, TxLength, answer);
  }
  if (RxBuffer == nullptr || *RxLength < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(RxBuffer, answer, n);
  *RxLength = static_cast<DWORD>(n);
  if (RecvPci != nullptr) *RecvPci = SendPci;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD Returned) {
  if (Returned != nullptr) *Returned = 0;
  return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD) { return IFD_ICC_PRESENT; }

}  // extern "C"
