// Data exchange: the request header, then T=0 through the reader or T=1 blocks to the card.
#include <string.h>

#include "card_ops.h"

// Carries the library's T=1 blocks to the card and its answers back until the library ends
// the exchange.
static NTSTATUS SlotT1Transmit(PSMARTCARD_EXTENSION SmartcardExtension) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  ULONG BlockLength;
  ULONG ReplyLength;
  NTSTATUS Status;

  for (;;) {
    SmartcardExtension->T1.NAD = 0;
    SmartcardExtension->SmartcardRequest.BufferLength = 0;
    Status = SmartcardT1Request(SmartcardExtension);
    if (!NT_SUCCESS(Status)) {
      return Status;
    }

    // A send that fails leaves the previous block in ReceiveBlock; the library must not take
    // that for the card's answer, so it gets nothing unless a block really came back.
    ReaderExtension->ReceiveLength = 0;
    BlockLength = SmartcardExtension->SmartcardRequest.BufferLength;
    if (BlockLength <= sizeof(ReaderExtension->SendBlock) && SmartcardExtension->SmartcardRequest.Buffer != NULL) {
      memcpy(ReaderExtension->SendBlock, SmartcardExtension->SmartcardRequest.Buffer, BlockLength);
      ReaderExtension->SendLength = BlockLength;
      // Not judged here: the library sees what came back (possibly nothing) and recovers.
      (VOID) SlotPortExchange(SmartcardExtension, SLOT_TIMING_CARD_T1);
    }

    ReplyLength = ReaderExtension->ReceiveLength;
    if (ReplyLength > SmartcardExtension->SmartcardReply.BufferSize ||
        SmartcardExtension->SmartcardReply.Buffer == NULL) {
      ReplyLength = 0;
    }
    if (ReplyLength != 0) {
      memcpy(SmartcardExtension->SmartcardReply.Buffer, ReaderExtension->ReceiveBlock, ReplyLength);
    }
    SmartcardExtension->SmartcardReply.BufferLength = ReplyLength;

    Status = SmartcardT1Reply(SmartcardExtension);
    if (Status != STATUS_MORE_PROCESSING_REQUIRED) {
      return Status;
    }
  }
}

NTSTATUS SlotTransmit(PSMARTCARD_EXTENSION SmartcardExtension) {
  PIO_REQUEST_DATA Request = &SmartcardExtension->IoRequest;
  SCARD_IO_REQUEST Header;
  ULONG HeaderLength;
  ULONG HeaderBytes;
  ULONG ResponseLength;
  NTSTATUS Status;

  if (Request->RequestBuffer == NULL) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (Request->RequestBufferLength < sizeof(SCARD_IO_REQUEST)) {
    return STATUS_INVALID_PARAMETER;
  }
  memcpy(&Header, Request->RequestBuffer, sizeof(Header));
  HeaderLength = Header.cbPciLength;
  if (Request->ReplyBufferLength < HeaderLength || (HeaderLength != 0 && Request->ReplyBuffer == NULL)) {
    return STATUS_BUFFER_TOO_SMALL;
  }

  // A header that claims more than the request holds brings no bytes from past the request.
  HeaderBytes = HeaderLength;
  if (HeaderBytes > Request->RequestBufferLength) {
    HeaderBytes = Request->RequestBufferLength;
  }
  if (HeaderBytes != 0) {
    memcpy(Request->ReplyBuffer, Request->RequestBuffer, HeaderBytes);
  }

  if (SmartcardExtension->ReaderExtension->CardStatus != 1) {
    return STATUS_INVALID_DEVICE_STATE;
  }

  switch (SmartcardExtension->CardCapabilities.Protocol.Selected) {
    case SCARD_PROTOCOL_T0:
      Status = SlotT0Transmit(SmartcardExtension);
      if (!NT_SUCCESS(Status)) {
        return Status;
      }
      ResponseLength = SmartcardExtension->SmartcardReply.BufferLength;
      // HeaderLength fits the reply buffer (checked above), so the subtraction cannot wrap.
      if (ResponseLength > Request->ReplyBufferLength - HeaderLength) {
        return STATUS_BUFFER_TOO_SMALL;
      }
      if (ResponseLength != 0) {
        memcpy(Request->ReplyBuffer + HeaderLength, SmartcardExtension->SmartcardReply.Buffer, ResponseLength);
      }
      if (Request->Information != NULL) {
        *Request->Information = HeaderLength + ResponseLength;
      }
      return STATUS_SUCCESS;
    case SCARD_PROTOCOL_T1: return SlotT1Transmit(SmartcardExtension);
    default: return STATUS_SUCCESS;
  }
}
