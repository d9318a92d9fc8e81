// Markdown table printing.
#include "table.h"

#include <cmath>
#include <cstdio>

namespace bench {
namespace {

// The en dash is three bytes in UTF-8 but one column for Width.
constexpr const char *kMissing = "–";

// Display width: UTF-8 continuation bytes take no column.
size_t Width(const std::string &text) {
  size_t width = 0;
  // "–" has two continuation bytes out of three, so its width is 1.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

}  // namespace

void Table::Print(std::ostream &out) const {
  std::vector<size_t> widths;
  // At least three columns, so the separator row has the three dashes Markdown needs.
  for (const std::string &h : header_) widths.push_back(std::max<size_t>(Width(h), 3));
  // The header fixes the column count. Rows shorter than the header are padded with kMissing, and
  // longer ones are cut.
  auto cell = [&](const std::vector<std::string> &row, size_t i) -> std::string {
    return i < row.size() ? row[i] : kMissing;
  };
  for (const auto &row : rows_) {
    for (size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(cell(row, i)));
  }
  auto line = [&](const std::vector<std::string> &row) {
    out << "|";
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string text = cell(row, i);
      // Padding uses display width, not byte count, so columns holding "–" still line up.
      out << " " << text << std::string(widths[i] - Width(text), ' ') << " |";
    }
    out << "\n";
  };
  line(header_);
  out << "|";
  // w + 2 covers the space on each side of a cell.
  for (size_t w : widths) out << std::string(w + 2, '-') << "|";
  out << "\n";
  for (const auto &row : rows_) line(row);
}

std::string Fixed(double value, int digits) {
  if (std::isnan(value)) return kMissing;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string Ratio(double a, double b) {
  if (std::isnan(a) || std::isnan(b) || b == 0) return kMissing;
  return Fixed(a / b, 2) + "x";
}

}  // namespace bench
