// Drawing windows into a character-cell canvas.
#include "screen.h"

#include <algorithm>
#include <optional>

#include "edit_text.h"
#include "edit_wrap.h"
#include "win32_text.h"
#include "wnd_internal.h"

namespace win32::detail {

// Both sizes are raised to at least 1, and the cell and hit grids always have columns * rows
// entries.
Canvas::Canvas(int columns, int rows)
    : columns_(std::max(1, columns)),
      rows_(std::max(1, rows)),
      cells_(static_cast<size_t>(columns_ * rows_)),
      hits_(static_cast<size_t>(columns_ * rows_)) {}

void Canvas::Put(int col, int row, std::string utf8, bool wide, uint8_t attr, Line line) {
  // A character is dropped entirely when any cell it needs lies outside the canvas; nothing is
  // clipped in half.
  if (!Inside(col, row) || (wide && !Inside(col + 1, row))) return;
  auto at = [&](int c) -> Cell & { return cells_[static_cast<size_t>(row * columns_ + c)]; };
  // Never leave half of a two-cell character behind.
  if (at(col).continuation && col > 0) at(col - 1) = Cell{};
  int last = wide ? col + 1 : col;
  if (last + 1 < columns_ && at(last + 1).continuation) at(last + 1) = Cell{};
  at(col) = Cell{std::move(utf8), false, attr, line};
  // The right half stores an empty string, so ToText emits a wide character only once.
  if (wide) at(col + 1) = Cell{"", true, attr, Line::kNone};
}

int Canvas::Text(int col, int row, std::string_view ansi, uint8_t attr, int maxCells) {
  int used = 0;
  for (size_t i = 0; i < ansi.size();) {
    size_t n = CharBytes(ansi, i);
    int cells = CharCells(ansi, i);
    // The loop stops before a character that would overflow maxCells, so a wide character never
    // gets split. A maxCells of 0 or less draws nothing.
    if (used + cells > maxCells) break;
    unsigned char b = static_cast<unsigned char>(ansi[i]);
    // Single-byte control characters, including tab and DEL, become a space so they cannot disturb
    // the terminal.
    const bool control = n == 1 && (b < 0x20 || b == 0x7F);
    std::string utf8 = control ? std::string(1, ' ') : AnsiToUtf8(ansi.substr(i, n));
    Put(col + used, row, std::move(utf8), cells == 2, attr);
    // Cells are counted even when Put dropped them off the canvas, so the result is the text's
    // width, not what is visible.
    used += cells;
    i += n;
  }
  return used;
}

void Canvas::Glyph(int col, int row, const char *utf8, uint8_t attr) { Put(col, row, utf8, false, attr); }

void Canvas::Fill(int col, int row, int width, int height, uint8_t attr) {
  for (int r = row; r < row + height; ++r)
    for (int c = col; c < col + width; ++c) Put(c, r, " ", false, attr);
}

void Canvas::Box(int col, int row, int width, int height, uint8_t attr) {
  if (width < 2 || height < 2) return;
  // kAttrLine marks these cells as frame pieces, so a front can replace the ASCII characters with
  // line drawing.
  uint8_t a = static_cast<uint8_t>(attr | kAttrLine);
  int right = col + width - 1;
  int bottom = row + height - 1;
  for (int c = col + 1; c < right; ++c) {
    Put(c, row, "-", false, a, Line::kHorizontal);
    Put(c, bottom, "-", false, a, Line::kHorizontal);
  }
  for (int r = row + 1; r < bottom; ++r) {
    Put(col, r, "|", false, a, Line::kVertical);
    Put(right, r, "|", false, a, Line::kVertical);
  }
  Put(col, row, "+", false, a, Line::kTopLeft);
  Put(right, row, "+", false, a, Line::kTopRight);
  Put(col, bottom, "+", false, a, Line::kBottomLeft);
  Put(right, bottom, "+", false, a, Line::kBottomRight);
}

void Canvas::SetHit(int col, int row, int width, int height, Hit hit) {
  for (int r = row; r < row + height; ++r)
    for (int c = col; c < col + width; ++c)
      if (Inside(c, r)) hits_[static_cast<size_t>(r * columns_ + c)] = hit;
}

std::string Canvas::ToText() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    std::string line;
    for (int c = 0; c < columns_; ++c) line += At(c, r).utf8;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

std::vector<std::string> SplitTextLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound runs one past the end so the last line is emitted too. Empty text gives one empty
  // line, and "a\r\nb\n" gives "a", "b" and "".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      // A "\r" is dropped only directly before "\n" or at the very end; a "\r" elsewhere stays in
      // the line.
      size_t end = (i > start && text[i - 1] == '\r') ? i - 1 : i;
      lines.push_back(text.substr(start, end - start));
      start = i + 1;
    }
  }
  return lines;
}

