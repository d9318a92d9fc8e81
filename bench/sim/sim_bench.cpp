// What the virtual reader costs in wall time: whole commands through the port window under
// the virtual clock, as the driver's tests run them.
#include <benchmark/benchmark.h>

#include "clock.h"
#include "sim.h"
#include "wire_port.h"

namespace {

using sim::Bytes;

// One T=0 echo of `range(0)` bytes: a reader command, its answer chained when longer than 254.
void BM_T0Echo(benchmark::State &state) {
  kernel::UseVirtualClock(0);
  sim::Reader reader;
  reader.InsertCard(sim::CardKind::kT0);
  simtest::WirePort port;
  simtest::TestLink link(port);
  link.Resync();
  simtest::ColdReset(link);
  const uint8_t le = static_cast<uint8_t>(state.range(0) & 0xFF);
  for (auto _ : state) {
    auto a = simtest::T0(link, {0x80, 0xEC, 0x00, 0x00, le});
    if (!a) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_T0Echo)->Arg(16)->Arg(256);

// One card T=1 block exchange (GET CHALLENGE) passed through the reader unchanged.
void BM_T1Block(benchmark::State &state) {
  kernel::UseVirtualClock(0);
  sim::Reader reader;
  reader.InsertCard(sim::CardKind::kT1);
  simtest::WirePort port;
  simtest::TestLink link(port);
  link.Resync();
  simtest::ColdReset(link);
  uint8_t ns = 0;
  for (auto _ : state) {
    simtest::Reply r =
        port.Exchange(simtest::Block(0x00, static_cast<uint8_t>(ns << 6), {0x00, 0x84, 0x00, 0x00, 0x08}));
    if (!r.Sound()) state.SkipWithError("exchange failed");
    ns ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_T1Block);

// One status register read (the presence poll's whole cost on the reader side).
void BM_StatusRead(benchmark::State &state) {
  kernel::UseVirtualClock(0);
  sim::Reader reader;
  reader.InsertCard(sim::CardKind::kT0);
  simtest::WirePort port;
  for (auto _ : state) benchmark::DoNotOptimize(port.Status());
}
BENCHMARK(BM_StatusRead);

// The same read on the real clock, as the driver's polling loops pay it under pcscd: the HAL,
// a clock reading and the reader's state lock.
void BM_StatusReadRealClock(benchmark::State &state) {
  kernel::UseRealClock();
  sim::Reader reader;
  reader.InsertCard(sim::CardKind::kT0);
  simtest::WirePort port;
  for (auto _ : state) benchmark::DoNotOptimize(port.Status());
}
BENCHMARK(BM_StatusReadRealClock);

}  // namespace

BENCHMARK_MAIN();
