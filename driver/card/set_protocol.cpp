// Protocol selection: T=0 or T=1 through a PPS exchange at the default rate factors.
#include <string.h>

#include "card_ops.h"

// PPS request bytes (ISO/IEC 7816-3).
#define SLOT_PPSS 0xFF
#define SLOT_PPS0_T0 0x10       // PPS1 follows, T=0
#define SLOT_PPS0_T1 0x11       // PPS1 follows, T=1
#define SLOT_PPS1_DEFAULT 0x11  // FI = 1, DI = 1

// Writes the selected protocol into the caller's buffer as 4 bytes.
static NTSTATUS SlotReplyProtocol(PSMARTCARD_EXTENSION SmartcardExtension) {
  ULONG Selected = SmartcardExtension->CardCapabilities.Protocol.Selected;

  // A missing reply buffer is answered like one under 4 bytes.
  if (SmartcardExtension->IoRequest.ReplyBuffer == NULL ||
      SmartcardExtension->IoRequest.ReplyBufferLength < sizeof(ULONG)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(SmartcardExtension->IoRequest.ReplyBuffer, &Selected, sizeof(Selected));
  if (SmartcardExtension->IoRequest.Information != NULL) {
    *SmartcardExtension->IoRequest.Information = sizeof(ULONG);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SlotSetProtocol(PSMARTCARD_EXTENSION SmartcardExtension) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  PSCARD_CARD_CAPABILITIES Card = &SmartcardExtension->CardCapabilities;
  ULONG Allowed = SmartcardExtension->MinorIoControlCode;
  ULONG Wanted;
  UCHAR Pps0;
  NTSTATUS Status;

  // A card already in SCARD_SPECIFIC under a protocol the caller allows gets no second PPS; its
  // current protocol is simply reported again.
  if (SmartcardExtension->ReaderCapabilities.CurrentState == SCARD_SPECIFIC &&
      (Allowed & Card->Protocol.Selected) != 0) {
    return SlotReplyProtocol(SmartcardExtension);
  }

  // T=0 wins when both fit: Supported T0|T1 with Allowed T0|T1 selects T=0 and PPS0 0x10.
  Wanted = Card->Protocol.Supported & Allowed;
  if (Wanted & SCARD_PROTOCOL_T0) {
    Card->Protocol.Selected = SCARD_PROTOCOL_T0;
    Pps0 = SLOT_PPS0_T0;
  } else if (Wanted & SCARD_PROTOCOL_T1) {
    Card->Protocol.Selected = SCARD_PROTOCOL_T1;
    Pps0 = SLOT_PPS0_T1;
  } else {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  Card->PtsData.Type = PTS_TYPE_DEFAULT;
  Card->PtsData.Fl = 1;
  Card->PtsData.Dl = 1;

  ReaderExtension->SendBlock[0] = SLOT_PPSS;
  ReaderExtension->SendBlock[1] = Pps0;
  ReaderExtension->SendBlock[2] = SLOT_PPS1_DEFAULT;
  // The check byte makes the XOR of all four bytes zero: for T=0, 0xFF ^ 0x10 ^ 0x11 gives 0xFE.
  ReaderExtension->SendBlock[3] = (UCHAR)(SLOT_PPSS ^ Pps0 ^ SLOT_PPS1_DEFAULT);
  ReaderExtension->SendLength = SLOT_PPS_LENGTH;

  Status = SlotReaderCommand(SLOT_CMD_SET_PROTOCOL, SmartcardExtension);
  // The status byte exists only in an answer longer than SLOT_ANSWER_STATUS; a shorter answer
  // counts as a refusal.
  if (!NT_SUCCESS(Status) || ReaderExtension->ReceiveLength <= SLOT_ANSWER_STATUS ||
      ReaderExtension->ReceiveBlock[SLOT_ANSWER_STATUS] != SLOT_ANSWER_OK) {
    return STATUS_NOT_SUPPORTED;
  }

  // SCARD_SPECIFIC is set only after the reader's 0x00, so a buffer too small for the reply still
  // leaves the protocol in force.
  SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
  return SlotReplyProtocol(SmartcardExtension);
}
