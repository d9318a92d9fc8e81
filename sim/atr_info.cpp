// ATR interface-byte walk for the card models.
#include "atr_info.h"

namespace sim {

// Walks the ATR in groups: y holds the presence bits of the next group's TA, TB, TC and TD. T=1
// parameters come only from group 3 on, after a TD that announced T=1, and only the first TA and
// TB count. A truncated ATR returns at once with wellFormed still false.
AtrInfo ParseAtr(const Bytes &atr) {
  AtrInfo info;
  if (atr.size() < 2) return info;
  size_t p = 1;
  uint8_t y = atr[1] >> 4;
  int group = 1;
  int protocol = 0;  // protocol of the bytes in the current group (group 1 and 2: global / T=0)
  bool sawT1Ta = false;
  bool sawT1Tb = false;
  for (;;) {
    const bool t1Group = group >= 3 && protocol == 1;
    if (y & 0x1) {
      if (++p >= atr.size()) return info;
      if (t1Group && !sawT1Ta) {
        info.ifsc = atr[p];
        sawT1Ta = true;
      }
    }
    if (y & 0x2) {
      if (++p >= atr.size()) return info;
      if (t1Group && !sawT1Tb) {
        info.bwi = atr[p] >> 4;
        info.cwi = atr[p] & 0x0F;
        sawT1Tb = true;
      }
    }
    if (y & 0x4) {
      if (++p >= atr.size()) return info;
    }
    if (!(y & 0x8)) break;
    if (++p >= atr.size()) return info;
    const uint8_t td = atr[p];
    protocol = td & 0x0F;
    if (group == 1) info.firstProtocol = protocol;
    if (protocol == 0) info.offersT0 = true;
    if (protocol == 1) info.offersT1 = true;
    y = td >> 4;
    ++group;
  }
  if (group == 1) info.offersT0 = true;  // no TD1: T=0 only
  const size_t historical = atr[1] & 0x0F;
  const bool hasTck = info.offersT1 || (info.firstProtocol != 0);
  // p is the index of the last interface byte; after it come the historical bytes and TCK if
  // required. Example: 3B 02 14 50 gives p = 1, 2 historical bytes, no TCK: 1 + 1 + 2 = 4 <= 4.
  info.wellFormed = p + 1 + historical + (hasTck ? 1 : 0) <= atr.size();
  return info;
}

uint64_t BlockWaitingUs(uint8_t bwi) {
  if (bwi > 9) bwi = 9;
  // Capped at 9. Example: bwi 4 gives 16 * 100000 + 1144 = 1601144 us.
  return (uint64_t{1} << bwi) * 100000 + 11 * 104;
}

}  // namespace sim
