// The IFSC a T=1 card announces in its ATR.
#include "card_ops.h"

// Interface byte indicators in T0 and every TD byte.
#define SLOT_TA_PRESENT 0x10
#define SLOT_TB_PRESENT 0x20
#define SLOT_TC_PRESENT 0x40
#define SLOT_TD_PRESENT 0x80
#define SLOT_PROTOCOL_MASK 0x0F

// The sizes a card may announce; 0x00 and 0xFF are reserved (ISO/IEC 7816-3).
#define SLOT_IFSC_MIN 0x01
#define SLOT_IFSC_MAX 0xFE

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
        // A reserved size is the card's IFSC byte all the same (a later TA is not), but it
        // leaves the size the library took from the ATR, which refuses it too: stored, 0 would
        // read as "none" and 0xFF as 254 further on, neither what the card said.
        if (Atr[Position] >= SLOT_IFSC_MIN && Atr[Position] <= SLOT_IFSC_MAX) {
          SmartcardExtension->T1.IFSC = Atr[Position];
        }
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
