// Checks every control request a client sends through pcscd before it reaches the driver.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ifd_host.h"
#include "smclib.h"

namespace ifd {
namespace {

// Reads four bytes in host byte order without an alignment requirement; callers check first that
// at least four bytes are there.
uint32_t Word(const uint8_t *input) {
  uint32_t value;
  std::memcpy(&value, input, sizeof value);
  return value;
}

// Without extra arguments a refusal counts as a buffer-shape problem answered with
// kErrorNotSupported; only the card-control, tracking and unknown-code paths pass their own kind.
ControlVerdict Refuse(std::string why, Ifd code = Ifd::kErrorNotSupported, Refusal kind = Refusal::kBuffers) {
  ControlVerdict v;
  v.refusal = code;
  v.kind = kind;
  v.why = std::move(why);
  return v;
}

// Clamps the length the driver may write to kMaxControlOutput, so a caller asking for more gets at
// most that limit.
ControlVerdict Allow(size_t outputLength) {
  ControlVerdict v;
  v.allowed = true;
  v.outputLength = std::min(outputLength, kMaxControlOutput);
  return v;
}

// Read the way $SLOTRW_IFD_LOG is: once, and only an exact "1" counts.
bool RawFromEnvironment() {
  const char *text = std::getenv("SLOTRW_IFD_RAW_CONTROL");
  return text != nullptr && text[0] == '1' && text[1] == '\0';
}

std::atomic<bool> &Raw() {
  // The environment is read once, on first use; after that only SetRawControl changes the flag, so
  // setting the variable later has no effect.
  static std::atomic<bool> raw{RawFromEnvironment()};
  return raw;
}

// A well-formed power, protocol or transmit request: allowed only for a private pcscd.
ControlVerdict AllowCardControl(const char *what, size_t outputLength) {
  // The request has already passed its shape checks, so this refusal is only about who may ask,
  // not about a malformed request.
  if (!Raw().load()) {
    return Refuse(std::string(what) + " belongs to pcscd, not to a client (SLOTRW_IFD_RAW_CONTROL=1 allows it)",
                  Ifd::kErrorNotSupported, Refusal::kCardControl);
  }
  return Allow(outputLength);
}

}  // namespace

bool RawControlAllowed() { return Raw().load(); }
void SetRawControl(bool allowed) { Raw().store(allowed); }

// Buffer checks come before the switch, so every code, known or not, is refused for a missing
// buffer or oversized input first.
ControlVerdict CheckControl(uint32_t code, const uint8_t *input, size_t inputLength, size_t outputLength) {
  // A null input with zero length passes; only a claimed length with no buffer is a communication
  // error.
  if (inputLength > 0 && input == nullptr) return Refuse("input length without a buffer", Ifd::kCommunicationError);
  if (inputLength > kMaxControlInput) return Refuse("input longer than " + std::to_string(kMaxControlInput) + " bytes");
  switch (code) {
    case kGetFeatureRequest:
    case kGetTlvProperties:
      if (inputLength != 0) return Refuse("the feature request and the properties take no input");
      return Allow(outputLength);
    case IOCTL_SMARTCARD_GET_ATTRIBUTE:
      if (inputLength != 4) return Refuse("an attribute request is one 4-byte tag");
      return Allow(outputLength);
    case IOCTL_SMARTCARD_GET_STATE:
    case IOCTL_SMARTCARD_GET_LAST_ERROR:
      if (inputLength != 0) return Refuse("this request takes no input");
      if (outputLength < 4) return Refuse("the answer is 4 bytes", Ifd::kErrorInsufficientBuffer);
      return Allow(outputLength);
    case IOCTL_SMARTCARD_POWER:
      if (inputLength != 4) return Refuse("a power request is one 4-byte action");
      // Actions are compared as plain numbers, so any value up to SCARD_WARM_RESET passes and
      // anything above is refused.
      if (Word(input) > SCARD_WARM_RESET) return Refuse("unknown power action " + std::to_string(Word(input)));
      return AllowCardControl("card power", outputLength);
    case IOCTL_SMARTCARD_SET_PROTOCOL: {
      if (inputLength != 4) return Refuse("a protocol request is one 4-byte mask");
      const uint32_t mask = Word(input);
      // The mask must be non-empty and contain no bits other than T=0 and T=1; asking for both at
      // once is allowed.
      if (mask == 0 || (mask & ~uint32_t(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) != 0) {
        return Refuse("protocol mask must name T=0 and/or T=1");
      }
      if (outputLength < 4) return Refuse("the answer is 4 bytes", Ifd::kErrorInsufficientBuffer);
      return AllowCardControl("the card's protocol", outputLength);
    }
    case IOCTL_SMARTCARD_TRANSMIT: {
      // This lower bound keeps inputLength - 4 below from wrapping around.
      if (inputLength < sizeof(SCARD_IO_REQUEST) + 4)
        return Refuse("a transmit request is a header and at least 4 APDU bytes");
      SCARD_IO_REQUEST header;
      std::memcpy(&header, input, sizeof header);
      if (header.dwProtocol != SCARD_PROTOCOL_T0 && header.dwProtocol != SCARD_PROTOCOL_T1) {
        return Refuse("transmit header names no protocol T=0 or T=1");
      }
      // The header's own length must cover the header and leave at least 4 APDU bytes; with
      // inputLength 20, cbPciLength may be at most 16.
      if (header.cbPciLength < sizeof header || header.cbPciLength > inputLength - 4) {
        return Refuse("transmit header length " + std::to_string(header.cbPciLength) + " does not fit the request");
      }
      // The answer carries a header back in front of the status bytes, hence room for the header
      // plus SW1 SW2.
      if (outputLength < sizeof header + 2)
        return Refuse("no room for a header and SW1 SW2", Ifd::kErrorInsufficientBuffer);
      return AllowCardControl("transmit", outputLength);
    }
    case IOCTL_SMARTCARD_IS_PRESENT:
    case IOCTL_SMARTCARD_IS_ABSENT:
      return Refuse("card tracking belongs to the reader's polling thread", Ifd::kErrorNotSupported,
                    Refusal::kTracking);
    default: break;
  }
  // 64 bytes hold the fixed text plus eight hex digits, so snprintf never truncates here.
  char text[64];
  std::snprintf(text, sizeof text, "unknown control code 0x%08X", code);
  return Refuse(text, Ifd::kErrorNotSupported, Refusal::kUnknownCode);
}

}  // namespace ifd
