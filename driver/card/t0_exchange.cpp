// T=0: shaping the command APDU for the reader and mapping the reader's answer.
#include <string.h>

#include "card_ops.h"

// Bytes of a T=0 command header: CLA INS P1 P2, then P3.
#define SLOT_T0_HEADER_NO_P3 4
#define SLOT_T0_HEADER 5
#define SLOT_T0_P3 4

NTSTATUS SlotT0Exchange(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR CommandBytes, PULONG CommandLength) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  ULONG AnswerLength;
  NTSTATUS Status;

  // Too long for the reader command: nothing is sent, as with any failed command.
  if (*CommandLength > SLOT_T0_MAX_COMMAND) {
    *CommandLength = 0;
    return STATUS_IO_TIMEOUT;
  }
  memcpy(ReaderExtension->SendBlock, CommandBytes, *CommandLength);
  ReaderExtension->SendLength = *CommandLength;

  Status = SlotReaderCommand(SLOT_CMD_CARD_EXCHANGE, SmartcardExtension);
  AnswerLength = ReaderExtension->ReceiveLength;
  if (!NT_SUCCESS(Status) || AnswerLength < SLOT_T0_MIN_ANSWER ||
      AnswerLength > sizeof(ReaderExtension->ReceiveBlock)) {
    *CommandLength = 0;
    return STATUS_IO_TIMEOUT;
  }

  switch (ReaderExtension->ReceiveBlock[SLOT_ANSWER_STATUS]) {
    case SLOT_ANSWER_OK: Status = STATUS_SUCCESS; break;
    case SLOT_ANSWER_NO_CARD:
    case SLOT_ANSWER_CARD_REMOVED: Status = STATUS_NO_MEDIA; break;
    case SLOT_ANSWER_CARD_ENDED_EARLY:
      Status = AnswerLength == SLOT_T0_MIN_ANSWER ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
      break;
    case SLOT_ANSWER_CARD_MUTE: Status = STATUS_IO_TIMEOUT; break;
    default: Status = STATUS_INVALID_DEVICE_STATE; break;
  }

  // The response (at most SLOT_BUFFER_SIZE - 4 bytes) fits where the command was.
  *CommandLength = AnswerLength - SLOT_ANSWER_DATA;
  memcpy(CommandBytes, ReaderExtension->ReceiveBlock + SLOT_ANSWER_DATA, *CommandLength);
  return Status;
}

NTSTATUS SlotT0Transmit(PSMARTCARD_EXTENSION SmartcardExtension) {
  PIO_REQUEST_DATA Request = &SmartcardExtension->IoRequest;
  UCHAR Command[SLOT_BUFFER_SIZE];
  SCARD_IO_REQUEST Header;
  PUCHAR Apdu;
  LONGLONG ApduLength;
  ULONG ShapedLength;
  ULONG ResponseLength;
  NTSTATUS Status;

  SmartcardExtension->SmartcardReply.BufferLength = 0;
  if (Request->RequestBuffer == NULL || Request->RequestBufferLength < sizeof(Header)) {
    return STATUS_PORT_ALREADY_SET;
  }
  memcpy(&Header, Request->RequestBuffer, sizeof(Header));

  // Signed and wide: a header longer than the request leaves a negative APDU length.
  ApduLength = (LONGLONG)Request->RequestBufferLength - (LONGLONG)Header.cbPciLength;
  if (ApduLength < SLOT_T0_HEADER_NO_P3) {
    return STATUS_PORT_ALREADY_SET;
  }
  Apdu = Request->RequestBuffer + Header.cbPciLength;

  if (ApduLength == SLOT_T0_HEADER_NO_P3) {
    ShapedLength = SLOT_T0_HEADER;  // case 1: P3 = 0 appended
  } else if (ApduLength == SLOT_T0_HEADER) {
    ShapedLength = SLOT_T0_HEADER;  // case 1 with P3, or case 2
  } else if (ApduLength == (LONGLONG)Apdu[SLOT_T0_P3] + SLOT_T0_HEADER) {
    ShapedLength = (ULONG)ApduLength;  // case 3
  } else if (ApduLength > (LONGLONG)Apdu[SLOT_T0_P3] + SLOT_T0_HEADER) {
    // Case 4: T=0 carries no Le; the card's answer is fetched with GET RESPONSE. Only the last
    // byte goes, however many more there are.
    if (ApduLength - 1 > SLOT_T0_MAX_COMMAND) {
      return STATUS_IO_TIMEOUT;  // longer than the reader command can carry: nothing sent
    }
    ShapedLength = (ULONG)(ApduLength - 1);
  } else {
    return STATUS_PORT_ALREADY_SET;  // fewer data bytes than P3 announces
  }

  if (ApduLength == SLOT_T0_HEADER_NO_P3) {
    memcpy(Command, Apdu, SLOT_T0_HEADER_NO_P3);
    Command[SLOT_T0_P3] = 0x00;
  } else {
    memcpy(Command, Apdu, ShapedLength);
  }

  Status = SlotT0Exchange(SmartcardExtension, Command, &ShapedLength);
  ResponseLength = ShapedLength;
  if (ResponseLength > SmartcardExtension->SmartcardReply.BufferSize ||
      SmartcardExtension->SmartcardReply.Buffer == NULL) {
    return NT_SUCCESS(Status) ? STATUS_BUFFER_TOO_SMALL : Status;
  }
  if (ResponseLength != 0) {
    memcpy(SmartcardExtension->SmartcardReply.Buffer, Command, ResponseLength);
  }
  SmartcardExtension->SmartcardReply.BufferLength = ResponseLength;
  return Status;
}
