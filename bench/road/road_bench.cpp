// The road of one APDU inside the IFD handler, without pcscd: handler call, IOCTL, smart card
// library, driver, link, port window, virtual reader, on the real clock with instant reader
// timing. What the handler adds to each SCardTransmit; the program to profile it with.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_internal.h"

// pcscd's log, which the handler writes to: to standard error here.
extern "C" void log_msg(const int, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
}

namespace {

constexpr uint32_t kLun = 0;
constexpr uint32_t kT0 = 1, kT1 = 2;

// One channel for the whole program, with the dual card powered under the protocol asked for.
void Prepare(uint32_t protocol) {
  static bool open = false;
  if (!open) {
    std::string folder = "/tmp/slotrw-road-bench-" + std::to_string(getpid());
    if (ifd::CreateChannel(kLun, folder + ".sock") != ifd::Ifd::kSuccess) throw std::runtime_error("no channel");
    auto c = ifd::FindChannel(kLun);
    c->device->SetTiming(*sim::TimingProfile("instant"));
    c->device->InsertCard(sim::CardKind::kDual);
    // The driver sees the card at its next presence poll, within a second.
    for (int i = 0; i < 300 && ifd::Presence(kLun) != ifd::Ifd::kIccPresent; ++i) usleep(10000);
    open = true;
  }
  uint8_t atr[64];
  size_t atrLength = sizeof atr;
  if (ifd::Power(kLun, 500, atr, &atrLength) != ifd::Ifd::kSuccess) throw std::runtime_error("no power up");
  if (ifd::SetProtocol(kLun, protocol) != ifd::Ifd::kSuccess) throw std::runtime_error("no protocol");
  const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02};
  uint8_t rx[258];
  size_t rxLength = sizeof rx;
  if (ifd::Transmit(kLun, protocol, select, sizeof select, rx, &rxLength) != ifd::Ifd::kSuccess) {
    throw std::runtime_error("no SELECT");
  }
}

void Run(benchmark::State &state, uint32_t protocol, const std::vector<uint8_t> &apdu, size_t answer) {
  Prepare(protocol);
  uint8_t rx[258];
  for (auto _ : state) {
    size_t rxLength = sizeof rx;
    if (ifd::Transmit(kLun, protocol, apdu.data(), apdu.size(), rx, &rxLength) != ifd::Ifd::kSuccess ||
        rxLength != answer || rx[answer - 2] != 0x90) {
      state.SkipWithError("APDU failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

const std::vector<uint8_t> kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
const std::vector<uint8_t> kRead = {0x00, 0xB0, 0x00, 0x00, 0x00};
std::vector<uint8_t> Update() {
  std::vector<uint8_t> apdu = {0x00, 0xD6, 0x00, 0x00, 0xFF};
  apdu.resize(5 + 255, 0x5A);
  return apdu;
}

void BM_GetChallengeT0(benchmark::State &state) { Run(state, kT0, kChallenge, 10); }
void BM_GetChallengeT1(benchmark::State &state) { Run(state, kT1, kChallenge, 10); }
void BM_Update255T0(benchmark::State &state) { Run(state, kT0, Update(), 2); }
void BM_Update255T1(benchmark::State &state) { Run(state, kT1, Update(), 2); }
void BM_Read256T0(benchmark::State &state) { Run(state, kT0, kRead, 258); }
void BM_Read256T1(benchmark::State &state) { Run(state, kT1, kRead, 258); }

// For profiling under callgrind (instruction counts are repeatable where wall time is not):
// `road_bench --apdus=N NAME` runs just N APDUs of benchmark NAME (for instance Read256T0)
// after the preparation, outside the benchmark library. Collect with
// --toggle-collect='ifd::Transmit*' to count the APDUs alone.
struct Fixed {
  const char *name;
  uint32_t protocol;
  std::vector<uint8_t> apdu;
  size_t answer;
};

int RunFixed(long count, const std::string &name) {
  const Fixed table[] = {
      {"GetChallengeT0", kT0, kChallenge, 10}, {"GetChallengeT1", kT1, kChallenge, 10},
      {"Update255T0", kT0, Update(), 2},       {"Update255T1", kT1, Update(), 2},
      {"Read256T0", kT0, kRead, 258},          {"Read256T1", kT1, kRead, 258},
  };
  for (const Fixed &f : table) {
    if (name != f.name) continue;
    Prepare(f.protocol);
    uint8_t rx[258];
    for (long i = 0; i < count; ++i) {
      size_t rxLength = sizeof rx;
      if (ifd::Transmit(kLun, f.protocol, f.apdu.data(), f.apdu.size(), rx, &rxLength) != ifd::Ifd::kSuccess ||
          rxLength != f.answer || rx[f.answer - 2] != 0x90) {
        std::fprintf(stderr, "road_bench: APDU %ld failed\n", i);
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "road_bench: no benchmark %s\n", name.c_str());
  return 2;
}

BENCHMARK(BM_GetChallengeT0);
BENCHMARK(BM_GetChallengeT1);
BENCHMARK(BM_Update255T0);
BENCHMARK(BM_Update255T1);
BENCHMARK(BM_Read256T0);
BENCHMARK(BM_Read256T1);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]).rfind("--apdus=", 0) == 0) {
    const int status = RunFixed(std::atol(argv[1] + 8), argv[2]);
    ifd::CloseChannel(kLun);
    return status;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  ifd::CloseChannel(kLun);
  benchmark::Shutdown();
  return 0;
}
