// The reader link: port access, the block protocol spoken with the reader's firmware, and the
// reader command set. Card operations reach the reader only through the routines declared here.
#pragma once

#include "wdm.h"
#include "smclib.h"
#include "reader_extension.h"

// Node address bytes of link blocks.
#define SLOT_NAD_DRIVER 0x12  // source 1 (driver) to destination 2 (reader)
#define SLOT_NAD_READER 0x21  // the reader's answer; 0x00 is accepted as well

// Largest INF the driver puts in one block; longer commands are chained.
#define SLOT_MAX_SEND_INF 254

// Time limits in milliseconds of SlotClockMs.
#define SLOT_LIMIT_FIRST_BYTE_MS 2000
#define SLOT_LIMIT_CARD_EXCHANGE_MS 30000
#define SLOT_LIMIT_RESYNC_MS 1000
#define SLOT_LIMIT_INTER_BYTE_MS 100
#define SLOT_LIMIT_DRAIN_MS 100

// Timing kinds of SlotPortExchange.
#define SLOT_TIMING_COMMAND 0
#define SLOT_TIMING_CARD_T1 1
#define SLOT_TIMING_RESYNC 2

// Block kinds of SlotLinkExchange: what the next block to send is.
#define SLOT_BLOCK_I 0
#define SLOT_BLOCK_RESYNC 1
#define SLOT_BLOCK_R_ACK 2
#define SLOT_BLOCK_WTX_RESPONSE 3
#define SLOT_BLOCK_R_ERROR 4

// Reader command numbers of SlotReaderCommand.
#define SLOT_CMD_CARD_EXCHANGE 0
#define SLOT_CMD_RESYNC 1
#define SLOT_CMD_OPCODE_31 2
#define SLOT_CMD_READ_VERSION 3
#define SLOT_CMD_COLD_RESET 4
#define SLOT_CMD_WARM_RESET 5
#define SLOT_CMD_POWER_DOWN 6
#define SLOT_CMD_RESET_LINK 7
#define SLOT_CMD_SET_PROTOCOL 8

// Offset of the reader's status byte in an answer, and of the answer data behind it.
#define SLOT_ANSWER_STATUS 3
#define SLOT_ANSWER_DATA 4

// Returns the driver's millisecond clock: the kernel tick count times 10, wrapping at 32 bits.
ULONG SlotClockMs(VOID);

// Drains stale input, then writes the SendLength bytes of SendBlock to the data register,
// waiting at most ByteLimitMs for the reader to be ready for each byte. A SendLength beyond
// SendBlock is refused with STATUS_INVALID_BUFFER_SIZE before the port is touched.
NTSTATUS SlotPortSend(PSMARTCARD_EXTENSION SmartcardExtension, ULONG ByteLimitMs);

// Collects one block from the reader into ReceiveBlock and its length into ReceiveLength.
// Fails with STATUS_IO_TIMEOUT on a late first byte or a gap, STATUS_PARITY_ERROR after a
// whole block of which some byte had a parity error.
NTSTATUS SlotPortReceive(PSMARTCARD_EXTENSION SmartcardExtension, ULONG FirstByteLimitMs, ULONG InterByteLimitMs);

// Sends the block in SendBlock unchanged and collects one reply block, with the time limits
// of TimingKind (SLOT_TIMING_*); any other kind gives STATUS_INVALID_PARAMETER, nothing sent.
NTSTATUS SlotPortExchange(PSMARTCARD_EXTENSION SmartcardExtension, ULONG TimingKind);

// Checks a block received from the reader: length, node address, LRC, and that it is not an
// R-block reporting an error. Returns STATUS_INVALID_DEVICE_STATE for a bad block.
NTSTATUS SlotCheckReply(PUCHAR Block, ULONG Length);

// Carries one reader command (or, with SLOT_BLOCK_RESYNC, a resynchronisation) to the reader
// and leaves the reassembled answer in ReceiveBlock, updating the sequence bits. An answer that
// would outgrow ReceiveBlock fails with STATUS_BUFFER_OVERFLOW, the part that fits kept.
NTSTATUS SlotLinkExchange(PUCHAR CommandBytes, ULONG CommandLength, PSMARTCARD_EXTENSION SmartcardExtension,
                          ULONG FirstBlockKind);

// Copies a command header and its payload one after the other into Destination and stores
// their total length; refuses without copying when they do not fit.
NTSTATUS SlotBuildCommand(PUCHAR Destination, ULONG DestinationSize, PUCHAR Header, ULONG HeaderLength, PUCHAR Payload,
                          ULONG PayloadLength, PULONG TotalLength);

// Issues reader command CommandNumber (SLOT_CMD_*); the payload of commands 0 and 8 is staged
// in SendBlock/SendLength. On success the answer is in ReceiveBlock; after any failure the
// link is resynchronised and both sequence bits are 0.
NTSTATUS SlotReaderCommand(ULONG CommandNumber, PSMARTCARD_EXTENSION SmartcardExtension);
