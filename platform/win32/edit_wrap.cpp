// Breaking a multi-line edit's text into display lines.
#include "edit_wrap.h"

#include <algorithm>

#include "win32_text.h"

namespace win32::detail {
namespace {

// Breaks one line [from, to) of the text.
void WrapLine(const std::string &text, size_t from, size_t to, int cells, std::vector<DisplayLine> &out) {
  // Each pass of the loop produces one display line that starts at pos.
  size_t pos = from;
  do {
    int used = 0;
    size_t i = pos;
    size_t lastBlankEnd = std::string::npos;
    while (i < to) {
      int w = CharCells(text, i);
      // The `i > pos` test lets a character wider than `cells` stand alone on its line, so every
      // pass moves forward and the loop ends.
      if (used + w > cells && i > pos) break;
      used += w;
      // The step is clamped to `to`, so a character's byte count never runs past the end of the
      // line.
      size_t n = std::min(CharBytes(text, i), to - i);
      if (text[i] == ' ' || text[i] == '\t') lastBlankEnd = i + n;
      i += n;
    }
    if (i >= to) {
      out.push_back({pos, to});
      return;
    }
    // A blank that fits stays at the end of its line; the next word starts the next one.
    size_t end = (lastBlankEnd != std::string::npos && lastBlankEnd > pos) ? lastBlankEnd : i;
    out.push_back({pos, end});
    pos = end;
  } while (pos < to);
}

}  // namespace

std::vector<DisplayLine> WrapText(const std::string &text, int cells) {
  cells = std::max(1, cells);
  std::vector<DisplayLine> out;
  size_t start = 0;
  for (;;) {
    size_t brk = text.find("\r\n", start);
    size_t end = brk == std::string::npos ? text.size() : brk;
    // An empty line, whether from empty text or from two breaks in a row, still gets one empty
    // display line.
    if (end == start) {
      out.push_back({start, start});
    } else {
      WrapLine(text, start, end, cells, out);
    }
    if (brk == std::string::npos) break;
    start = brk + 2;
  }
  return out;
}

bool WrapsLines(const Window &w) {
  return w.kind == Kind::kEdit && (w.style & ES_MULTILINE) && !(w.style & ES_AUTOHSCROLL);
}

std::vector<DisplayLine> DisplayLines(const Window &w) {
  if (WrapsLines(w)) return WrapText(w.text, EditVisibleCells(w));
  // The width is set above twice the byte count, so each line of the text stays a single display
  // line.
  return WrapText(w.text, static_cast<int>(w.text.size()) * 2 + 1);
}

int DisplayLineOf(const std::vector<DisplayLine> &lines, size_t index) {
  auto after =
      std::upper_bound(lines.begin(), lines.end(), index, [](size_t i, const DisplayLine &l) { return i < l.start; });
  return std::max(0, static_cast<int>(after - lines.begin()) - 1);
}

}  // namespace win32::detail
