// The IFSC a T=1 card announces in its ATR.
#include "card_ops.h"

// Interface byte indicators in T0 and every TD byte.
#define SLOT_TA_PRESENT 0x10
#define SLOT_TB_PRESENT 0x20
#define SLOT_TC_PRESENT 0x40
#define SLOT_TD_PRESENT 0x80
#define SLOT_PROTOCOL_MASK 0x0F

VOID SlotUpdateT1Ifsc(PSMARTCARD_EXTENSION SmartcardExtension) {
  PUCHAR Atr = SmartcardExtension->CardCapabilities.ATR.Buffer;
  ULONG Length = SmartcardExtension->CardCapabilities.ATR.Length;
  ULONG Position;
  ULONG Group;
  UCHAR Indicator;
  UCHAR FirstProtocol;
  BOOLEAN Taken = FALSE;

  if (Length > sizeof(SmartcardExtension->CardCapabilities.ATR.Buffer)) {
    Length = sizeof(SmartcardExtension->CardCapabilities.ATR.Buffer);
  }
  // TS and T0 at least.
  if (Length < 2) {
    return;
  }
  Indicator = Atr[1];
  Position = 1;
  if (Indicator & SLOT_TA_PRESENT) Position++;
  if (Indicator & SLOT_TB_PRESENT) Position++;
  if (Indicator & SLOT_TC_PRESENT) Position++;
  if (!(Indicator & SLOT_TD_PRESENT)) {
    return;
  }

  // Every byte read is first checked to lie inside the ATR: an indicator announcing a byte past
  // its end ends the walk.
  Position++;
  if (Position >= Length) {
    return;
  }
  Indicator = Atr[Position];
  FirstProtocol = Indicator & SLOT_PROTOCOL_MASK;
  Group = 2;

  for (;;) {
    if (Indicator & SLOT_TA_PRESENT) {
      Position++;
      if (Position >= Length) {
        return;
      }
      if (!Taken && Group > 2 && FirstProtocol == 1) {
        SmartcardExtension->T1.IFSC = Atr[Position];
        Taken = TRUE;
      }
    }
    if (Indicator & SLOT_TB_PRESENT) Position++;
    if (Indicator & SLOT_TC_PRESENT) Position++;
    if (!(Indicator & SLOT_TD_PRESENT)) {
      return;
    }
    Position++;
    if (Position >= Length) {
      return;
    }
    Indicator = Atr[Position];
    if ((Indicator & SLOT_PROTOCOL_MASK) > 1) {
      return;
    }
    Group++;
  }
}
