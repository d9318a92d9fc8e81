// Wall time of whole reader command exchanges against the virtual reader, on the virtual clock:
// what the link itself costs per command, apart from any time the reader and card take.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "clock.h"
#include "reader_link.h"
#include "sim.h"

namespace {

// One virtual reader with a powered T=0 card and the driver's records for it.
class Bench {
 public:
  Bench() {
    kernel::UseVirtualClock();
    kernel::ClockSetPortCostUs(1);
    reader_ = std::make_unique<sim::Reader>();
    readerExtension_ = std::make_unique<READER_EXTENSION>();
    smartcard_ = std::make_unique<SMARTCARD_EXTENSION>();
    readerExtension_->IoBase = reader_->PortBase();
    KeInitializeEvent(&readerExtension_->DelayEvent, SynchronizationEvent, FALSE);
    smartcard_->ReaderExtension = readerExtension_.get();
    reader_->InsertCard(sim::CardKind::kT0);
    ok_ = SlotReaderCommand(SLOT_CMD_RESET_LINK, smartcard_.get()) == STATUS_SUCCESS &&
          SlotReaderCommand(SLOT_CMD_COLD_RESET, smartcard_.get()) == STATUS_SUCCESS;
  }

  bool Ok() const { return ok_; }

  // Sends one T=0 APDU through the card exchange command; true when the reader answered.
  bool Exchange(const std::vector<uint8_t> &apdu) {
    std::copy(apdu.begin(), apdu.end(), readerExtension_->SendBlock);
    readerExtension_->SendLength = static_cast<ULONG>(apdu.size());
    return SlotReaderCommand(SLOT_CMD_CARD_EXCHANGE, smartcard_.get()) == STATUS_SUCCESS &&
           readerExtension_->ReceiveBlock[SLOT_ANSWER_STATUS] == 0x00;
  }

  ULONG AnswerLength() const { return readerExtension_->ReceiveLength; }

 private:
  std::unique_ptr<sim::Reader> reader_;
  std::unique_ptr<READER_EXTENSION> readerExtension_;
  std::unique_ptr<SMARTCARD_EXTENSION> smartcard_;
  bool ok_ = false;
};

// Runs `apdu` once per iteration and reports virtual milliseconds per exchange as a counter.
void RunExchange(benchmark::State &state, const std::vector<uint8_t> &apdu, ULONG answerLength) {
  Bench bench;
  if (!bench.Ok()) {
    state.SkipWithError("card did not power up");
    return;
  }
  const uint64_t startUs = kernel::ClockNowUs();
  for (auto _ : state) {
    if (!bench.Exchange(apdu) || bench.AnswerLength() != answerLength) {
      state.SkipWithError("exchange failed");
      return;
    }
  }
  state.counters["virtual_ms"] = benchmark::Counter(static_cast<double>(kernel::ClockNowUs() - startUs) / 1000.0 /
                                                    static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(apdu.size() + answerLength));
}

// A 255-byte command APDU (echo of 250 bytes): the command is chained over two I-blocks and
// the T=0 card answers 61 FA.
void BM_CardExchange255ByteApdu(benchmark::State &state) {
  std::vector<uint8_t> apdu = {0x80, 0xEC, 0x00, 0x00, 250};
  for (int i = 0; i < 250; ++i) apdu.push_back(static_cast<uint8_t>(i));
  RunExchange(state, apdu, 4 + 2);
}
BENCHMARK(BM_CardExchange255ByteApdu);

// A 250-byte answer (echo with Le only): the answer is chained and acknowledged.
void BM_CardExchange250ByteAnswer(benchmark::State &state) {
  RunExchange(state, {0x80, 0xEC, 0x00, 0x00, 250}, 4 + 250 + 2);
}
BENCHMARK(BM_CardExchange250ByteAnswer);

// The shortest command: GET CHALLENGE of 8 bytes in one block each way.
void BM_CardExchangeShort(benchmark::State &state) { RunExchange(state, {0x00, 0x84, 0x00, 0x00, 0x08}, 4 + 8 + 2); }
BENCHMARK(BM_CardExchangeShort);

}  // namespace

BENCHMARK_MAIN();
