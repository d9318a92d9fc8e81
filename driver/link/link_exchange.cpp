// One reader command carried over the block protocol: chaining both ways, acknowledgements,
// waiting time extension, error retries and reassembly of the answer.
#include <string.h>

#include "reader_link.h"

// Protocol control bytes.
#define SLOT_PCB_SEQUENCE 0x40   // N(S) of an I-block
#define SLOT_PCB_MORE_DATA 0x20  // chained I-block
#define SLOT_PCB_R_ACK 0x80      // R-block acknowledging, N(R) in bit 4
#define SLOT_PCB_R_ERROR 0x82    // R-block with error code 2 (other error)
#define SLOT_PCB_RESYNC_REQUEST 0xC0
#define SLOT_PCB_WTX_REQUEST 0xC3
#define SLOT_PCB_WTX_RESPONSE 0xE3

// The WTX response grants this multiple whatever the reader asked for.
#define SLOT_WTX_GRANTED 0x01

// Damaged or missing replies tolerated in one exchange before it is given up.
#define SLOT_MAX_LINK_ERRORS 3

// No block named by the transition.
#define SLOT_BLOCK_NONE 0xFFFFFFFF

// N(R) of our R-blocks: the N(S) we expect next, moved from bit 6 to bit 4.
static UCHAR SlotReceiveNr(PREADER_EXTENSION ReaderExtension) {
  return (UCHAR)((ReaderExtension->ReceiveSequence & SLOT_PCB_SEQUENCE) >> 2);
}

// Builds the block of kind Kind in SendBlock. Returns the number of command bytes it carries.
static ULONG SlotBuildBlock(PREADER_EXTENSION ReaderExtension, ULONG Kind, PUCHAR CommandBytes, ULONG CommandLength,
                            ULONG Remaining) {
  PUCHAR Block = ReaderExtension->SendBlock;
  ULONG InfLength = 0;
  ULONG Carried = 0;
  UCHAR Lrc = 0;
  ULONG Index;

  Block[0] = SLOT_NAD_DRIVER;
  switch (Kind) {
    case SLOT_BLOCK_I:
      ReaderExtension->SendSequence &= SLOT_PCB_SEQUENCE;
      if (Remaining > SLOT_MAX_SEND_INF) {
        Block[1] = ReaderExtension->SendSequence | SLOT_PCB_MORE_DATA;
        InfLength = SLOT_MAX_SEND_INF;
      } else {
        Block[1] = ReaderExtension->SendSequence;
        InfLength = Remaining;
      }
      if (InfLength != 0) {
        memcpy(&Block[3], CommandBytes + (CommandLength - Remaining), InfLength);
      }
      Carried = InfLength;
      break;
    case SLOT_BLOCK_RESYNC: Block[1] = SLOT_PCB_RESYNC_REQUEST; break;
    case SLOT_BLOCK_R_ACK: Block[1] = SLOT_PCB_R_ACK | SlotReceiveNr(ReaderExtension); break;
    case SLOT_BLOCK_WTX_RESPONSE:
      Block[1] = SLOT_PCB_WTX_RESPONSE;
      Block[3] = SLOT_WTX_GRANTED;
      InfLength = 1;
      break;
    default:  // SLOT_BLOCK_R_ERROR
      Block[1] = SLOT_PCB_R_ERROR | SlotReceiveNr(ReaderExtension);
      break;
  }
  Block[2] = (UCHAR)InfLength;
  for (Index = 0; Index < InfLength + 3; Index++) {
    Lrc ^= Block[Index];
  }
  Block[InfLength + 3] = Lrc;
  ReaderExtension->SendLength = InfLength + 4;
  return Carried;
}

// Leaves the answer gathered so far in ReceiveBlock.
static VOID SlotStoreAnswer(PREADER_EXTENSION ReaderExtension, PUCHAR Answer, ULONG Length) {
  memcpy(ReaderExtension->ReceiveBlock, Answer, Length);
  ReaderExtension->ReceiveLength = Length;
}

