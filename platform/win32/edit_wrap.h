// Display lines of a multi-line edit without horizontal scrolling: like the home platform's, it
// breaks every line ("\r\n") at the pane's width, after the last blank that fits, or between
// two characters when no blank does (Japanese text has none). The line messages (EM_GETLINECOUNT,
// EM_LINEINDEX, ...) and the view count these display lines, so every front shows all the text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wnd_internal.h"

namespace win32::detail {

// Bytes [start, end) of one display line, its line break left out.
struct DisplayLine {
  size_t start = 0;
  size_t end = 0;
};

// The display lines of `text` broken at `cells` cells (at least one character a line).
std::vector<DisplayLine> WrapText(const std::string &text, int cells);
// True when the edit wraps: multi-line and without automatic horizontal scrolling.
bool WrapsLines(const Window &w);
// The edit's display lines: wrapped at its width, or one per line when it does not wrap.
std::vector<DisplayLine> DisplayLines(const Window &w);
// The display line that holds byte `index`; a break between two display lines belongs to the
// second. The end of the text lies in the last line.
int DisplayLineOf(const std::vector<DisplayLine> &lines, size_t index);

}  // namespace win32::detail
