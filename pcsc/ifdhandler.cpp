// The entry points pcscd calls (IFD handler API version 3), each handed to the host.
// pcsc-lite declares the handler API for C only.
extern "C" {
#include <PCSC/ifdhandler.h>
}
#include <PCSC/reader.h>

#include <cstring>
#include <mutex>

#include "ifd_host.h"

namespace {

using ifd::Ifd;

static_assert(long(Ifd::kSuccess) == IFD_SUCCESS && long(Ifd::kErrorTag) == IFD_ERROR_TAG &&
              long(Ifd::kErrorPtsFailure) == IFD_ERROR_PTS_FAILURE &&
              long(Ifd::kErrorNotSupported) == IFD_ERROR_NOT_SUPPORTED &&
              long(Ifd::kProtocolNotSupported) == IFD_PROTOCOL_NOT_SUPPORTED &&
              long(Ifd::kErrorPowerAction) == IFD_ERROR_POWER_ACTION &&
              long(Ifd::kCommunicationError) == IFD_COMMUNICATION_ERROR &&
              long(Ifd::kResponseTimeout) == IFD_RESPONSE_TIMEOUT && long(Ifd::kNotSupported) == IFD_NOT_SUPPORTED &&
              long(Ifd::kIccPresent) == IFD_ICC_PRESENT && long(Ifd::kIccNotPresent) == IFD_ICC_NOT_PRESENT &&
              long(Ifd::kNoSuchDevice) == IFD_NO_SUCH_DEVICE &&
              long(Ifd::kErrorInsufficientBuffer) == IFD_ERROR_INSUFFICIENT_BUFFER &&
              long(Ifd::kErrorSetFailure) == IFD_ERROR_SET_FAILURE &&
              long(Ifd::kErrorValueReadOnly) == IFD_ERROR_VALUE_READ_ONLY);

RESPONSECODE Code(Ifd answer) { return static_cast<RESPONSECODE>(answer); }

// pcscd unloads the handler after the last reader closed: what the host and its system keep goes
// with it. A process that ends with readers open keeps everything (threads may still be in it).
struct Unload {
  ~Unload() { ifd::ReleaseHost(); }
} unload;

RESPONSECODE PollForCard(DWORD Lun, int timeout) {
  return Code(ifd::WaitForCardEvent(static_cast<uint32_t>(Lun), timeout));
}

RESPONSECODE StopPolling(DWORD Lun) { return Code(ifd::StopCardEvents(static_cast<uint32_t>(Lun))); }

// The stop routine as clients may learn it: through its gate, made when first asked for (not as
// the handler loads, which must not wait for anything), or not at all. Null when no gate could
// be made: the routine's own address would tell a client where the handler's code lies, so
// then it is not handed out, and pcscd ends a wait by the polling function's timeout instead.
void *StopRoutine() {
  struct StopGate {
    void *gate = ifd::MakeCallGate(reinterpret_cast<void (*)()>(&StopPolling));
    ~StopGate() { ifd::FreeCallGate(gate); }
  };
  static StopGate stopGate;
  if (stopGate.gate == nullptr) {
    static std::once_flag said;
    std::call_once(said, [] {
      ifd::LogError("no call gate could be made (executable memory refused): the stop routine is not handed out");
    });
  }
  return stopGate.gate;
}

// Writes one small value the way pcscd reads capability answers.
template <typename T>
RESPONSECODE Answer(PDWORD Length, PUCHAR Value, T value) {
  if (Length == nullptr || Value == nullptr || *Length < sizeof value) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(Value, &value, sizeof value);
  *Length = sizeof value;
  return IFD_SUCCESS;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  return Code(
      ifd::CreateChannel(static_cast<uint32_t>(Lun), DeviceName ? std::string_view(DeviceName) : std::string_view()));
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD) { return Code(ifd::CreateChannel(static_cast<uint32_t>(Lun), {})); }

RESPONSECODE IFDHCloseChannel(DWORD Lun) { return Code(ifd::CloseChannel(static_cast<uint32_t>(Lun))); }

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      const std::vector<uint8_t> atr = ifd::LastAtr(static_cast<uint32_t>(Lun));
      if (Length == nullptr || (Value == nullptr && *Length != 0)) return IFD_COMMUNICATION_ERROR;
      if (*Length < atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
      if (!atr.empty()) std::memcpy(Value, atr.data(), atr.size());
      *Length = atr.size();
      return IFD_SUCCESS;
    }
    case TAG_IFD_SIMULTANEOUS_ACCESS: return Answer(Length, Value, static_cast<UCHAR>(ifd::kMaxReaders));
    case TAG_IFD_THREAD_SAFE: return Answer(Length, Value, static_cast<UCHAR>(1));
    case TAG_IFD_SLOTS_NUMBER: return Answer(Length, Value, static_cast<UCHAR>(1));
    case TAG_IFD_SLOT_THREAD_SAFE: return Answer(Length, Value, static_cast<UCHAR>(0));
    case TAG_IFD_POLLING_THREAD_KILLABLE: return Answer(Length, Value, static_cast<UCHAR>(0));
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
      // A client's SCardGetAttrib arrives here too: only pcscd's own question, asked once as it
      // sets the reader up, gets the address (any other reads as an unknown tag).
      if (!ifd::TakePollingFunction(static_cast<uint32_t>(Lun))) return IFD_ERROR_TAG;
      return Answer(Length, Value, &PollForCard);
    case TAG_IFD_STOP_POLLING_THREAD: {
      void *gate = StopRoutine();
      return gate == nullptr ? IFD_ERROR_TAG : Answer(Length, Value, gate);
    }
    case SCARD_ATTR_MAXINPUT: return Answer(Length, Value, static_cast<DWORD>(ifd::kMaxApdu));
    default: break;
  }
  if (Length == nullptr) return IFD_COMMUNICATION_ERROR;
  size_t length = *Length;
  const Ifd answer = ifd::GetAttribute(static_cast<uint32_t>(Lun), static_cast<uint32_t>(Tag), Value, &length);
  if (answer == Ifd::kSuccess) *Length = static_cast<DWORD>(length);
  return Code(answer);
}