// The sequence rules of the tracked exchange: whether a reply with control byte Pcb may follow
// the block last tracked (Tracked: the I-block, acknowledgement or resynchronisation sent), and
// what it moves. ReceiveToggled: the reply was a new answer block; NextKind: the block the
// reply asks for (SLOT_BLOCK_R_ACK to fetch a chained answer's next part, else
// SLOT_BLOCK_NONE). FALSE: the reply breaks the sequence.
static BOOLEAN SlotFollowSequence(PREADER_EXTENSION ReaderExtension, UCHAR Tracked, UCHAR Pcb, PBOOLEAN ReceiveToggled,
                                  PULONG NextKind) {
  *ReceiveToggled = FALSE;
  *NextKind = SLOT_BLOCK_NONE;
  switch (Tracked) {
    case 0x00:
    case 0x40:
      if ((Pcb & SLOT_PCB_SEQUENCE) != ReaderExtension->ReceiveSequence) {
        return FALSE;
      } else if (Pcb == 0x00 || Pcb == 0x40) {
        ReaderExtension->SendSequence ^= SLOT_PCB_SEQUENCE;
        ReaderExtension->ReceiveSequence ^= SLOT_PCB_SEQUENCE;
        *ReceiveToggled = TRUE;
      } else if (Pcb == 0x20 || Pcb == 0x60) {
        ReaderExtension->ReceiveSequence ^= SLOT_PCB_SEQUENCE;
        *ReceiveToggled = TRUE;
        *NextKind = SLOT_BLOCK_R_ACK;
      }
      break;
    case 0x20:
    case 0x60:
      // The reader asks for our next block: N(R) is the N(S) after the one just sent.
      if (Pcb == (SLOT_PCB_R_ACK | (((ReaderExtension->SendSequence & SLOT_PCB_SEQUENCE) ^ SLOT_PCB_SEQUENCE) >> 2))) {
        ReaderExtension->SendSequence ^= SLOT_PCB_SEQUENCE;
      } else {
        return FALSE;
      }
      break;
    case 0x80:
    case 0x90:
      // After an acknowledgement only the next answer block, with the N(S) asked for, fits.
      if (Pcb == (Tracked == 0x80 ? 0x00 : 0x40)) {
        ReaderExtension->SendSequence ^= SLOT_PCB_SEQUENCE;
        ReaderExtension->ReceiveSequence ^= SLOT_PCB_SEQUENCE;
        *ReceiveToggled = TRUE;
      } else if (Pcb == (Tracked == 0x80 ? 0x20 : 0x60)) {
        ReaderExtension->ReceiveSequence ^= SLOT_PCB_SEQUENCE;
        *ReceiveToggled = TRUE;
        *NextKind = SLOT_BLOCK_R_ACK;
      } else {
        return FALSE;
      }
      break;
    case SLOT_PCB_RESYNC_REQUEST: break;
    default: return FALSE;
  }
  return TRUE;
}

// Adds the reply's INF to the answer gathered so far (AnswerRoom bytes at Answer).
static BOOLEAN SlotGatherInf(PREADER_EXTENSION ReaderExtension, PUCHAR Answer, ULONG AnswerRoom, PULONG AnswerLength) {
  ULONG InfLength = ReaderExtension->ReceiveBlock[2];

  // Nothing bounds the sum of a chained answer's INF fields; one that outgrows the answer
  // buffer is refused rather than cut short.
  if (InfLength > AnswerRoom - *AnswerLength) {
    return FALSE;
  }
  memcpy(&Answer[*AnswerLength], &ReaderExtension->ReceiveBlock[3], InfLength);
  *AnswerLength += InfLength;
  return TRUE;
}

