// Card power, protocol selection and data exchange against a reader whose answers come from the
// fuzz input: before each operation the input may script the reader's next answer (its INF
// exactly: header, status byte and data, chained by the reader when long), a status byte with
// data, or one of the reader's link faults. The operations go through the whole driver as a
// client sends them. Each must end with the right answer or a clean error, no verifier finding,
// nothing written past a buffer, nothing left held or allocated.
//
// Input: card kind byte, then steps: fault selector byte [fault arguments], operation byte
// [operation arguments].
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "device_extension.h"
#include "driver_host.h"

namespace {

constexpr sim::CardKind kKinds[] = {sim::CardKind::kT0, sim::CardKind::kT1, sim::CardKind::kDual,
                                    sim::CardKind::kInverse};
constexpr int kMaxSteps = 16;

std::vector<UCHAR> Ulong(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

void ScriptFault(sim::Reader &reader, FuzzedDataProvider &in) {
  using sim::Fault;
  using sim::FaultKind;
  switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0:
    case 1: return;  // no fault: the reader answers as its firmware would
    case 2: {
      const size_t length = in.ConsumeIntegralInRange<size_t>(0, 300);
      reader.AddFault(Fault::Of(FaultKind::kAnswer).Data(in.ConsumeBytes<uint8_t>(length)));
      return;
    }
    case 3: {
      const uint8_t status = in.ConsumeIntegral<uint8_t>();
      const size_t length = in.ConsumeIntegralInRange<size_t>(0, 40);
      reader.AddFault(Fault::Of(FaultKind::kStatus).Value(status).Data(in.ConsumeBytes<uint8_t>(length)));
      return;
    }
    case 4: reader.AddFault(Fault::Of(FaultKind::kWtx).Count(in.ConsumeIntegralInRange<uint32_t>(1, 40))); return;
    case 5: reader.AddFault(Fault::Of(FaultKind::kPullCard)); return;
    case 6: reader.AddFault(Fault::Of(FaultKind::kMuteCard).Count(in.ConsumeIntegralInRange<uint32_t>(1, 3))); return;
    case 7: reader.AddFault(Fault::Of(FaultKind::kParity).Index(in.ConsumeIntegralInRange<uint32_t>(0, 260))); return;
    case 8: reader.AddFault(Fault::Of(FaultKind::kBadLrc)); return;
    case 9: reader.AddFault(Fault::Of(FaultKind::kNoReply).Count(in.ConsumeIntegralInRange<uint32_t>(1, 4))); return;
    case 10:
      reader.AddFault(Fault::Of(FaultKind::kGap)
                          .Index(in.ConsumeIntegralInRange<uint32_t>(0, 260))
                          .Us(in.ConsumeIntegralInRange<uint64_t>(0, 3000000)));
      return;
    case 11: reader.AddFault(Fault::Of(FaultKind::kRError).Count(in.ConsumeIntegralInRange<uint32_t>(1, 4))); return;
    case 12: reader.AddFault(Fault::Of(FaultKind::kBadLen).Value(in.ConsumeIntegral<uint8_t>())); return;
    default:
      reader.AddFault(Fault::Of(FaultKind::kStuckBusy).Us(in.ConsumeIntegralInRange<uint64_t>(1, 3000000)));
      return;
  }
}

void Operate(fuzzhost::DriverHost &host, FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
    case 1: {
      const ULONG minor = in.ConsumeBool() ? SCARD_COLD_RESET : SCARD_WARM_RESET;
      const std::vector<UCHAR> request = Ulong(minor);
      host.Ioctl(IOCTL_SMARTCARD_POWER, request.data(), 4, in.ConsumeIntegralInRange<ULONG>(0, 64));
      return;
    }
    case 2: {
      const std::vector<UCHAR> request = Ulong(SCARD_POWER_DOWN);
      host.Ioctl(IOCTL_SMARTCARD_POWER, request.data(), 4, 0);
      return;
    }
    case 3: {
      const std::vector<UCHAR> request = Ulong(in.ConsumeIntegralInRange<ULONG>(0, 3));
      host.Ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, request.data(), 4, 4);
      return;
    }
    case 4: host.Poll(); return;
    default: {
      std::vector<UCHAR> request = Ulong(in.ConsumeBool() ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1);
      const std::vector<UCHAR> length = Ulong(8);
      request.insert(request.end(), length.begin(), length.end());
      const std::vector<UCHAR> apdu = in.ConsumeBytes<UCHAR>(in.ConsumeIntegralInRange<size_t>(0, 270));
      request.insert(request.end(), apdu.begin(), apdu.end());
      const fuzzhost::Reply reply = host.Ioctl(IOCTL_SMARTCARD_TRANSMIT, request.data(), ULONG(request.size()),
                                               in.ConsumeIntegralInRange<ULONG>(0, 8 + 258));
      // A successful exchange always hands back the header and at least SW1 SW2.
      if (reply.status == STATUS_SUCCESS && reply.output.size() < 8 + 2) __builtin_trap();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzhost::DriverHost &host = fuzzhost::Host();
  FuzzedDataProvider in(data, size);
  host.Reset(kKinds[in.ConsumeIntegralInRange<size_t>(0, 3)]);
  for (int i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i) {
    ScriptFault(host.reader(), in);
    Operate(host, in);
  }
  host.CheckNothingLeaked();
  return 0;
}
