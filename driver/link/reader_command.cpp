// The reader's command set: assembling a command and carrying it through one link exchange.
#include <string.h>

#include "reader_link.h"

NTSTATUS SlotBuildCommand(PUCHAR Destination, ULONG DestinationSize, PUCHAR Header, ULONG HeaderLength, PUCHAR Payload,
                          ULONG PayloadLength, PULONG TotalLength) {
  if (Destination == NULL || Header == NULL) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // Only an empty payload may be missing.
  if (Payload == NULL && PayloadLength != 0) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // Compared piecewise so that huge lengths cannot wrap the sum into something that fits.
  if (HeaderLength > DestinationSize || PayloadLength > DestinationSize - HeaderLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(Destination, Header, HeaderLength);
  if (PayloadLength != 0) {
    memcpy(Destination + HeaderLength, Payload, PayloadLength);
  }
  if (TotalLength != NULL) {
    *TotalLength = HeaderLength + PayloadLength;
  }
  return STATUS_SUCCESS;
}

// Header bytes of the commands that carry one; commands 1 and 7 act on the link only.
static const UCHAR SlotHeaderCardExchange[] = {0xD0, 0x23};
static const UCHAR SlotHeaderOpcode31[] = {0xD0, 0x31};
static const UCHAR SlotHeaderReadVersion[] = {0xD0, 0xC0};
static const UCHAR SlotHeaderColdReset[] = {0xD0, 0xE6, 0x00, 0x1E};
static const UCHAR SlotHeaderWarmReset[] = {0xD0, 0xE6, 0x01, 0x00};
static const UCHAR SlotHeaderPowerDown[] = {0xD0, 0xE1};
static const UCHAR SlotHeaderSetProtocol[] = {0xD0, 0xE7};

// Assembles a command with a header in CommandBuffer and runs the link exchange on it.
static NTSTATUS SlotSendHeaderCommand(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR *Header, ULONG HeaderLength,
                                      BOOLEAN WithPayload, PBOOLEAN Built) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  ULONG TotalLength = 0;
  NTSTATUS Status;

  Status = SlotBuildCommand(ReaderExtension->CommandBuffer, sizeof(ReaderExtension->CommandBuffer), (PUCHAR)Header,
                            HeaderLength, WithPayload ? ReaderExtension->SendBlock : NULL,
                            WithPayload ? ReaderExtension->SendLength : 0, &TotalLength);
  if (Status != STATUS_SUCCESS) {
    *Built = FALSE;
    return Status;
  }
  *Built = TRUE;
  return SlotLinkExchange(ReaderExtension->CommandBuffer, TotalLength, SmartcardExtension, SLOT_BLOCK_I);
}

NTSTATUS SlotReaderCommand(ULONG CommandNumber, PSMARTCARD_EXTENSION SmartcardExtension) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  BOOLEAN Built = TRUE;
  NTSTATUS Status;

  memset(ReaderExtension->CommandBuffer, 0, sizeof(ReaderExtension->CommandBuffer));

  switch (CommandNumber) {
    case SLOT_CMD_CARD_EXCHANGE:
      Status = SlotSendHeaderCommand(SmartcardExtension, SlotHeaderCardExchange, sizeof(SlotHeaderCardExchange), TRUE,
                                     &Built);
      break;
    case SLOT_CMD_RESYNC: Status = SlotLinkExchange(NULL, 0, SmartcardExtension, SLOT_BLOCK_RESYNC); break;
    case SLOT_CMD_OPCODE_31:
      Status = SlotSendHeaderCommand(SmartcardExtension, SlotHeaderOpcode31, sizeof(SlotHeaderOpcode31), FALSE, &Built);
      break;
    case SLOT_CMD_READ_VERSION:
      Status = SlotSendHeaderCommand(SmartcardExtension, SlotHeaderReadVersion, sizeof(SlotHeaderReadVersion), FALSE,
                                     &Built);
      break;
    case SLOT_CMD_COLD_RESET:
      Status =
          SlotSendHeaderCommand(SmartcardExtension, SlotHeaderColdReset, sizeof(SlotHeaderColdReset), FALSE, &Built);
      break;
    case SLOT_CMD_WARM_RESET:
      Status =
          SlotSendHeaderCommand(SmartcardExtension, SlotHeaderWarmReset, sizeof(SlotHeaderWarmReset), FALSE, &Built);
      break;
    case SLOT_CMD_POWER_DOWN:
      Status =
          SlotSendHeaderCommand(SmartcardExtension, SlotHeaderPowerDown, sizeof(SlotHeaderPowerDown), FALSE, &Built);
      break;
    case SLOT_CMD_RESET_LINK:
      ReaderExtension->SendSequence = 0;
      ReaderExtension->ReceiveSequence = 0;
      Status = SlotLinkExchange(NULL, 0, SmartcardExtension, SLOT_BLOCK_RESYNC);
      break;
    case SLOT_CMD_SET_PROTOCOL:
      Status =
          SlotSendHeaderCommand(SmartcardExtension, SlotHeaderSetProtocol, sizeof(SlotHeaderSetProtocol), TRUE, &Built);
      break;
    default: Status = STATUS_DEVICE_DATA_ERROR; break;
  }

  // A command that could not even be assembled never reached the link, which is still in step.
  if (!Built) {
    return Status;
  }

  if (Status != STATUS_SUCCESS) {
    // Whatever state the reader was left in, a resynchronisation puts both ends back at N(S) 0.
    (VOID) SlotLinkExchange(NULL, 0, SmartcardExtension, SLOT_BLOCK_RESYNC);
    ReaderExtension->SendSequence = 0;
    ReaderExtension->ReceiveSequence = 0;
    return Status;
  }
  return STATUS_SUCCESS;
}
