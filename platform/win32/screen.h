// The character-cell picture of the windows, shared by the terminal front (which shows it) and
// the headless front (which prints it). One cell is 8x16 pixels: 4x8 dialog units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace win32::detail {

enum Attr : uint8_t {
  kAttrNormal = 0,
  kAttrReverse = 1,
  kAttrBold = 2,
  kAttrLine = 4,  // frame character: '+', '-' and '|' stand for line drawing
  kAttrDim = 8,
  kAttrUnderline = 16,
};

enum class Line : uint8_t { kNone, kHorizontal, kVertical, kTopLeft, kTopRight, kBottomLeft, kBottomRight };

struct Cell {
  std::string utf8 = " ";
  bool continuation = false;  // right half of a two-cell character
  uint8_t attr = kAttrNormal;
  Line line = Line::kNone;  // frame piece this cell draws
};

enum class HitKind { kNone, kControl, kClose, kMinimise, kRestore };

struct Hit {
  HitKind kind = HitKind::kNone;
  HWND window = nullptr;
  int originCol = 0;  // the cell where the window's client pixel 0,0 lies
  int originRow = 0;
};

class Canvas {
 public:
  Canvas(int columns, int rows);
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  // Draws CP932 text from `col`, at most `maxCells` cells; returns the cells used.
  int Text(int col, int row, std::string_view ansi, uint8_t attr, int maxCells);
  // Draws one single-cell UTF-8 glyph.
  void Glyph(int col, int row, const char *utf8, uint8_t attr);
  void Fill(int col, int row, int width, int height, uint8_t attr);
  void Box(int col, int row, int width, int height, uint8_t attr);
  void SetHit(int col, int row, int width, int height, Hit hit);
  const Cell &At(int col, int row) const { return cells_[static_cast<size_t>(row * columns_ + col)]; }
  const Hit &HitAt(int col, int row) const { return hits_[static_cast<size_t>(row * columns_ + col)]; }
  // Plain text, one line per row, trailing blanks removed.
  std::string ToText() const;
  int cursorCol = -1;
  int cursorRow = -1;

 private:
  bool Inside(int col, int row) const { return col >= 0 && row >= 0 && col < columns_ && row < rows_; }
  void Put(int col, int row, std::string utf8, bool wide, uint8_t attr, Line line = Line::kNone);
  int columns_;
  int rows_;
  std::vector<Cell> cells_;
  std::vector<Hit> hits_;
};

// Splits static or message text into display lines at "\n", dropping a "\r" before it.
std::vector<std::string> SplitTextLines(const std::string &text);

// Draws every visible top-level window, bottom to top, and the open combo box lists on top.
void RenderScreen(Canvas &canvas);

}  // namespace win32::detail
