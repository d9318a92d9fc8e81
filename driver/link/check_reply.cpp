// Acceptance test for a block received from the reader.
#include "reader_link.h"

NTSTATUS SlotCheckReply(PUCHAR Block, ULONG Length) {
  UCHAR Lrc = 0;
  ULONG Index;

  // Anything shorter than an empty block cannot be measured against its own LEN.
  if (Block == NULL || Length < 4 || Length > SLOT_BUFFER_SIZE) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (Length != (ULONG)Block[2] + 4) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (Block[0] != SLOT_NAD_READER && Block[0] != 0x00) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  for (Index = 0; Index < Length - 1; Index++) {
    Lrc ^= Block[Index];
  }
  if (Lrc != Block[Length - 1]) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // The reader's R-blocks with error: it did not take our last block.
  switch (Block[1]) {
    case 0x81:
    case 0x82:
    case 0x91:
    case 0x92: return STATUS_INVALID_DEVICE_STATE;
    default: return STATUS_SUCCESS;
  }
}
