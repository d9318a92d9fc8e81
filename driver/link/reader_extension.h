// The driver's own per-reader record and the constants of the reader's port window.
#pragma once

#include "wdm.h"

// Status register bits (the register sits at IoBase + 1).
#define READER_STATUS_DATA_READY 0x01      // a received byte waits in the data register
#define READER_STATUS_BUSY 0x02            // the reader cannot take a byte now
#define READER_STATUS_PARITY_ERROR 0x10    // the byte just read arrived with a parity error
#define READER_STATUS_CARD_PRESENT 0x20    // a card is in the slot
#define READER_STATUS_CARD_UNPOWERED 0x80  // with CARD_PRESENT: card inserted, not powered since

// Offsets of the two registers from IoBase.
#define READER_DATA_REGISTER 0
#define READER_STATUS_REGISTER 1

// Size of each block buffer and of the command work buffer.
#define SLOT_BUFFER_SIZE 270

// Size of the firmware version bytes kept at device start.
#define SLOT_FIRMWARE_VERSION_SIZE 20

// Size of the kept answer-to-reset (an ISO/IEC 7816-3 ATR has at most 33 bytes).
#define SLOT_LAST_ATR_SIZE 36

// Values of ReaderPowerState.
#define SLOT_READER_WORKING 1
#define SLOT_READER_POWERED_DOWN 2

// The last answer-to-reset that passed the first-byte test, reused when the reader answers a
// reset without one.
typedef struct _SLOT_LAST_ATR {
  UCHAR Buffer[SLOT_LAST_ATR_SIZE];
  ULONG Length;  // valid bytes in Buffer; 0 = none kept yet
} SLOT_LAST_ATR, *PSLOT_LAST_ATR;

typedef struct _READER_EXTENSION {
  ULONG IoBase;                                       // base of the port window; 0 until the device is started
  ULONG ReaderPowerState;                             // SLOT_READER_WORKING or SLOT_READER_POWERED_DOWN
  ULONG LastCardState;                                // card state when the latest presence poll began
  UCHAR SendBlock[SLOT_BUFFER_SIZE];                  // outgoing block exactly as it goes on the wire
  UCHAR ReceiveBlock[SLOT_BUFFER_SIZE];               // incoming block, or the reassembled answer
  ULONG SendLength;                                   // bytes of SendBlock to send (or of the staged payload)
  ULONG ReceiveLength;                                // valid bytes in ReceiveBlock
  UCHAR SendSequence;                                 // N(S) of the next I-block sent: 0x00 or 0x40
  UCHAR ReceiveSequence;                              // N(S) expected in the reader's next I-block: 0x00 or 0x40
  ULONG CardStatus;                                   // 1 once a card power-up delivered an answer-to-reset
  KEVENT DelayEvent;                                  // never signalled; a timed wait on it is the first-byte pause
  UCHAR FirmwareVersion[SLOT_FIRMWARE_VERSION_SIZE];  // version bytes read at device start
  UCHAR CommandBuffer[SLOT_BUFFER_SIZE];              // header and payload of the command being issued
  SLOT_LAST_ATR LastAtr;                              // kept per reader, so one reader never hands out another's ATR
} READER_EXTENSION, *PREADER_EXTENSION;
