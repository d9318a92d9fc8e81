// Conversion between the system's ANSI code page (932, Shift-JIS) and UTF-8, and the display
// width of ANSI text. Fronts use it for display; tests use it to write expectations in UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace win32 {

// True when the byte starts a double-byte character of code page 932.
constexpr bool IsLeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Bytes of the character that starts at `i` (1 or 2; a lead byte without a trail counts as 1).
std::size_t CharBytes(std::string_view ansi, std::size_t i);

// Cells the character at `i` takes on a character-cell display: 2 for a double-byte character,
// 1 for ASCII and half-width katakana.
int CharCells(std::string_view ansi, std::size_t i);

// Display width of a whole text in cells.
int TextCells(std::string_view ansi);

// Converts CP932 bytes to UTF-8; a byte sequence that is not CP932 becomes U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);

// Converts UTF-8 to CP932; a character CP932 cannot hold becomes '?'.
std::string Utf8ToAnsi(std::string_view utf8);

// Moves `i` back to the start of the character that contains byte `i` (never splits a
// double-byte character).
std::size_t CharStartAtOrBefore(std::string_view ansi, std::size_t i);

}  // namespace win32