// Sends one block of the given kind, carrying command bytes from the Remaining ones for an
// I-block, and reads and checks the reader's reply. Tracked follows the last block the
// sequence rules judge replies against.
static NTSTATUS SlotSendBlock(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Kind, PUCHAR CommandBytes,
                              ULONG CommandLength, PULONG Remaining, PUCHAR Tracked) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  NTSTATUS Status;

  *Remaining -= SlotBuildBlock(ReaderExtension, Kind, CommandBytes, CommandLength, *Remaining);
  // After a resynchronisation or once the answer is being acknowledged no command byte is
  // left. A retry or a WTX response keeps the rest of a chained command, so that the
  // command resumes once the reader acknowledges the chained block it already has.
  if (Kind == SLOT_BLOCK_RESYNC || Kind == SLOT_BLOCK_R_ACK) {
    *Remaining = 0;
  }
  if (Kind != SLOT_BLOCK_WTX_RESPONSE && Kind != SLOT_BLOCK_R_ERROR) {
    *Tracked = ReaderExtension->SendBlock[1];
  }
  Status = SlotPortExchange(SmartcardExtension, Kind == SLOT_BLOCK_RESYNC ? SLOT_TIMING_RESYNC : SLOT_TIMING_COMMAND);
  if (Status == STATUS_SUCCESS) {
    Status = SlotCheckReply(ReaderExtension->ReceiveBlock, ReaderExtension->ReceiveLength);
  }
  return Status;
}

NTSTATUS SlotLinkExchange(PUCHAR CommandBytes, ULONG CommandLength, PSMARTCARD_EXTENSION SmartcardExtension,
                          ULONG FirstBlockKind) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  UCHAR Answer[SLOT_BUFFER_SIZE];
  ULONG AnswerLength = 0;
  ULONG Remaining;
  ULONG Kind = FirstBlockKind;
  ULONG SentKind;
  ULONG NextKind;
  ULONG Errors = 0;
  UCHAR Tracked = 0;
  UCHAR Pcb;
  BOOLEAN ReceiveToggled;
  NTSTATUS Status;

  ReaderExtension->SendLength = 0;
  if (FirstBlockKind > SLOT_BLOCK_R_ERROR) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  Remaining = FirstBlockKind == SLOT_BLOCK_I ? CommandLength : 0;
  if (Remaining != 0 && CommandBytes == NULL) {
    return STATUS_INVALID_PARAMETER;
  }

  for (;;) {
    Status = SlotSendBlock(SmartcardExtension, Kind, CommandBytes, CommandLength, &Remaining, &Tracked);
    SentKind = Kind;
    if (Status != STATUS_SUCCESS) {
      // The count covers the whole exchange: good blocks in between do not reset it.
      Errors++;
      if (Errors >= SLOT_MAX_LINK_ERRORS) {
        SlotStoreAnswer(ReaderExtension, Answer, AnswerLength);
        return Status;
      }
      Kind = SLOT_BLOCK_R_ERROR;
      continue;
    }

    Pcb = ReaderExtension->ReceiveBlock[1];
    if (Pcb == SLOT_PCB_WTX_REQUEST) {
      Kind = SLOT_BLOCK_WTX_RESPONSE;
      continue;
    }

    if (!SlotFollowSequence(ReaderExtension, Tracked, Pcb, &ReceiveToggled, &NextKind)) {
      // ReceiveBlock keeps the rejected block as it came.
      return STATUS_INVALID_DEVICE_STATE;
    }

    if (ReceiveToggled || SentKind == SLOT_BLOCK_I || SentKind == SLOT_BLOCK_R_ACK || SentKind == SLOT_BLOCK_RESYNC) {
      if (!SlotGatherInf(ReaderExtension, Answer, sizeof(Answer), &AnswerLength)) {
        SlotStoreAnswer(ReaderExtension, Answer, AnswerLength);
        return STATUS_BUFFER_OVERFLOW;
      }
    }

    if (NextKind != SLOT_BLOCK_NONE) {
      Kind = NextKind;
    } else if (Remaining != 0) {
      Kind = SLOT_BLOCK_I;
    } else {
      SlotStoreAnswer(ReaderExtension, Answer, AnswerLength);
      return STATUS_SUCCESS;
    }
  }
}
