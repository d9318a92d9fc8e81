// An answer-to-reset from any card: the library's capability parsing, then the driver's walk for
// the T=1 IFSC, as a reset runs them. Neither may read outside the ATR, and a parse the library
// accepts leaves consistent capabilities.
//
// Input: the ATR bytes (up to the buffer the library keeps it in); the length field given to the
// walk may claim the whole buffer, as a hostile reader's answer could make it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "card_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A heap record of its own per input, so any read outside it is caught.
  auto ext = std::make_unique<SMARTCARD_EXTENSION>();
  PSMARTCARD_EXTENSION x = ext.get();
  const size_t room = sizeof x->CardCapabilities.ATR.Buffer;
  const size_t n = size < room ? size : room;
  if (n != 0) memcpy(x->CardCapabilities.ATR.Buffer, data, n);
  x->CardCapabilities.ATR.Length = UCHAR(n);
  x->ReaderCapabilities.CLKFrequency.Default = 3571;
  x->ReaderCapabilities.DataRate.Default = 9600;
  x->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  const NTSTATUS status = SmartcardUpdateCardCapabilities(x);
  if (status == STATUS_SUCCESS) {
    const auto &caps = x->CardCapabilities;
    if (caps.HistoricalChars.Length > sizeof caps.HistoricalChars.Buffer) __builtin_trap();
    if (caps.HistoricalChars.Length > caps.ATR.Length) __builtin_trap();
    if ((caps.Protocol.Supported & ~ULONG(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) != 0) __builtin_trap();
  }
  SlotUpdateT1Ifsc(x);
  // The walk is handed a length past the bytes that arrived as well; it must stay in the buffer.
  x->CardCapabilities.ATR.Length = UCHAR(room);
  SlotUpdateT1Ifsc(x);
  return 0;
}
