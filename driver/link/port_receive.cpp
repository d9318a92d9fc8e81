// Collecting one block from the reader's data register.
#include "reader_link.h"

// Number of prologue bytes (NAD, PCB, LEN) read before the block length is known.
#define SLOT_PROLOGUE_LENGTH 3

NTSTATUS SlotPortReceive(PSMARTCARD_EXTENSION SmartcardExtension, ULONG FirstByteLimitMs, ULONG InterByteLimitMs) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  PUCHAR DataPort = (PUCHAR)(ULONG_PTR)(ReaderExtension->IoBase + READER_DATA_REGISTER);
  PUCHAR StatusPort = (PUCHAR)(ULONG_PTR)(ReaderExtension->IoBase + READER_STATUS_REGISTER);
  BOOLEAN ParityError = FALSE;
  ULONG Index = 0;
  ULONG BlockLength;
  ULONG Start;
  ULONG LastReading;
  ULONG GapReference;
  LARGE_INTEGER Pause;

  // Relative 1 us: long enough to give the processor away between polls for a reply that
  // may take seconds, short enough not to delay it noticeably.
  Pause.QuadPart = -10;

  Start = SlotClockMs();
  LastReading = Start;
  GapReference = Start;

  // The block length is only known once LEN has arrived, so the prologue is collected first.
  BlockLength = SLOT_PROLOGUE_LENGTH;
  while (Index < BlockLength) {
    if (READ_PORT_UCHAR(StatusPort) & READER_STATUS_DATA_READY) {
      ReaderExtension->ReceiveBlock[Index] = READ_PORT_UCHAR(DataPort);
      if (READ_PORT_UCHAR(StatusPort) & READER_STATUS_PARITY_ERROR) {
        ParityError = TRUE;
      }
      Index++;
      GapReference = LastReading;
      if (Index == SLOT_PROLOGUE_LENGTH) {
        // LEN is one byte, so a block never exceeds 259 bytes and fits ReceiveBlock.
        BlockLength = (ULONG)ReaderExtension->ReceiveBlock[2] + 4;
      }
      continue;
    }

    LastReading = SlotClockMs();
    if (Index == 0) {
      (VOID) KeWaitForSingleObject(&ReaderExtension->DelayEvent, Executive, KernelMode, FALSE, &Pause);
      if (LastReading - Start > FirstByteLimitMs) {
        ReaderExtension->ReceiveLength = 0;
        return STATUS_IO_TIMEOUT;
      }
    } else if (LastReading - GapReference > InterByteLimitMs) {
      ReaderExtension->ReceiveLength = Index;
      return STATUS_IO_TIMEOUT;
    }
  }

  ReaderExtension->ReceiveLength = BlockLength;
  return ParityError ? STATUS_PARITY_ERROR : STATUS_SUCCESS;
}
