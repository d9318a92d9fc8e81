// What a card model needs to know of its own ATR: offered protocols and its T=1 parameters.
#pragma once

#include <cstdint>

#include "sim.h"

namespace sim {

struct AtrInfo {
  bool wellFormed = false;  // every announced byte present
  int firstProtocol = 0;    // TD1's protocol, 0 without TD1
  bool offersT0 = false;
  bool offersT1 = false;
  uint8_t ifsc = 32;  // first TA for T=1 (default 32)
  uint8_t bwi = 4;    // from the first TB for T=1 (default 4)
  uint8_t cwi = 13;
};

// Walks the interface bytes of `atr`; never reads past its end.
AtrInfo ParseAtr(const Bytes &atr);

// Block waiting time of a card with `bwi` at the default 9600 bit/s: 11 etu + 2^bwi * 100 ms.
uint64_t BlockWaitingUs(uint8_t bwi);

}  // namespace sim
