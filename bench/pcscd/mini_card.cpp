// The bench's minimal card.
#include "mini_card.h"

#include <cstring>

namespace minicard {

// Every answer ends in SW1 SW2; errors are those two bytes alone at offset 0.
size_t Card::Process(const uint8_t *a, size_t n, uint8_t *rx) {
  auto sw = [&](size_t at, uint8_t sw1, uint8_t sw2) {
    rx[at] = sw1;
    rx[at + 1] = sw2;
    return at + 2;
  };
  if (n < 4) return sw(0, 0x67, 0x00);
  // Le exists only for a 5-byte APDU, where 0 means 256; 00 84 00 00 08 gives le 8, lc 0.
  const size_t le = n == 5 ? (a[4] == 0 ? 256 : a[4]) : 0;
  const size_t lc = n > 5 ? a[4] : 0;
  // Lc 3 needs n of 8 (no Le) or 9 (trailing Le); any other length is 67 00.
  if (n > 5 && (lc == 0 || (n != 5 + lc && n != 6 + lc))) return sw(0, 0x67, 0x00);
  // P1 P2 big-endian: 01 F0 is offset 496.
  const size_t offset = size_t{a[2]} << 8 | a[3];
  switch (a[1]) {
    case 0x84:  // GET CHALLENGE
      if (le == 0 || le > 32) return sw(0, 0x67, 0x00);
      // challenge_ keeps counting across calls and wraps after 255.
      for (size_t i = 0; i < le; ++i) rx[i] = ++challenge_;
      return sw(le, 0x90, 0x00);
    case 0xB0:  // READ BINARY
      if (le == 0) return sw(0, 0x67, 0x00);
      // Offset 1000 with le 32 ends at 1032, past 1024, so 6B 00.
      if (offset + le > kFileSize) return sw(0, 0x6B, 0x00);
      std::memcpy(rx, file_ + offset, le);
      return sw(le, 0x90, 0x00);
    case 0xD6:  // UPDATE BINARY
      if (lc == 0) return sw(0, 0x67, 0x00);
      if (offset + lc > kFileSize) return sw(0, 0x6B, 0x00);
      std::memcpy(file_ + offset, a + 5, lc);
      return sw(0, 0x90, 0x00);
    case 0xA4:  // SELECT
      return sw(0, 0x90, 0x00);
  }
  return sw(0, 0x6D, 0x00);
}

}  // namespace minicard