namespace {

// Rounds to the nearest unit with halves going up: Round(11, 8) is 1 and Round(12, 8) is 2.
int Round(int px, int unit) { return (px + unit / 2) / unit; }

// Window text with the mnemonic marks taken out ("&&" stays a single '&').
std::string Label(const std::string &text) {
  std::string out;
  // The loop steps by whole characters, so the bytes of a double-byte character are copied
  // together.
  for (size_t i = 0; i < text.size(); i += CharBytes(text, i)) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
      // A lone '&', including one at the end, is dropped; "&&" has already advanced past its
      // second '&'.
      continue;
    }
    out.append(text, i, CharBytes(text, i));
  }
  return out;
}

const char *StockGlyph(HICON icon) {
  const IconObject *o = FindIcon(icon);
  // A handle with no icon object shows "[ ]", and a program icon shows "[#]". Stock ids get their
  // own three-cell mark, and any stock id not listed falls back to "[#]".
  if (!o) return "[ ]";
  if (!o->stock) return "[#]";
  switch (o->resourceId) {
    case 32513: return "(X)";
    case 32514: return "(?)";
    case 32515: return "/!\\";
    case 32516: return "(i)";
    default: return "[#]";
  }
}

struct Placed {
  int col, row, width, height;
};

// Rows of a window's client area: pixel y lies in row (y * rows + pixels / 2) / pixels. Normally
// one row is a cell's height; a window too tall for the screen is squeezed into the rows there
// are. The same rounding for every edge keeps controls that did not overlap apart.
struct RowMap {
  int rows = 1;
  int pixels = kCellH;
  // With the defaults this is plain rounding to cells: with 16-pixel cells, y = 24 gives row 2.
  // Squeezed to 20 rows over 480 pixels, y = 240 gives (4800 + 240) / 480 = 10.
  int Row(int y) const { return (y * rows + pixels / 2) / pixels; }
};

Placed Place(const Window &w, int originCol, int originRow, const RowMap &map) {
  // Columns always round by the cell width; only rows use the map.
  int c0 = originCol + Round(w.rect.left, kCellW);
  int r0 = originRow + map.Row(w.rect.top);
  int c1 = originCol + Round(w.rect.right, kCellW);
  int r1 = originRow + map.Row(w.rect.bottom);
  // Width and height are at least 1, so even a zero-size control gets one cell.
  return Placed{c0, r0, std::max(1, c1 - c0), std::max(1, r1 - r0)};
}

// Rows a control needs to stay legible: its text lines, its frame and one line inside.
int RowsNeeded(const Window &w) {
  switch (w.kind) {
    case Kind::kGroupBox: return 2;
    case Kind::kEdit:
      if (!(w.style & ES_MULTILINE)) return 1;
      // A bordered multiline edit needs a frame row above and below one text row.
      return ((w.style & WS_BORDER) || (w.exStyle & WS_EX_CLIENTEDGE)) ? 3 : 1;
    case Kind::kStatic:
      if ((w.style & SS_TYPEMASK) == SS_ICON) return 1;
      return std::max(
          1, std::min(static_cast<int>(SplitTextLines(w.text).size()), Round(w.rect.bottom - w.rect.top, kCellH)));
    default: return 1;
  }
}

// The squeezed rows for a window whose client area is `pixels` tall and has `rows` rows on the
// screen; nothing when a control would become too small or run into another (the window then
// keeps its rows and scrolls).
std::optional<RowMap> Squeeze(const Window &top, int pixels, int rows) {
  // Fails at once when there is no room at all or no client height to map.
  if (rows < 1 || pixels <= 0) return std::nullopt;
  RowMap map{rows, pixels};
  struct Span {
    int col0, col1, row0, row1;
    bool box;
  };
  std::vector<Span> spans;
  for (HWND c : top.children) {
    const Window *k = Find(c);
    if (!k || !(k->style & WS_VISIBLE)) continue;
    int r0 = map.Row(k->rect.top);
    // A control's span reaches at least as far as RowsNeeded says, even when its rounded pixel
    // height is smaller.
    int r1 = std::max(r0 + RowsNeeded(*k), map.Row(k->rect.bottom));
    // Any visible control running past the available rows makes squeezing fail.
    if (r1 > rows) return std::nullopt;
    spans.push_back({Round(k->rect.left, kCellW), Round(k->rect.right, kCellW), r0, r1, k->kind == Kind::kGroupBox});
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    for (size_t j = i + 1; j < spans.size(); ++j) {
      const Span &a = spans[i];
      const Span &b = spans[j];
      if (a.box || b.box) continue;  // a group box frames others by design
      // Two controls clash only when their column ranges and their row ranges both overlap.
      bool columns = a.col0 < b.col1 && b.col0 < a.col1;
      bool rowsMeet = a.row0 < b.row1 && b.row0 < a.row1;
      if (columns && rowsMeet) return std::nullopt;
    }
  }
  return map;
}

