// Text editing shared by edit controls and the combo box's field.
#include "edit_text.h"

#include <algorithm>

#include "win32_text.h"

namespace win32::detail {

// Counts one line more than there are "\r\n" pairs, so empty text has one line and "a\r\nb\r\n"
// has three, the last of them empty.
int LineCount(const std::string &text) {
  int n = 1;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
  return n;
}

long LineIndex(const std::string &text, int line) {
  if (line < 0) return -1;
  size_t pos = 0;
  for (int i = 0; i < line; ++i) {
    size_t p = text.find("\r\n", pos);
    if (p == std::string::npos) return -1;
    pos = p + 2;
  }
  return static_cast<long>(pos);
}

int LineFromChar(const std::string &text, size_t index) {
  index = std::min(index, text.size());
  int line = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos && p + 2 <= index; p = text.find("\r\n", p + 2)) ++line;
  return line;
}

size_t LineLength(const std::string &text, size_t index) {
  // LineFromChar only returns lines that exist, so start is never -1 here. For "ab\r\ncde" and
  // index 5, start is 4 and the end is the text's end, 7, giving a length of 3.
  long start = LineIndex(text, LineFromChar(text, index));
  size_t end = text.find("\r\n", static_cast<size_t>(start));
  if (end == std::string::npos) end = text.size();
  return end - static_cast<size_t>(start);
}

void SetSelection(const std::string &text, EditState &e, long start, long end) {
  // A start of -1 collapses the selection onto the caret, and the end is not read.
  if (start == -1) {
    e.anchor = e.caret;
    return;
  }
  size_t n = text.size();
  // A negative start clamps to 0 and a negative end means the text's end. Both are moved back to a
  // character start so that neither points inside a double-byte character.
  size_t s = start < 0 ? 0 : std::min(static_cast<size_t>(start), n);
  size_t t = end < 0 ? n : std::min(static_cast<size_t>(end), n);
  e.anchor = CharStartAtOrBefore(text, s);
  e.caret = CharStartAtOrBefore(text, t);
}

bool ReplaceSelection(std::string &text, EditState &e, const std::string &ansi) {
  size_t a = std::min(e.anchor, e.caret);
  size_t b = std::max(e.anchor, e.caret);
  a = std::min(a, text.size());
  b = std::min(b, text.size());
  std::string insert = ansi;
  // room is what the limit allows once the selection is gone. With a limit of 10, text of 8 bytes
  // and 2 bytes selected, room is 4. When the rest of the text already reaches the limit, room is
  // 0 and only the deletion happens.
  size_t room = e.limit > text.size() - (b - a) ? e.limit - (text.size() - (b - a)) : 0;
  // The cut backs up to a character start, so a double-byte pair is never split at the limit.
  if (insert.size() > room) insert.resize(CharStartAtOrBefore(insert, room));
  if (a == b && insert.empty()) return false;
  text.replace(a, b - a, insert);
  // Afterwards the caret sits after the inserted text and no text is selected.
  e.anchor = e.caret = a + insert.size();
  e.modified = true;
  return true;
}

bool TypeByte(std::string &text, EditState &e, unsigned char c, bool multiLine) {
  // A lead byte from an earlier call waits in pendingLead. This byte completes it only if it can
  // be a trail byte, that is 0x40 or above.
  if (e.pendingLead >= 0) {
    std::string pair{static_cast<char>(e.pendingLead), static_cast<char>(c)};
    e.pendingLead = -1;
    if (c >= 0x40) return ReplaceSelection(text, e, pair);
    // Not a trail byte: the lone lead byte is dropped, and this byte is taken on its own, so a
    // typed digit, backspace or line break is not lost with it.
  }
  if (c == 0x08) {
    if (e.anchor != e.caret) return ReplaceSelection(text, e, "");
    if (e.caret == 0) return false;
    // Backspace selects a whole "\r\n" or the full character before the caret and replaces it with
    // nothing.
    size_t prev = e.caret >= 2 && text.compare(e.caret - 2, 2, "\r\n") == 0 ? e.caret - 2
                                                                            : CharStartAtOrBefore(text, e.caret - 1);
    e.anchor = prev;
    return ReplaceSelection(text, e, "");
  }
  // In multi-line text Enter inserts a "\r\n" pair; single-line text ignores it.
  if (c == '\r') return multiLine ? ReplaceSelection(text, e, "\r\n") : false;
  if (c < 0x20 || c == 0x7F) return false;
  if (IsLeadByte(c)) {
    e.pendingLead = c;
    return false;
  }
  return ReplaceSelection(text, e, std::string(1, static_cast<char>(c)));
}

