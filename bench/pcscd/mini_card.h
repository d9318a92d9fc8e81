// The bench's minimal card, behind the ceiling handler and the peer's virtual card: it answers
// at once just what the bench sends, as the virtual reader's cards do. GET CHALLENGE (1 to 32
// bytes), SELECT (anything: 90 00), READ BINARY and UPDATE BINARY of one 1024-byte file at the
// offset in P1 P2; any other instruction 6D 00, a malformed APDU 67 00.
#pragma once

#include <cstddef>
#include <cstdint>

namespace minicard {

// T=0 first and T=1 offered (historical bytes "CEIL"), like the virtual reader's dual card.
inline constexpr uint8_t kAtr[] = {0x3B, 0x84, 0x80, 0x31, 0xFE, 0x45, 0x43, 0x45, 0x49, 0x4C, 0x8D};

// Room an answer needs at most: 256 data bytes and SW1 SW2.
inline constexpr size_t kMaxAnswer = 258;

class Card {
 public:
  // Runs one short APDU of `length` bytes; writes the answer into `answer` (kMaxAnswer bytes of
  // room) and returns its length.
  size_t Process(const uint8_t *apdu, size_t length, uint8_t *answer);

 private:
  static constexpr size_t kFileSize = 1024;
  uint8_t file_[kFileSize] = {};
  uint8_t challenge_ = 0;
};

}  // namespace minicard
