// Hex text, LRC and the wire trace rendering shared by the control socket, tests and the demo.
#include <cstdio>

#include "sim.h"

namespace sim {

// A '\0' separator means none. Example: 3B 02 with ':' gives "3B:02". Three characters per byte in
// the reserve cover the separators.
std::string HexString(std::span<const uint8_t> bytes, char separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && separator != '\0') out.push_back(separator);
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Takes either case of digit; spaces and colons may stand only between pairs. "3b:02" parses, "3
// b" and "3b0" fail, as does any other character. More than maxBytes fails instead of truncating.
std::optional<Bytes> ParseHex(std::string_view text, size_t maxBytes) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') {
      if (high >= 0) return std::nullopt;  // a separator may not split a pair
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
      continue;
    }
    // Checked before appending, so the result never exceeds maxBytes.
    if (out.size() >= maxBytes) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | digit));
    high = -1;
  }
  if (high >= 0) return std::nullopt;
  return out;
}

// XOR of all bytes, 0 for an empty span. So the XOR over a block that ends in its own LRC is 0.
uint8_t Lrc(std::span<const uint8_t> bytes) {
  uint8_t lrc = 0;
  for (uint8_t b : bytes) lrc ^= b;
  return lrc;
}

namespace {

// Microseconds as milliseconds with three decimals, padded to 11 columns. Example: 1234567 gives
// "1234.567 ms" after the padding.
std::string TimeText(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%11llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return text;
}

const char *Arrow(Direction d) { return d == Direction::kToReader ? "->" : "<-"; }

}  // namespace

std::string FormatTraceEntry(const TraceEntry &entry) {
  const uint8_t value[1] = {entry.value};
  std::string line = TimeText(entry.timeUs) + "  " + Arrow(entry.direction) + " " + HexString(value);
  if (entry.parityError) line += "!";
  return line;
}

// Consecutive entries in one direction share a line stamped with the first entry's time. A parity
// error is marked by "!" after that byte.
std::string FormatTrace(std::span<const TraceEntry> entries) {
  std::string out;
  size_t i = 0;
  while (i < entries.size()) {
    const Direction d = entries[i].direction;
    std::string line = TimeText(entries[i].timeUs) + "  " + Arrow(d);
    // Entry i always matches d, so each pass consumes at least one entry and the outer loop ends.
    for (; i < entries.size() && entries[i].direction == d; ++i) {
      const uint8_t value[1] = {entries[i].value};
      line += " " + HexString(value);
      if (entries[i].parityError) line += "!";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace sim
