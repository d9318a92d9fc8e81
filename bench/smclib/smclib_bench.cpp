// What the library itself costs per exchange, apart from the reader and the card: parsing an
// ATR, and building and checking the T=1 blocks of one command and its answer.
#include <benchmark/benchmark.h>

#include <vector>

#include "smclib.h"

namespace {

void BM_UpdateCardCapabilities(benchmark::State &state) {
  const UCHAR atr[] = {0x3B, 0x84, 0x81, 0x31, 0xFE, 0x45, 0x53, 0x4C, 0x54, 0x31, 0x00};
  SMARTCARD_EXTENSION ext{};
  ext.ReaderCapabilities.CLKFrequency.Default = 3571;
  memcpy(ext.CardCapabilities.ATR.Buffer, atr, sizeof(atr));
  UCHAR tck = 0;
  for (size_t i = 1; i + 1 < sizeof(atr); ++i) tck ^= atr[i];
  ext.CardCapabilities.ATR.Buffer[sizeof(atr) - 1] = tck;
  ext.CardCapabilities.ATR.Length = sizeof(atr);
  for (auto _ : state) benchmark::DoNotOptimize(SmartcardUpdateCardCapabilities(&ext));
}
BENCHMARK(BM_UpdateCardCapabilities);

// One command of range(0) bytes sent in blocks of IFSC 254, answered by a card that
// acknowledges each piece and then answers with one I-block of 2 bytes.
void BM_T1Command(benchmark::State &state) {
  std::vector<UCHAR> requestBlock(288), replyBlock(288);
  SMARTCARD_EXTENSION ext{};
  ext.SmartcardRequest.Buffer = requestBlock.data();
  ext.SmartcardRequest.BufferSize = 288;
  ext.SmartcardReply.Buffer = replyBlock.data();
  ext.SmartcardReply.BufferSize = 288;
  ext.T1.IFSC = 254;
  ext.T1.IFSD = 252;
  ext.T1.IfsNegotiated = TRUE;
  std::vector<UCHAR> request(8 + state.range(0), 0x5A);
  const UCHAR header[8] = {2, 0, 0, 0, 8, 0, 0, 0};
  memcpy(request.data(), header, sizeof(header));
  std::vector<UCHAR> reply(8 + 16);
  ULONG_PTR information = 0;
  UCHAR cardNs = 0;
  for (auto _ : state) {
    ext.IoRequest.RequestBuffer = request.data();
    ext.IoRequest.RequestBufferLength = ULONG(request.size());
    ext.IoRequest.ReplyBuffer = reply.data();
    ext.IoRequest.ReplyBufferLength = ULONG(reply.size());
    ext.IoRequest.Information = &information;
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    while (status == STATUS_MORE_PROCESSING_REQUIRED) {
      ext.SmartcardRequest.BufferLength = 0;
      SmartcardT1Request(&ext);
      UCHAR pcb = requestBlock[1];
      UCHAR *r = replyBlock.data();
      if (pcb & 0x20) {  // chained: acknowledge
        r[0] = 0;
        r[1] = UCHAR(0x80 | ((((pcb >> 6) & 1) ^ 1) << 4));
        r[2] = 0;
        r[3] = r[1];
        ext.SmartcardReply.BufferLength = 4;
      } else {
        r[0] = 0;
        r[1] = UCHAR(cardNs << 6);
        r[2] = 2;
        r[3] = 0x90;
        r[4] = 0x00;
        r[5] = r[1] ^ 2 ^ 0x90;
        ext.SmartcardReply.BufferLength = 6;
        cardNs ^= 1;
      }
      status = SmartcardT1Reply(&ext);
    }
    if (status != STATUS_SUCCESS) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_T1Command)->Arg(5)->Arg(261)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