void DrawFieldText(Canvas &cv, const Window &w, int col, int row, int cells, uint8_t attr, bool focused) {
  // scrollX is a byte offset into the text. It is clamped so text shorter than the scroll position
  // shows as empty instead of failing.
  size_t from = std::min(w.edit.scrollX, w.text.size());
  std::string_view shown = std::string_view(w.text).substr(from);
  cv.Fill(col, row, cells, 1, attr);
  cv.Text(col, row, shown, attr, cells);
  if (focused) {
    // The caret is clamped into the shown part. The cursor then stops at the field's last cell
    // even if the caret lies past the visible text.
    size_t caret = std::clamp(w.edit.caret, from, w.text.size());
    cv.cursorCol = col + std::min(cells - 1, TextCells(std::string_view(w.text).substr(from, caret - from)));
    cv.cursorRow = row;
  }
}

void DrawControl(Canvas &cv, const Window &w, int originCol, int originRow, const RowMap &map, bool windowEnabled) {
  if (!(w.style & WS_VISIBLE)) return;
  Placed p = Place(w, originCol, originRow, map);
  bool enabled = windowEnabled && !(w.style & WS_DISABLED);
  bool focused = GetFocus() == w.handle;
  uint8_t base = enabled ? kAttrNormal : kAttrDim;
  Hit hit{HitKind::kControl, w.handle, p.col, p.row};
  switch (w.kind) {
    case Kind::kGroupBox:
      cv.Box(p.col, p.row, p.width, std::max(2, p.height), base);
      cv.Text(p.col + 1, p.row, Label(w.text), base, p.width - 2);
      break;
    case Kind::kPushButton:
    case Kind::kCheckBox: {
      std::string label = Label(w.text);
      // The label is cut to leave 4 cells for "[ " and " ]". It is then centred across the
      // control's width and placed on its middle row.
      int cells = std::min(TextCells(label), std::max(0, p.width - 4));
      // Example: a 12-cell button labelled "OK" starts at offset (12 - 2 - 4) / 2 = 3, so "[ OK ]"
      // fills cells 3 to 8.
      int col = p.col + std::max(0, (p.width - cells - 4) / 2);
      int row = p.row + (p.height - 1) / 2;
      uint8_t a = base;
      if (focused || w.pushed) a |= kAttrReverse;
      if ((w.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) a |= kAttrBold;
      cv.Glyph(col, row, "[", a);
      cv.Glyph(col + 1, row, " ", a);
      cv.Text(col + 2, row, label, a, cells);
      cv.Glyph(col + 2 + cells, row, " ", a);
      cv.Glyph(col + 3 + cells, row, "]", a);
      // The hit covers the whole control rectangle, not just the bracketed label.
      cv.SetHit(p.col, p.row, p.width, p.height, hit);
      break;
    }
    case Kind::kStatic: {
      if ((w.style & SS_TYPEMASK) == SS_ICON) {
        cv.Text(p.col, p.row, StockGlyph(w.staticIcon), base | kAttrBold, p.width);
        break;
      }
      // With SS_NOPREFIX, '&' is shown as written; otherwise mnemonic marks are removed first.
      std::string text = (w.style & SS_NOPREFIX) ? w.text : Label(w.text);
      auto lines = SplitTextLines(text);
      // No more lines are drawn than the control has rows, but at least one is drawn.
      for (size_t i = 0; i < lines.size() && static_cast<int>(i) < std::max(1, p.height); ++i) {
        int cells = std::min(TextCells(lines[i]), p.width);
        int col = p.col;
        if ((w.style & SS_TYPEMASK) == SS_RIGHT) col = p.col + p.width - cells;
        if ((w.style & SS_TYPEMASK) == SS_CENTER) col = p.col + (p.width - cells) / 2;
        cv.Text(col, p.row + static_cast<int>(i), lines[i], base, p.width);
      }
      break;
    }
    case Kind::kEdit: {
      bool bordered = (w.style & WS_BORDER) || (w.exStyle & WS_EX_CLIENTEDGE);
      int col = p.col, row = p.row, width = p.width, height = p.height;
      // The frame is drawn only when there is room for at least one cell inside it. Otherwise the
      // text uses the whole rectangle without a frame.
      if (bordered && height >= 3 && width >= 3) {
        cv.Box(p.col, p.row, p.width, p.height, base);
        ++col;
        ++row;
        width -= 2;
        height -= 2;
      }
      uint8_t a = base;
      // The underline marks a field that can be typed into; the multiline pane below still draws
      // its lines with the plain attribute.
      if (!(w.style & ES_READONLY) && enabled) a |= kAttrUnderline;
      if (w.style & ES_MULTILINE) {
        cv.Fill(col, row, width, height, base);
        auto lines = DisplayLines(w);
        // A squeezed pane shows fewer lines than the window has; it keeps the caret's in view.
        int first = w.edit.firstLine;
        int caretLine = DisplayLineOf(lines, w.edit.caret);
        if (caretLine >= first + height && caretLine < first + EditVisibleLines(w)) first = caretLine - height + 1;
        for (int i = 0; i < height; ++i) {
          size_t line = static_cast<size_t>(first + i);
          if (line >= lines.size()) break;
          const DisplayLine &l = lines[line];
          cv.Text(col, row + i, std::string_view(w.text).substr(l.start, l.end - l.start), base, width);
        }
        if (focused) {
          // The cursor is placed only when the caret's line is on screen; otherwise the canvas
          // cursor stays as it was.
          if (caretLine >= first && caretLine < first + height) {
            long start = static_cast<long>(lines[static_cast<size_t>(caretLine)].start);
            cv.cursorRow = row + caretLine - first;
            cv.cursorCol =
                col + std::min(width - 1, TextCells(std::string_view(w.text).substr(
                                              static_cast<size_t>(start), w.edit.caret - static_cast<size_t>(start))));
          }
        }
      } else {
        // A single-line field sits on the middle row of its rectangle.
        DrawFieldText(cv, w, col, row + (height - 1) / 2, width, a, focused);
      }
      cv.SetHit(p.col, p.row, p.width, p.height, hit);
      break;
    }
    case Kind::kCombo: {
      // The last 3 cells hold the "[v]" button, and the text field gets the rest, at least 1 cell.
      int field = std::max(1, p.width - 3);
      uint8_t a = static_cast<uint8_t>(base | (enabled ? kAttrUnderline : 0));
      DrawFieldText(cv, w, p.col, p.row, field, a, focused);
      cv.Text(p.col + field, p.row, "[v]", static_cast<uint8_t>(base | (focused ? kAttrBold : 0)), 3);
      // Only the field row takes clicks here; the open list registers its own hit when it is
      // drawn.
      cv.SetHit(p.col, p.row, p.width, 1, hit);
      break;
    }
    default: break;
  }
}

void DrawComboList(Canvas &cv, const Window &w, int originCol, int originRow, const RowMap &map) {
  Placed p = Place(w, originCol, originRow, map);
  // The list's rows are the combo's pixel height, less the field and two cells for the frame, in
  // whole cells. The result is at least 1.
  int rows = std::max(1, (w.rect.bottom - w.rect.top - kComboFieldH - 2 * kCellH) / kCellH);
  int count = static_cast<int>(w.combo.items.size());
  // At least one row is shown even when firstItem is at or past the last item; the loop below then
  // leaves that row blank.
  int shown = std::max(1, std::min(rows, count - w.combo.firstItem));
  // The list frame starts on the row below the combo field.
  int top = p.row + 1;
  cv.Fill(p.col, top, p.width, shown + 2, kAttrNormal);
  cv.Box(p.col, top, p.width, shown + 2, kAttrNormal);
  for (int i = 0; i < shown; ++i) {
    int item = w.combo.firstItem + i;
    if (item >= count) break;
    uint8_t a = item == w.combo.hot ? kAttrReverse : kAttrNormal;
    cv.Fill(p.col + 1, top + 1 + i, p.width - 2, 1, a);
    cv.Text(p.col + 1, top + 1 + i, w.combo.items[static_cast<size_t>(item)].text, a, p.width - 2);
  }
  // The whole open list, frame included, takes clicks for the combo.
  cv.SetHit(p.col, top, p.width, shown + 2, Hit{HitKind::kControl, w.handle, p.col, p.row});
}

}  // namespace

