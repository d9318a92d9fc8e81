// Device-control requests from any local program: the control code, the input and output
// lengths and the input bytes all come from the fuzz input, and go through the user side into the
// whole driver in front of a virtual reader with a card. Every request must end (a held one is
// cancelled), with no more output than its buffer, no verifier finding, and nothing left counted,
// held or allocated afterwards.
//
// Input: card kind byte, then requests: selector byte (a known smart card code, the vendor
// attribute, a presence poll, or a raw 4-byte code), input length, output length, input bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "device_extension.h"
#include "driver_host.h"

namespace {

constexpr ULONG kCodes[] = {
    IOCTL_SMARTCARD_POWER,        IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,   IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,      IOCTL_SMARTCARD_IS_PRESENT,    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL, IOCTL_SMARTCARD_GET_STATE,     IOCTL_SMARTCARD_GET_LAST_ERROR,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
constexpr sim::CardKind kKinds[] = {sim::CardKind::kT0,      sim::CardKind::kT1,   sim::CardKind::kDual,
                                    sim::CardKind::kInverse, sim::CardKind::kMute, sim::CardKind::kUpsideDown};
constexpr int kMaxRequests = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzhost::DriverHost &host = fuzzhost::Host();
  FuzzedDataProvider in(data, size);
  host.Reset(kKinds[in.ConsumeIntegralInRange<size_t>(0, 5)]);
  for (int i = 0; i < kMaxRequests && in.remaining_bytes() > 0; ++i) {
    const uint8_t selector = in.ConsumeIntegral<uint8_t>();
    ULONG code;
    if (selector < 2 * kCodeCount) {
      code = kCodes[selector % kCodeCount];
    } else if (selector < 2 * kCodeCount + 8) {
      code = IOCTL_SMARTCARD_GET_ATTRIBUTE;  // with the vendor's own attribute, filled in below
    } else if (selector < 2 * kCodeCount + 12) {
      host.Poll();
      continue;
    } else {
      code = in.ConsumeIntegral<uint32_t>();
    }
    const ULONG inputLength = in.ConsumeIntegralInRange<ULONG>(0, 600);
    const ULONG outputLength = in.ConsumeIntegralInRange<ULONG>(0, 600);
    std::vector<UCHAR> input = in.ConsumeBytes<UCHAR>(inputLength);
    input.resize(inputLength);
    if (selector >= 2 * kCodeCount && selector < 2 * kCodeCount + 8 && inputLength >= 4) {
      const ULONG tag = SLOT_ATTR_FIRMWARE_VERSION;
      memcpy(input.data(), &tag, 4);
    }
    host.Ioctl(code, input.empty() ? nullptr : input.data(), inputLength, outputLength);
  }
  host.CheckNothingLeaked();
  return 0;
}
