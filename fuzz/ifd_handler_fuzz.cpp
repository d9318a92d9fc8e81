// The IFD handler's IFDHControl and IFDHTransmitToICC, as pcscd hands them any client's buffers:
// the control code, the protocol, the buffer lengths and bytes come from the fuzz input, and go
// through the handler's checks into the hosted driver in front of a virtual reader with a card
// (on the real clock, as inside pcscd). Every call ends with a handler code, never answers more
// bytes than the buffer holds, and raises no verifier finding.
//
// Input: card kind byte, then calls: selector byte (control with a known code, control with a
// raw code, transmit, power action, protocol selection), lengths and bytes.
extern "C" {
#include <PCSC/debuglog.h>
#include <PCSC/ifdhandler.h>
}
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ifd_channel.h"

namespace {

constexpr DWORD kLun = 0;
constexpr int kMaxCalls = 12;
// The smart card requests (control codes as the driver's system numbers them), the PC/SC part 10
// feature request, and the tracking codes a client must not use.
constexpr DWORD kCodes[] = {0x310004, 0x310008, 0x31000C, 0x310014, 0x310028,
                            0x31002C, 0x310030, 0x310038, 0x31003C, 0x42000000 + 3400};

void Open() {
  static bool open = false;
  if (open) return;
  char folder[] = "/tmp/slotrw-ifd-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) __builtin_trap();
  if (IFDHCreateChannelByName(kLun, folder) != IFD_SUCCESS) __builtin_trap();
  open = true;
}

void Control(FuzzedDataProvider &in, DWORD code) {
  const size_t txLength = in.ConsumeIntegralInRange<size_t>(0, 320);
  const DWORD rxLength = in.ConsumeIntegralInRange<DWORD>(0, 320);
  std::vector<UCHAR> tx = in.ConsumeBytes<UCHAR>(txLength);
  tx.resize(txLength);
  auto rx = std::make_unique<UCHAR[]>(rxLength + 1);
  DWORD returned = 0xDEAD;
  IFDHControl(kLun, code, txLength ? tx.data() : nullptr, DWORD(txLength), rx.get(), rxLength, &returned);
  if (returned > rxLength) __builtin_trap();
}

void Transmit(FuzzedDataProvider &in) {
  SCARD_IO_HEADER send{};
  const uint8_t p = in.ConsumeIntegral<uint8_t>();
  send.Protocol = p < 120 ? 0 : p < 240 ? 1 : p;
  const size_t txLength = in.ConsumeIntegralInRange<size_t>(0, 300);
  DWORD rxLength = in.ConsumeIntegralInRange<DWORD>(0, 300);
  const DWORD room = rxLength;
  std::vector<UCHAR> tx = in.ConsumeBytes<UCHAR>(txLength);
  tx.resize(txLength);
  auto rx = std::make_unique<UCHAR[]>(room + 1);
  SCARD_IO_HEADER recv{};
  IFDHTransmitToICC(kLun, send, txLength ? tx.data() : nullptr, DWORD(txLength), rx.get(), &rxLength, &recv);
  if (rxLength > room) __builtin_trap();
}

}  // namespace

// pcscd's logging, which the handler calls: refusals of hostile requests are expected by the
// thousand here, so nothing is printed; verifier findings are counted by the host itself.
void log_msg(const int, const char *, ...) {}
void log_msg_rv(const int, unsigned int, const char *, ...) {}
void log_xxd(const int, const char *, const unsigned char *, const int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Open();
  FuzzedDataProvider in(data, size);
  if (!ifdfuzz::InsertCard(kLun, in.ConsumeIntegralInRange<int>(0, 2))) __builtin_trap();
  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  IFDHPowerICC(kLun, IFD_POWER_UP, atr, &atrLength);
  for (int i = 0; i < kMaxCalls && in.remaining_bytes() > 0; ++i) {
    const uint8_t selector = in.ConsumeIntegralInRange<uint8_t>(0, 5);
    switch (selector) {
      case 0: Control(in, kCodes[in.ConsumeIntegralInRange<size_t>(0, sizeof kCodes / sizeof kCodes[0] - 1)]); break;
      case 1: Control(in, in.ConsumeIntegral<uint32_t>()); break;
      case 2:
      case 3: Transmit(in); break;
      case 4: {
        const DWORD actions[] = {IFD_POWER_UP, IFD_POWER_DOWN, IFD_RESET};
        atrLength = in.ConsumeIntegralInRange<DWORD>(0, sizeof atr);
        const DWORD room = atrLength;
        IFDHPowerICC(kLun, actions[in.ConsumeIntegralInRange<int>(0, 2)], atr, &atrLength);
        if (atrLength > room) __builtin_trap();
        break;
      }
      default: IFDHSetProtocolParameters(kLun, in.ConsumeIntegralInRange<DWORD>(0, 4), 0, 0, 0, 0); break;
    }
  }
  if (ifdfuzz::Findings() != 0) __builtin_trap();
  return 0;
}