void RenderScreen(Canvas &cv) {
  State &s = S();
  std::vector<Window *> tops;
  {
    std::lock_guard guard(s.lock);
    // The windows are only collected under the lock; drawing them happens after it is released.
    for (auto &[h, w] : s.windows)
      if (!w->parent && (w->style & WS_VISIBLE)) tops.push_back(w.get());
  }
  // Ascending shownOrder draws the most recently shown window last, so it lies on top and owns the
  // hits.
  std::sort(tops.begin(), tops.end(), [](auto *a, auto *b) { return a->shownOrder < b->shownOrder; });
  // Reset so that no cursor is shown unless a focused control places one during this frame.
  cv.cursorCol = cv.cursorRow = -1;
  int iconCol = 0;
  std::vector<std::pair<const Window *, std::pair<std::pair<int, int>, RowMap>>> lists;
  for (Window *w : tops) {
    if (w->iconic) {
      std::string label = "[" + w->text + "]";
      // Minimised windows become "[caption]" labels along the bottom row, left to right with one
      // blank cell between them.
      int cells = cv.Text(iconCol, cv.Rows() - 1, label, kAttrReverse, cv.Columns() - iconCol);
      cv.SetHit(iconCol, cv.Rows() - 1, cells, 1, Hit{HitKind::kRestore, w->handle, 0, 0});
      iconCol += cells + 1;
      continue;
    }
    int col = Round(w->rect.left, kCellW);
    int row = Round(w->rect.top, kCellH);
    // Width and height are at least 2 so the frame can always be drawn.
    int width = std::max(2, Round(w->rect.right - w->rect.left, kCellW));
    int height = std::max(2, Round(w->rect.bottom - w->rect.top, kCellH));
    RowMap map;
    // A window taller than the screen is squeezed into it when its controls stay legible...
    if (height > cv.Rows()) {
      // Two rows are kept for the frame, so the client area gets the screen height minus 2. On
      // success the window fills the screen from row 0.
      if (auto squeezed = Squeeze(*w, ClientRect(*w).bottom, cv.Rows() - 2)) {
        map = *squeezed;
        height = cv.Rows();
        row = 0;
      }
    }
    // ... else it scrolls so that the focused control stays in view.
    if (row + height > cv.Rows()) {
      // Scrolling only follows a focused control that is a direct child of this window.
      if (Window *f = Find(GetFocus()); f && f->parent == w->handle) {
        int bottom = row + 1 + map.Row(f->rect.bottom);
        // The window moves up by the amount its focused control overflows, but no more than the
        // window itself overflows. Example: 25 rows, row 5, height 30 and a focus bottom at 33
        // move the window up by min(8, 10) = 8, to row -3.
        if (bottom > cv.Rows()) row -= std::min(bottom - cv.Rows(), row + height - cv.Rows());
      }
    }
    bool enabled = !(w->style & WS_DISABLED);
    bool active = GetActiveWindow() == w->handle;
    cv.Fill(col, row, width, height, kAttrNormal);
    cv.Box(col, row, width, height, active ? kAttrBold : kAttrNormal);
    int right = col + width - 1;
    int captionCells =
        std::max(0, width - 4 - ((w->style & WS_SYSMENU) ? 4 : 0) - ((w->style & WS_MINIMIZEBOX) ? 3 : 0));
    if (captionCells > 2) {
      cv.Glyph(col + 1, row, " ", kAttrNormal);
      int used = cv.Text(col + 2, row, w->text, active ? kAttrBold : kAttrNormal, captionCells - 2);
      cv.Glyph(col + 2 + used, row, " ", kAttrNormal);
    }
    if (w->style & WS_SYSMENU) {
      cv.Text(right - 3, row, "[X]", kAttrNormal, 3);
      // The close box takes the three cells just left of the right frame; the minimise box sits
      // three cells further left.
      cv.SetHit(right - 3, row, 3, 1, Hit{HitKind::kClose, w->handle, 0, 0});
    }
    if (w->style & WS_MINIMIZEBOX) {
      cv.Text(right - 6, row, "[_]", kAttrNormal, 3);
      cv.SetHit(right - 6, row, 3, 1, Hit{HitKind::kMinimise, w->handle, 0, 0});
    }
    for (HWND c : w->children) {
      Window *k = Find(c);
      if (!k) continue;
      // Children are drawn one cell inside the frame, where the client area starts.
      DrawControl(cv, *k, col + 1, row + 1, map, enabled);
      // Open combo lists are only collected here and drawn after every window, so they lie above
      // later windows too.
      if (k->kind == Kind::kCombo && k->combo.dropped) lists.push_back({k, {{col + 1, row + 1}, map}});
    }
    if (!enabled) continue;
  }
  for (auto &[k, at] : lists) DrawComboList(cv, *k, at.first.first, at.first.second, at.second);
}

}  // namespace win32::detail
