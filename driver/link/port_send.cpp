// Putting one block on the reader's data register.
#include "reader_link.h"

NTSTATUS SlotPortSend(PSMARTCARD_EXTENSION SmartcardExtension, ULONG ByteLimitMs) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  PUCHAR DataPort = (PUCHAR)(ULONG_PTR)(ReaderExtension->IoBase + READER_DATA_REGISTER);
  PUCHAR StatusPort = (PUCHAR)(ULONG_PTR)(ReaderExtension->IoBase + READER_STATUS_REGISTER);
  ULONG DrainStart;
  ULONG ByteStart;
  ULONG Index;
  UCHAR Status;

  // A length beyond the buffer can only come from a broken caller; refuse it before touching
  // the port rather than put bytes from past SendBlock on the wire.
  if (ReaderExtension->SendLength > sizeof(ReaderExtension->SendBlock)) {
    return STATUS_INVALID_BUFFER_SIZE;
  }

  // Leftovers of an earlier, broken-off reply would be taken for the start of the next one.
  // The first read is blind, so a reader that lost its status still gets one byte drained.
  DrainStart = SlotClockMs();
  for (;;) {
    (VOID) READ_PORT_UCHAR(DataPort);
    Status = READ_PORT_UCHAR(StatusPort);
    if ((Status & READER_STATUS_DATA_READY) == 0) {
      break;
    }
    if (SlotClockMs() - DrainStart >= SLOT_LIMIT_DRAIN_MS) {
      break;
    }
  }

  for (Index = 0; Index < ReaderExtension->SendLength; Index++) {
    Status = READ_PORT_UCHAR(StatusPort);
    // The limit runs from this first poll; it is read only when there is a wait to time, so a
    // reader that takes each byte at once costs no time check per byte.
    if (Status & READER_STATUS_BUSY) {
      ByteStart = SlotClockMs();
      while (Status & READER_STATUS_BUSY) {
        if (SlotClockMs() - ByteStart > ByteLimitMs) {
          return STATUS_IO_TIMEOUT;
        }
        Status = READ_PORT_UCHAR(StatusPort);
      }
    }
    WRITE_PORT_UCHAR(DataPort, ReaderExtension->SendBlock[Index]);
  }

  return STATUS_SUCCESS;
}
