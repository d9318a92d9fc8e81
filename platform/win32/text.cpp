// CP932 <-> UTF-8 through iconv, one character at a time so that a bad byte costs only itself.
#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "win32_text.h"

namespace win32 {
namespace {

// iconv descriptors are not thread-safe; one pair serves the process under a lock.
struct Converters {
  // Opened on the first Conv() call; if iconv_open fails it leaves (iconv_t)-1, which ConvertOne
  // treats as a refusal.
  iconv_t toUtf8 = iconv_open("UTF-8", "CP932");
  iconv_t toAnsi = iconv_open("CP932", "UTF-8");
  std::mutex lock;
};

Converters &Conv() {
  static Converters c;
  return c;
}

// Converts one unit; false when iconv refuses it.
bool ConvertOne(iconv_t cd, std::string_view in, std::string &out) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char buffer[16];
  char *src = const_cast<char *>(in.data());
  size_t srcLeft = in.size();
  char *dst = buffer;
  size_t dstLeft = sizeof buffer;
  // Resets the conversion state before each unit, so a failed character cannot affect the next
  // one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  // An incomplete unit, with bytes left over, counts as a failure too.
  if (r == static_cast<size_t>(-1) || srcLeft != 0) return false;
  out.append(buffer, static_cast<size_t>(dst - buffer));
  return true;
}

// Bytes of the UTF-8 sequence that starts with `b` (1 for a stray continuation byte).
size_t Utf8Len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::size_t CharBytes(std::string_view ansi, std::size_t i) {
  if (i >= ansi.size()) return 0;
  // A lead byte at the end of the text or before a NUL counts as a single byte.
  if (IsLeadByte(static_cast<unsigned char>(ansi[i])) && i + 1 < ansi.size() && ansi[i + 1] != '\0') return 2;
  return 1;
}

// Two-byte characters take two terminal cells, all others one.
int CharCells(std::string_view ansi, std::size_t i) { return CharBytes(ansi, i) == 2 ? 2 : 1; }

int TextCells(std::string_view ansi) {
  int cells = 0;
  for (std::size_t i = 0; i < ansi.size(); i += CharBytes(ansi, i)) cells += CharCells(ansi, i);
  return cells;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size() * 3 / 2);
  Converters &c = Conv();
  std::lock_guard guard(c.lock);
  for (std::size_t i = 0; i < ansi.size();) {
    std::size_t n = CharBytes(ansi, i);
    unsigned char b = static_cast<unsigned char>(ansi[i]);
    // ASCII bytes are copied without iconv; a unit iconv refuses is replaced by a fixed three-byte
    // marker.
    if (n == 1 && b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (!ConvertOne(c.toUtf8, ansi.substr(i, n), out)) {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  Converters &c = Conv();
  std::lock_guard guard(c.lock);
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    std::size_t n = Utf8Len(b);
    // A sequence cut off by the end of the input is passed as far as it goes; iconv then refuses
    // it and '?' is written.
    if (i + n > utf8.size()) n = utf8.size() - i;
    if (n == 1 && b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (!ConvertOne(c.toAnsi, utf8.substr(i, n), out)) {
      out.push_back('?');
    }
    i += n;
  }
  return out;
}

// Backs up to the start of the character holding byte i: with a two-byte character at 0 and i = 1,
// the result is 0. An i past the end is clamped to the size.
std::size_t CharStartAtOrBefore(std::string_view ansi, std::size_t i) {
  if (i > ansi.size()) i = ansi.size();
  std::size_t pos = 0;
  while (pos < i) {
    std::size_t n = CharBytes(ansi, pos);
    if (pos + n > i) return pos;
    pos += n;
  }
  return pos;
}

}  // namespace win32
