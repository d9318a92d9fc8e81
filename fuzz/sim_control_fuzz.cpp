// The virtual reader's control lines, as any local program may send them to its socket: each
// line of the input goes through the parser to the reader. Every reply is one short "ok" or
// "error" line; the reader keeps a timing a real reader could have, and still answers the
// status register afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
#include "sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = [] {
    kernel::UseVirtualClock(0);
    return true;
  }();
  (void)once;
  auto reader = std::make_unique<sim::Reader>(0x3A0);
  std::string_view text(reinterpret_cast<const char *>(data), size);
  int lines = 0;
  while (!text.empty() && lines++ < 64) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A recording makes a file wherever the line says: not from the fuzzer.
    if (line.find("record") != std::string_view::npos) continue;
    const std::string reply = sim::HandleControlLine(*reader, line);
    if (reply.rfind("ok", 0) != 0 && reply.rfind("error ", 0) != 0) __builtin_trap();
    if (reply.find('\n') != std::string::npos) __builtin_trap();
    // A line over the limit (a carriage return before the newline not counted) is refused as such.
    const size_t body = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (body > sim::kControlMaxLine && reply != "error line too long") __builtin_trap();
    // The longest reply is a status line with a 256-byte ATR in hex.
    if (reply.size() > 700) __builtin_trap();
    const sim::Timing t = reader->GetTiming();
    if (t.rxGapUs < sim::kMinRxGapUs || t.rxGapUs <= t.byteInUs || t.wtxThresholdUs > sim::kMaxWtxThresholdUs ||
        t.wtxThresholdUs == 0 || t.maxInf == 0 || t.maxInf > 254) {
      __builtin_trap();
    }
    (void)reader->ReadPort(1);
  }
  return 0;
}
