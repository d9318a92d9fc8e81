// The driver's millisecond clock, on which every time limit of the driver is measured.
#include "reader_link.h"

ULONG SlotClockMs(VOID) {
  LONG High1;
  ULONG Low;
  LONG High2;

  // The tick count is written high copy 2, low part, high copy 1; reading in the opposite
  // order and comparing the copies tells a torn read from a consistent one.
  for (;;) {
    High1 = KeTickCount.High1Time.load();
    Low = KeTickCount.LowPart.load();
    High2 = KeTickCount.High2Time.load();
    if (High1 == High2) {
      break;
    }
    YieldProcessor();
  }

  // Counted as 10 ms per tick whatever the real tick length; only the low 32 bits matter, so
  // the high part drops out of the product.
  return Low * 10u;
}
