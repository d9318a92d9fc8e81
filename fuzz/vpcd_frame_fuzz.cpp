// The frame parser of the card emulator's socket against a hostile emulator: the stream comes
// from the fuzz input, cut into reads of any size. The messages it hands out must be exactly
// the frames a plain reading of the whole stream finds, each within the limit, and it must hold
// no more than one frame's bytes; once the stream is spoiled it takes nothing more. Each
// message goes through the ATR check as well.
//
// Input: the stream bytes from the front; the read sizes (1 to 64) from the back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "atr_info.h"
#include "vpcd_frame.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> stream = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 100000));

  // The plain reading: frames one after the other until one is empty, too long or cut short.
  std::vector<sim::Bytes> expected;
  bool spoiled = false;
  for (size_t at = 0; at + 2 <= stream.size();) {
    const size_t length = size_t{stream[at]} << 8 | stream[at + 1];
    if (length == 0 || length > sim::kVpcdMaxCardMessage) {
      spoiled = true;
      break;
    }
    if (at + 2 + length > stream.size()) break;
    expected.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at + 2),
                          stream.begin() + static_cast<ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }

  sim::VpcdReader reader;
  std::vector<sim::Bytes> got;
  size_t at = 0;
  bool sawError = false;
  while (at < stream.size()) {
    const size_t chunk = std::min(stream.size() - at, in.ConsumeIntegralInRange<size_t>(1, 64));
    size_t fed = 0;
    while (fed < chunk) {
      const size_t n = reader.Feed(std::span(stream).subspan(at + fed, chunk - fed));
      fed += n;
      Check(reader.Pending() <= 2 + sim::kVpcdMaxCardMessage);
      sim::Bytes message;
      const sim::VpcdReader::Next next = reader.Take(&message);
      if (next == sim::VpcdReader::Next::kMessage) {
        Check(!message.empty() && message.size() <= sim::kVpcdMaxCardMessage);
        std::string why;
        if (sim::VpcdAtrUsable(message, &why)) {
          Check(sim::ParseAtr(message).wellFormed);
        } else {
          Check(!why.empty());
        }
        got.push_back(std::move(message));
        continue;
      }
      if (next != sim::VpcdReader::Next::kNeedMore) {
        sawError = true;
        Check(reader.Feed(std::span(stream).subspan(at + fed)) == 0);  // spoiled: nothing more taken
        break;
      }
      Check(n > 0 || fed == chunk);
    }
    if (sawError) break;
    at += chunk;
  }
  Check(got == expected);
  Check(sawError == spoiled);
  return 0;
}
