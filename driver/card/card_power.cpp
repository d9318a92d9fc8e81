// Card power: cold and warm reset with the answer-to-reset, and power-down.
#include <string.h>

#include "card_ops.h"

// First bytes (TS) of an ATR: direct and inverse convention.
#define SLOT_TS_DIRECT 0x3B
#define SLOT_TS_INVERSE 0x3F

// Puts the card in front of the caller with the ATR now in CardCapabilities.ATR.
static NTSTATUS SlotHandOutAtr(PSMARTCARD_EXTENSION SmartcardExtension) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  ULONG AtrLength = SmartcardExtension->CardCapabilities.ATR.Length;
  NTSTATUS Status;

  SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_POWERED;

  if (SmartcardExtension->IoRequest.ReplyBufferLength < AtrLength ||
      (AtrLength != 0 && SmartcardExtension->IoRequest.ReplyBuffer == NULL)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (AtrLength != 0) {
    memcpy(SmartcardExtension->IoRequest.ReplyBuffer, SmartcardExtension->CardCapabilities.ATR.Buffer, AtrLength);
  }
  if (SmartcardExtension->IoRequest.Information != NULL) {
    *SmartcardExtension->IoRequest.Information = AtrLength;
  }
  ReaderExtension->CardStatus = 1;

  Status = SmartcardUpdateCardCapabilities(SmartcardExtension);
  // The IFSC and IFSD are primed even when the library found fault with the ATR, so the next
  // T=1 exchange never runs on the previous card's sizes.
  SlotUpdateT1Ifsc(SmartcardExtension);
  SmartcardExtension->T1.IFSD = SLOT_T1_IFSD;
  return Status;
}

static NTSTATUS SlotReset(PSMARTCARD_EXTENSION SmartcardExtension, ULONG CommandNumber) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  PSCARD_CARD_CAPABILITIES Card = &SmartcardExtension->CardCapabilities;
  ULONG AnswerLength;
  ULONG AtrLength;

  if (!NT_SUCCESS(SlotReaderCommand(CommandNumber, SmartcardExtension))) {
    return STATUS_IO_TIMEOUT;
  }

  AnswerLength = ReaderExtension->ReceiveLength;
  if (AnswerLength > SLOT_SHORT_RESET_ANSWER) {
    AtrLength = AnswerLength - SLOT_ANSWER_DATA;
    // Longer than any ATR can be: taking part of it would hand out bytes no card sent as one.
    if (AtrLength > SCARD_ATR_LENGTH) {
      return STATUS_UNRECOGNIZED_MEDIA;
    }
    memcpy(Card->ATR.Buffer, ReaderExtension->ReceiveBlock + SLOT_ANSWER_DATA, AtrLength);
    if (Card->ATR.Buffer[0] != SLOT_TS_DIRECT && Card->ATR.Buffer[0] != SLOT_TS_INVERSE) {
      Card->ATR.Length = 0;
      return STATUS_UNRECOGNIZED_MEDIA;
    }
    Card->ATR.Length = (UCHAR)AtrLength;
    memcpy(ReaderExtension->LastAtr.Buffer, Card->ATR.Buffer, AtrLength);
    ReaderExtension->LastAtr.Length = AtrLength;
    return SlotHandOutAtr(SmartcardExtension);
  }

  // Byte 3 exists only in an answer of at least 4 bytes.
  if (AnswerLength > SLOT_ANSWER_STATUS &&
      ReaderExtension->ReceiveBlock[SLOT_ANSWER_STATUS] == SLOT_ANSWER_ATR_NOT_REPEATED) {
    AtrLength = ReaderExtension->LastAtr.Length;
    if (AtrLength > SLOT_LAST_ATR_SIZE) {
      AtrLength = SLOT_LAST_ATR_SIZE;
    }
    memcpy(Card->ATR.Buffer, ReaderExtension->LastAtr.Buffer, AtrLength);
    Card->ATR.Length = (UCHAR)AtrLength;
    return SlotHandOutAtr(SmartcardExtension);
  }
  return STATUS_UNRECOGNIZED_MEDIA;
}

NTSTATUS SlotCardPower(PSMARTCARD_EXTENSION SmartcardExtension) {
  NTSTATUS Status;

  SmartcardExtension->CardCapabilities.ATR.Length = 0;
  SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_PRESENT;

  switch (SmartcardExtension->MinorIoControlCode) {
    case SCARD_POWER_DOWN:
      Status = SlotReaderCommand(SLOT_CMD_POWER_DOWN, SmartcardExtension);
      SmartcardExtension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
      SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_PRESENT;
      return Status;
    case SCARD_COLD_RESET: return SlotReset(SmartcardExtension, SLOT_CMD_COLD_RESET);
    case SCARD_WARM_RESET: return SlotReset(SmartcardExtension, SLOT_CMD_WARM_RESET);
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}
