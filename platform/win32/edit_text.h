// Text editing shared by edit controls and the combo box's field: selection, typing, caret
// moves and the line arithmetic of multi-line text (lines end at "\r\n").
#pragma once

#include <string>

#include "wnd_internal.h"

namespace win32::detail {

// Line arithmetic over "\r\n"-separated text.
int LineCount(const std::string &text);
// Byte index of the first character of `line`, or -1 when there is no such line.
long LineIndex(const std::string &text, int line);
// Line that contains byte `index` (clamped to the text).
int LineFromChar(const std::string &text, size_t index);
// Length of the line that contains byte `index`, without its line break.
size_t LineLength(const std::string &text, size_t index);

// Sets the selection (character boundaries kept; -1 start removes it, -1 end means the end).
void SetSelection(const std::string &text, EditState &e, long start, long end);
// Replaces the selection with `ansi` (within the limit); true when the text changed.
bool ReplaceSelection(std::string &text, EditState &e, const std::string &ansi);
// Handles one typed byte (WM_CHAR): printable bytes, double-byte pairs, backspace, and a line
// break when `multiLine`; true when the text changed.
bool TypeByte(std::string &text, EditState &e, unsigned char c, bool multiLine);
// Handles a navigation or delete key; true when the text changed.
bool EditKey(std::string &text, EditState &e, WPARAM vk, bool multiLine, bool readOnly);
// Keeps the caret in view: first visible line (multi-line) or first visible byte (single-line).
void ScrollToCaret(const std::string &text, EditState &e, bool multiLine, int visibleLines, int visibleCells);

}  // namespace win32::detail
