// The library's T=1 engine against a hostile card: the card's blocks come from the fuzz input,
// whole and raw (any NAD, PCB, LEN, EDC, any length up to the reply buffer). The engine must
// end every exchange (success or a clean error) within a bounded number of blocks, never write
// past the caller's reply buffer, and report no more answer bytes than it holds.
//
// Input: IFSC, EDC kind and reply room, the APDU length, then the card's blocks, each a length
// byte and its bytes. A block the input runs out of is "no reply".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "smclib_private.h"

namespace {

constexpr ULONG kBlockBuffer = 288;
// Well above the engine's own retry and resynchronisation bounds for the blocks an input can
// hold; an exchange still running after this many is stuck.
constexpr int kMaxTurns = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto ext = std::make_unique<SMARTCARD_EXTENSION>();
  PSMARTCARD_EXTENSION x = ext.get();
  std::vector<UCHAR> requestBlock(kBlockBuffer), replyBlock(kBlockBuffer);
  x->SmartcardRequest.Buffer = requestBlock.data();
  x->SmartcardRequest.BufferSize = kBlockBuffer;
  x->SmartcardReply.Buffer = replyBlock.data();
  x->SmartcardReply.BufferSize = kBlockBuffer;
  x->T1.IFSC = in.ConsumeIntegral<UCHAR>();
  x->T1.IFSD = 252;
  x->CardCapabilities.T1.EDC = in.ConsumeBool() ? T1_CRC : T1_LRC;

  // The caller's request: T=1 header and an APDU; the reply buffer is exactly as large as said.
  const ULONG room = in.ConsumeIntegralInRange<ULONG>(0, 8 + 300);
  const size_t apduLength = in.ConsumeIntegralInRange<size_t>(0, 300);
  std::vector<UCHAR> request = {0x02, 0, 0, 0, 0x08, 0, 0, 0};
  for (size_t i = 0; i < apduLength; ++i) request.push_back(UCHAR(i));
  auto reply = std::make_unique<UCHAR[]>(room == 0 ? 1 : room);
  ULONG_PTR information = 0;
  x->IoRequest.RequestBuffer = request.data();
  x->IoRequest.RequestBufferLength = ULONG(request.size());
  x->IoRequest.ReplyBuffer = room == 0 ? nullptr : reply.get();
  x->IoRequest.ReplyBufferLength = room;
  x->IoRequest.Information = &information;

  NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
  int turns = 0;
  while (status == STATUS_MORE_PROCESSING_REQUIRED) {
    if (++turns > kMaxTurns) __builtin_trap();
    x->T1.NAD = 0;
    x->SmartcardRequest.BufferLength = 0;
    if (SmartcardT1Request(x) != STATUS_SUCCESS) break;
    if (x->SmartcardRequest.BufferLength > kBlockBuffer) __builtin_trap();
    const size_t length = in.ConsumeIntegralInRange<size_t>(0, kBlockBuffer);
    const std::vector<UCHAR> block = in.ConsumeBytes<UCHAR>(length);
    if (!block.empty()) memcpy(replyBlock.data(), block.data(), block.size());
    x->SmartcardReply.BufferLength = ULONG(block.size());
    status = SmartcardT1Reply(x);
  }
  if (status == STATUS_SUCCESS && (information < 8 || information > room)) __builtin_trap();
  return 0;
}
