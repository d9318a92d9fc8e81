// A Markdown table: a header row, then rows of text cells, printed with aligned columns.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace bench {

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  // A row of cells; missing cells print as "–", extra ones are dropped.
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print(std::ostream &out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Number formatting for the cells: `digits` after the point; "–" for a figure not measured.
std::string Fixed(double value, int digits);
// a / b as "0.93x"; "–" when either is missing or b is zero.
std::string Ratio(double a, double b);

}  // namespace bench
