#pragma once
// Collecting the cells of a worksheet as a reader meets them, in any order,
// and laying them out as the used range once the sheet has been read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_io/excel/cell.hpp"

namespace ondrel_io::excel::internal {

// Texts by index, appended end to end.
class TextPool {
 public:
  std::uint32_t add(std::string_view text);
  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view get(std::uint32_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  void reserve(std::size_t texts) { ends_.reserve(texts); }

 private:
  friend class RangeBuilder;
  std::vector<char> bytes_;
  std::vector<std::size_t> ends_;
};

class RangeBuilder {
 public:
  // Positions are 0-based and must be below the format's limits; `format`
  // names the workbook kind in messages.
  RangeBuilder(std::uint32_t max_rows, std::uint32_t max_cols, const char* format)
      : max_rows_(max_rows), max_cols_(max_cols), format_(format) {}

  // The texts that text cells refer to by index.
  TextPool& texts() noexcept { return texts_; }

  // Throws IoError::Format for a position past the format's limits. An empty
  // cell is ignored.
  void put(std::uint32_t row, std::uint32_t col, const Cell& value);
  // An empty cell that the range still covers: a cell the sheet states
  // without a value or a style.
  void put_blank(std::uint32_t row, std::uint32_t col);
  // A String, DateTimeIso or DurationIso cell holding the pool's text `index`
  // (checked against the pool).
  void put_text(std::uint32_t row, std::uint32_t col, CellKind kind, std::uint32_t index);

  void check_position(std::uint32_t row, std::uint32_t col) const;
  // Throws IoError::Format unless `more` cells expanded from repeat counts
  // still fit the sheet's allowance: a reader that repeats a stored cell asks
  // before it expands the repetition, since a few bytes can ask for billions.
  void expect(std::size_t more);

  // The used range. Throws IoError::Format when its rectangle is large and
  // mostly empty (a few cells far apart would otherwise ask for memory the
  // file never showed); a range its cells fill is laid out at any size.
  Range finish();

 private:
  struct Entry {
    std::uint32_t row;
    std::uint32_t col;
    Cell cell;  // a text cell keeps its pool index as its integer until finish
  };

  void add(std::uint32_t row, std::uint32_t col, const Cell& value);

  std::uint32_t max_rows_;
  std::uint32_t max_cols_;
  const char* format_;
  TextPool texts_;
  std::vector<Entry> entries_;
  std::size_t repeated_ = 0;  // cells expanded from repeat counts so far
  base::CancelCounter cancel_;
};

// The most cells one worksheet may expand from repeat counts.
inline constexpr std::size_t kMaxRepeatedCells = std::size_t{1} << 25;

}  // namespace ondrel_io::excel::internal
