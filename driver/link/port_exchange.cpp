// One block out, one block back, with the time limits of a timing kind.
#include "reader_link.h"

// Offset and value of the header byte that marks the card exchange command in a block.
#define SLOT_CARD_EXCHANGE_OFFSET 4
#define SLOT_CARD_EXCHANGE_OPCODE 0x23

// Works out the two limits of the card's T=1 timing from what the ATR told smclib.
static VOID SlotCardT1Limits(PSMARTCARD_EXTENSION SmartcardExtension, PULONG FirstByteLimitMs,
                             PULONG InterByteLimitMs) {
  ULONGLONG FirstByte = SmartcardExtension->CardCapabilities.T1.BWT / 1000;
  ULONG Floor = (KeQueryTimeIncrement() / 10000) * 5;
  ULONG InterByte = SmartcardExtension->CardCapabilities.T1.CWT / 1000;

  if (SmartcardExtension->T1.Wtx != 0) {
    FirstByte *= SmartcardExtension->T1.Wtx;
  }
  // A huge waiting time extension must not wrap round to a short limit.
  *FirstByteLimitMs = FirstByte > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)FirstByte;

  // A character waiting time below a few clock ticks cannot be measured on this clock.
  *InterByteLimitMs = InterByte < Floor ? SLOT_LIMIT_INTER_BYTE_MS : InterByte;
}

NTSTATUS SlotPortExchange(PSMARTCARD_EXTENSION SmartcardExtension, ULONG TimingKind) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  ULONG FirstByteLimitMs;
  ULONG InterByteLimitMs;
  NTSTATUS Status;

  switch (TimingKind) {
    case SLOT_TIMING_COMMAND:
      // The card exchange command waits for the card, which may take far longer than the
      // reader itself; only the block being sent is looked at.
      if (ReaderExtension->SendLength >= 6 &&
          ReaderExtension->SendBlock[SLOT_CARD_EXCHANGE_OFFSET] == SLOT_CARD_EXCHANGE_OPCODE) {
        FirstByteLimitMs = SLOT_LIMIT_CARD_EXCHANGE_MS;
      } else {
        FirstByteLimitMs = SLOT_LIMIT_FIRST_BYTE_MS;
      }
      InterByteLimitMs = SLOT_LIMIT_INTER_BYTE_MS;
      break;
    case SLOT_TIMING_CARD_T1: SlotCardT1Limits(SmartcardExtension, &FirstByteLimitMs, &InterByteLimitMs); break;
    case SLOT_TIMING_RESYNC:
      FirstByteLimitMs = SLOT_LIMIT_RESYNC_MS;
      InterByteLimitMs = SLOT_LIMIT_INTER_BYTE_MS;
      break;
    default: return STATUS_INVALID_PARAMETER;
  }

  Status = SlotPortSend(SmartcardExtension, InterByteLimitMs);
  if (Status != STATUS_SUCCESS) {
    return Status;
  }
  return SlotPortReceive(SmartcardExtension, FirstByteLimitMs, InterByteLimitMs);
}
