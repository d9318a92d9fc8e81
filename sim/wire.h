// The reader's wire as the virtual reader and its trace decoder read it: node addresses, block
// control bytes, command bytes and status bytes. The driver keeps its own names for the same
// bytes (driver/link/reader_link.h); the two are kept apart on purpose, so that the virtual
// reader stays an independent reading of the reader's behaviour.
#pragma once

#include <cstdint>

namespace sim {

// Node addresses.
inline constexpr uint8_t kNadToReader = 0x12;
inline constexpr uint8_t kNadFromReader = 0x21;
inline constexpr uint8_t kNadCard = 0x00;

// Block control byte (PCB). I-block: bit 7 clear, N(S) in bit 6, "more" in bit 5, bits 4..0
// zero. R-block: bits 7..6 10, N(R) in bit 4, error code in bits 3..0. S-block: bits 7..6 11,
// bit 5 set in a response, type in bits 4..0.
inline constexpr uint8_t kPcbNotI = 0x80;      // clear in an I-block
inline constexpr uint8_t kPcbKindMask = 0xC0;  // tells R-blocks (kPcbR) from S-blocks (kPcbS)
inline constexpr uint8_t kPcbR = 0x80;
inline constexpr uint8_t kPcbS = 0xC0;
inline constexpr uint8_t kPcbINsShift = 6;
inline constexpr uint8_t kPcbIMore = 0x20;
inline constexpr uint8_t kPcbIMustBeZero = 0x1F;
inline constexpr uint8_t kPcbRNrShift = 4;
inline constexpr uint8_t kPcbRMustBeZero = 0x2F;  // of an acknowledgement: no error, bit 5 clear
inline constexpr uint8_t kPcbRErrorMask = 0x0F;
inline constexpr uint8_t kPcbREdcError = 0x01;
inline constexpr uint8_t kPcbROtherError = 0x02;
inline constexpr uint8_t kPcbSResponse = 0x20;
inline constexpr uint8_t kPcbSTypeMask = 0x1F;
inline constexpr uint8_t kSResynch = 0xC0;  // requests; a response adds kPcbSResponse
inline constexpr uint8_t kSIfs = 0xC1;
inline constexpr uint8_t kSAbort = 0xC2;
inline constexpr uint8_t kSWtx = 0xC3;

// A block whose LEN byte reads this is damaged.
inline constexpr uint8_t kLenInvalid = 0xFF;

constexpr uint8_t IBlockPcb(int ns, bool more) {
  return static_cast<uint8_t>(ns << kPcbINsShift | (more ? kPcbIMore : 0));
}
constexpr uint8_t RBlockPcb(int nr, uint8_t error) { return static_cast<uint8_t>(kPcbR | error | nr << kPcbRNrShift); }

// Reader commands: kCommandClass then the instruction byte, which the answer repeats.
inline constexpr uint8_t kCommandClass = 0xD0;
inline constexpr uint8_t kInsReadVersion = 0xC0;
inline constexpr uint8_t kInsReset = 0xE6;  // then 00 cold / 01 warm, and one byte more
inline constexpr uint8_t kInsPowerDown = 0xE1;
inline constexpr uint8_t kInsPps = 0xE7;         // then the PPS request
inline constexpr uint8_t kInsT0Exchange = 0x23;  // then the command TPDU
inline constexpr uint8_t kInsSlotInfo = 0x31;
inline constexpr uint8_t kResetCold = 0x00;
inline constexpr uint8_t kResetWarm = 0x01;

// Slot info flags (first data byte of the D0 31 answer).
inline constexpr uint8_t kSlotPresent = 0x01;
inline constexpr uint8_t kSlotPowered = 0x02;
inline constexpr uint8_t kSlotNotResetSinceInsert = 0x04;

// Reader status bytes (answer byte 3).
inline constexpr uint8_t kRsOk = 0x00;
inline constexpr uint8_t kRsBadCommand = 0xA0;      // unknown instruction or malformed command
inline constexpr uint8_t kRsPpsRefused = 0xA1;      // the card did not accept the PPS request
inline constexpr uint8_t kRsNoContact = 0xA2;       // card present but cannot be powered (upside down)
inline constexpr uint8_t kRsCardFault = 0xA8;       // card broke the character protocol
inline constexpr uint8_t kRsWarmNoAtr = 0xAA;       // warm reset of a powered card, ATR not repeated
inline constexpr uint8_t kRsNoCard = 0xAB;          // no card in the slot
inline constexpr uint8_t kRsCardRemoved = 0xAD;     // card left the slot during the command
inline constexpr uint8_t kRsCardEndedEarly = 0xD3;  // card gave SW1 SW2 before the data transfer
inline constexpr uint8_t kRsCardMute = 0xD4;        // card did not answer
inline constexpr uint8_t kRsNotPossible = 0xD6;     // card not powered, wrong protocol, short TPDU

// Data bytes of a failed card exchange that brought no card response: SW1 SW2 "no precise
// diagnosis", as the reader puts them in place of the card's.
inline constexpr uint8_t kFailedExchangeSw[2] = {0x6F, 0x00};

}  // namespace sim