bool EditKey(std::string &text, EditState &e, WPARAM vk, bool multiLine, bool readOnly) {
  // next and prev step over a "\r\n" pair or a double-byte character as one unit, so the caret
  // never stops between their bytes.
  auto next = [&](size_t i) {
    if (i >= text.size()) return text.size();
    if (text.compare(i, 2, "\r\n") == 0) return i + 2;
    return i + CharBytes(text, i);
  };
  auto prev = [&](size_t i) {
    if (i == 0) return size_t{0};
    if (i >= 2 && text.compare(i - 2, 2, "\r\n") == 0) return i - 2;
    return CharStartAtOrBefore(text, i - 1);
  };
  switch (vk) {
    case VK_LEFT: e.caret = e.anchor = prev(e.caret); return false;
    case VK_RIGHT: e.caret = e.anchor = next(e.caret); return false;
    case VK_HOME:
      e.caret = e.anchor = multiLine ? static_cast<size_t>(LineIndex(text, LineFromChar(text, e.caret))) : 0;
      return false;
    case VK_END:
      if (multiLine) {
        size_t start = static_cast<size_t>(LineIndex(text, LineFromChar(text, e.caret)));
        e.caret = e.anchor = start + LineLength(text, e.caret);
      } else {
        e.caret = e.anchor = text.size();
      }
      return false;
    case VK_UP:
    case VK_DOWN: {
      if (!multiLine) return false;
      int line = LineFromChar(text, e.caret);
      // col is a byte column. On the target line it is clamped to the line's length and moved back
      // to a character start, so moving from column 5 onto a 3-byte line lands at that line's end.
      size_t col = e.caret - static_cast<size_t>(LineIndex(text, line));
      int target = vk == VK_UP ? line - 1 : line + 1;
      long start = LineIndex(text, target);
      if (start < 0) return false;
      size_t len = LineLength(text, static_cast<size_t>(start));
      e.caret = e.anchor = CharStartAtOrBefore(text, static_cast<size_t>(start) + std::min(col, len));
      return false;
    }
    case VK_DELETE:
      if (readOnly) return false;
      // With nothing selected, Delete selects the next character or line break. At the text's end
      // next returns the size, so the selection stays empty and false is returned.
      if (e.anchor == e.caret) e.anchor = next(e.caret);
      return ReplaceSelection(text, e, "");
    default: return false;
  }
}

void ScrollToCaret(const std::string &text, EditState &e, bool multiLine, int visibleLines, int visibleCells) {
  if (multiLine) {
    int line = LineFromChar(text, e.caret);
    if (line < e.firstLine) e.firstLine = line;
    if (line >= e.firstLine + visibleLines) e.firstLine = line - visibleLines + 1;
    return;
  }
  if (e.caret < e.scrollX) {
    e.scrollX = CharStartAtOrBefore(text, e.caret);
    return;
  }
  // Move the view right until the caret's cell fits (one cell stays free for the caret).
  while (TextCells(std::string_view(text).substr(e.scrollX, e.caret - e.scrollX)) >= visibleCells &&
         e.scrollX < e.caret) {
    // The view advances one whole character at a time, so scrollX always stays on a character
    // start.
    e.scrollX += CharBytes(text, e.scrollX);
  }
}

}  // namespace win32::detail
