// The plain-text table a user sees for a frame.
#include <algorithm>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_frame::dataframe {
namespace {

constexpr std::size_t kShowAll = 20;  // frames up to this many rows are shown whole
constexpr std::size_t kEdge = 10;     // rows shown at each end of a longer frame

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Widths are byte lengths but the padding counts characters, so a column
// holding non-ASCII text comes out wider than its longest text; every line
// keeps the same layout either way. Texts are never cut, however long.
void append_field(std::string& out, std::string_view text, std::size_t width) {
  out += ' ';
  const std::size_t chars = count_chars(text);
  if (chars < width) out.append(width - chars, ' ');
  out += text;
  out += " |";
}

}  // namespace

void DataFrame::display_to(std::string& out) const {
  if (columns_.empty()) {
    out += "(empty DataFrame)";
    return;
  }
  const std::size_t rows = nrows();
  const std::size_t cols = columns_.size();
  const bool elided = rows > kShowAll;

  // cells[r][c]; an elided frame has the "..." row at position kEdge.
  std::vector<std::vector<std::string>> cells;
  auto add_row = [&](std::size_t row) {
    std::vector<std::string> line;
    line.reserve(cols);
    for (const SeriesBox& c : columns_) line.push_back(c->display_value(row));
    cells.push_back(std::move(line));
  };
  if (!elided) {
    for (std::size_t r = 0; r < rows; ++r) add_row(r);
  } else {
    for (std::size_t r = 0; r < kEdge; ++r) add_row(r);
    cells.emplace_back(cols, std::string("..."));
    for (std::size_t r = rows - kEdge; r < rows; ++r) add_row(r);
  }

  std::vector<std::size_t> widths(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    widths[c] = columns_[c]->name().size();
    for (const auto& line : cells) widths[c] = std::max(widths[c], line[c].size());
  }

  out += '|';
  for (std::size_t c = 0; c < cols; ++c) append_field(out, columns_[c]->name(), widths[c]);
  out += '\n';
  out += '|';
  for (std::size_t c = 0; c < cols; ++c) {
    out.append(widths[c] + 2, '-');
    out += '|';
  }
  out += '\n';
  for (const auto& line : cells) {
    out += '|';
    for (std::size_t c = 0; c < cols; ++c) append_field(out, line[c], widths[c]);
    out += '\n';
  }
  if (elided) {
    out += '(';
    out += std::to_string(rows);
    out += " rows x ";
    out += std::to_string(cols);
    out += " columns)\n";
  }
}

std::string DataFrame::to_string() const {
  std::string out;
  display_to(out);
  return out;
}

}  // namespace ondrel_frame::dataframe
