// Byte-level helpers for text in code page 932, the system's ANSI code page.
// Text stays in its bytes; these only tell where a character starts and ends so that
// searches and case changes never split a double-byte character.
#pragma once

#include <cstddef>

namespace mfc {

// True when b starts a two-byte character in code page 932 (0x81-0x9F, 0xE0-0xFC).
constexpr bool IsLeadByte932(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Length in bytes of the character that starts at s[i] in a text of n bytes: 2 for a
// complete double-byte character, else 1 (a lone lead byte at the end counts as one byte).
constexpr std::size_t CharLen932(const char *s, std::size_t i, std::size_t n) {
  return (IsLeadByte932(static_cast<unsigned char>(s[i])) && i + 1 < n && s[i + 1] != '\0') ? 2 : 1;
}

}  // namespace mfc