// Nothing of the reader can be set: a tag it answers is read-only, any other is not its tag.
RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD, PUCHAR) {
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING:
    case SCARD_ATTR_MAXINPUT: return IFD_ERROR_VALUE_READ_ONLY;
    default: break;
  }
  UCHAR value[256];
  size_t length = sizeof value;
  const Ifd answer = ifd::GetAttribute(static_cast<uint32_t>(Lun), static_cast<uint32_t>(Tag), value, &length);
  if (answer == Ifd::kSuccess || answer == Ifd::kErrorInsufficientBuffer) return IFD_ERROR_VALUE_READ_ONLY;
  return answer == Ifd::kNoSuchDevice ? IFD_NO_SUCH_DEVICE : IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
  return Code(ifd::SetProtocol(static_cast<uint32_t>(Lun), static_cast<uint32_t>(Protocol)));
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  size_t length = AtrLength ? *AtrLength : 0;
  const Ifd answer =
      ifd::Power(static_cast<uint32_t>(Lun), static_cast<uint32_t>(Action), Atr, AtrLength ? &length : nullptr);
  if (AtrLength) *AtrLength = static_cast<DWORD>(length);
  return Code(answer);
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  // pcscd numbers the protocols 0 (T=0) and 1 (T=1) here, unlike everywhere else.
  uint32_t protocol;
  if (SendPci.Protocol == 0)
    protocol = SCARD_PROTOCOL_T0;
  else if (SendPci.Protocol == 1)
    protocol = SCARD_PROTOCOL_T1;
  else
    return IFD_PROTOCOL_NOT_SUPPORTED;
  if (RxLength == nullptr) return IFD_COMMUNICATION_ERROR;
  size_t length = *RxLength;
  const Ifd answer = ifd::Transmit(static_cast<uint32_t>(Lun), protocol, TxBuffer, TxLength, RxBuffer, &length);
  *RxLength = static_cast<DWORD>(length);
  if (RecvPci != nullptr) {
    RecvPci->Protocol = SendPci.Protocol;
    RecvPci->Length = 0;
  }
  return Code(answer);
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  size_t returned = 0;
  const Ifd answer = ifd::Control(static_cast<uint32_t>(Lun), static_cast<uint32_t>(dwControlCode), TxBuffer, TxLength,
                                  RxBuffer, RxLength, &returned);
  if (pdwBytesReturned != nullptr) *pdwBytesReturned = static_cast<DWORD>(returned);
  return Code(answer);
}

RESPONSECODE IFDHICCPresence(DWORD Lun) { return Code(ifd::Presence(static_cast<uint32_t>(Lun))); }

}  // extern "C"
