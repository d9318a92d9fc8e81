// Error detection codes of T=1 blocks.
#include "smclib_private.h"

UCHAR SmclibLrc(const UCHAR *Data, ULONG Length) {
  UCHAR lrc = 0;
  for (ULONG i = 0; i < Length; ++i) lrc ^= Data[i];
  return lrc;
}

// CRC-16 with the polynomial x^16 + x^12 + x^5 + 1, preset to all ones, bits taken least
// significant first; the block carries it most significant byte first.
USHORT SmclibCrc(const UCHAR *Data, ULONG Length) {
  USHORT crc = 0xFFFF;
  for (ULONG i = 0; i < Length; ++i) {
    crc ^= Data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (USHORT)((crc >> 1) ^ 0x8408) : (USHORT)(crc >> 1);
  }
  return crc;
}
