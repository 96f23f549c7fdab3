#pragma once
// Collecting the cells of a worksheet as a reader meets them, in any order,
// and laying them out as the used range once the sheet has been read. What
// they take is asked of the memory budget as they grow, and the range and the
// table it becomes are asked for before either is laid out: a sheet is
// refused (base::MemoryLimit, naming its size) only where they do not fit.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_io/excel/cell.hpp"

namespace ondrel_io::excel::internal {

// Texts by index, appended end to end.
class TextPool {
 public:
  explicit TextPool(const char* format) : format_(format) {}
  std::uint32_t add(std::string_view text);
  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view get(std::uint32_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  void reserve(std::size_t texts);
  std::size_t bytes() const noexcept { return bytes_.size(); }

 private:
  friend class RangeBuilder;
  const char* format_;
  std::vector<char> bytes_;
  std::vector<std::size_t> ends_;
};

class RangeBuilder {
 public:
  // Positions are 0-based and must be below the format's limits; `format`
  // names the workbook kind in messages.
  RangeBuilder(std::uint32_t max_rows, std::uint32_t max_cols, const char* format)
      : max_rows_(max_rows), max_cols_(max_cols), format_(format), texts_(format) {}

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
  // Throws base::MemoryLimit unless `more` cells beyond those held, with the
  // range and table they make, fit in memory: a reader that repeats a stored
  // cell asks before it expands the repetition, since a few bytes can ask
  // for billions.
  void expect(std::size_t more);

  // The used range, at any size up to the format's limits. Throws
  // base::MemoryLimit, naming the rectangle and the bytes it needs, when the
  // range and the table it becomes (internal::table_bytes) do not fit in
  // memory, as a few cells far apart can ask.
  Range finish();

  // `read` (the reader's pass over the sheet, putting its cells here), then
  // finish(). An allocation that fails on the way without the budget having
  // seen it coming is a base::MemoryLimit naming what had been read.
  template <class Read>
  Range build(Read&& read) {
    try {
      read();
      return finish();
    } catch (const std::bad_alloc&) {
      throw base::MemoryLimit(size_text() + " does not fit in memory");
    }
  }

 private:
  struct Entry {
    std::uint32_t row;
    std::uint32_t col;
    Cell cell;  // a text cell keeps its pool index as its integer until finish
  };

  void add(std::uint32_t row, std::uint32_t col, const Cell& value);
  // "<format>: a worksheet of N cells and B bytes of text", or once the
  // rectangle is known, "<format>: a sheet of R rows by C columns".
  std::string size_text() const;

  std::uint32_t max_rows_;
  std::uint32_t max_cols_;
  const char* format_;
  TextPool texts_;
  std::vector<Entry> entries_;
  std::size_t rows_ = 0;  // the rectangle, once finish() has found it
  std::size_t cols_ = 0;
  base::CancelCounter cancel_;
};

}  // namespace ondrel_io::excel::internal
