#include "ondrel_io/excel/internal/range_builder.hpp"

#include <limits>

#include "base/memory.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::excel::internal {

namespace {

// A range this large must be at least this dense (present cells per cell of
// the rectangle, as 1 in N) to be laid out.
constexpr std::size_t kSparseFrom = std::size_t{1} << 20;
constexpr std::size_t kSparseRatio = 64;

}  // namespace

std::uint32_t TextPool::add(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() || ends_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw IoError::format("text too long");
  }
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  ends_.push_back(bytes_.size());
  return static_cast<std::uint32_t>(ends_.size() - 1);
}

void RangeBuilder::check_position(std::uint32_t row, std::uint32_t col) const {
  if (row >= max_rows_ || col >= max_cols_) {
    throw IoError::format(std::string(format_) + ": cell position (" + std::to_string(row) + ", " + std::to_string(col) +
                          ") past the worksheet's limits");
  }
}

void RangeBuilder::expect(std::size_t more) {
  if (more > kMaxRepeatedCells - repeated_) {
    throw IoError::format(std::string(format_) + ": worksheet repeats its cells into too many cells");
  }
  repeated_ += more;
}

void RangeBuilder::put(std::uint32_t row, std::uint32_t col, const Cell& value) {
  if (value.kind() == CellKind::Empty) return;
  add(row, col, value);
}

void RangeBuilder::put_blank(std::uint32_t row, std::uint32_t col) { add(row, col, Cell()); }

void RangeBuilder::add(std::uint32_t row, std::uint32_t col, const Cell& value) {
  check_position(row, col);
  cancel_.add();
  // A sheet's cell count is known only once it is read: the budget is asked
  // as the cells grow, before each doubling.
  if (entries_.size() == entries_.capacity()) {
    const std::size_t next = std::max<std::size_t>(16, entries_.capacity() * 2);
    base::require_memory(base::bytes_for(next, sizeof(Entry)),
                         std::string(format_) + ": " + std::to_string(next) + " worksheet cells");
    entries_.reserve(next);
  }
  entries_.push_back(Entry{row, col, value});
}

void RangeBuilder::put_text(std::uint32_t row, std::uint32_t col, CellKind kind, std::uint32_t index) {
  if (index >= texts_.size()) {
    throw IoError::format(std::string(format_) + ": string index " + std::to_string(index) + " out of range");
  }
  Cell c = Cell::integer(index);
  c.kind_ = kind;
  put(row, col, c);
}

Range RangeBuilder::finish() {
  Range out;
  if (entries_.empty()) return out;
  std::uint32_t r0 = entries_[0].row, r1 = r0, c0 = entries_[0].col, c1 = c0;
  for (const Entry& e : entries_) {
    r0 = std::min(r0, e.row);
    r1 = std::max(r1, e.row);
    c0 = std::min(c0, e.col);
    c1 = std::max(c1, e.col);
  }
  // Both sides are below 2^32, so the product fits.
  const std::size_t rows = std::size_t{r1} - r0 + 1, cols = std::size_t{c1} - c0 + 1;
  const std::size_t area = rows * cols;
  // The rectangle is laid out only when the file holds a fair share of its
  // cells, so its size follows the file's own; the positions are within the
  // format's limits, so no other bound is needed.
  if (area > kSparseFrom && area / kSparseRatio > entries_.size()) {
    throw IoError::format(std::string(format_) + ": used range of " + std::to_string(rows) + " rows by " +
                          std::to_string(cols) + " columns is too large for the " + std::to_string(entries_.size()) +
                          " cells it holds");
  }
  out.rows_ = rows;
  out.cols_ = cols;
  base::require_memory(base::bytes_for(area, sizeof(Cell)),
                       std::string(format_) + ": a range of " + std::to_string(rows) + " rows by " +
                           std::to_string(cols) + " columns");
  out.cells_.resize(area);
  out.text_bytes_ = std::move(texts_.bytes_);
  const char* base = out.text_bytes_.data();
  for (const Entry& e : entries_) {
    cancel_.add();
    Cell c = e.cell;
    switch (c.kind()) {
      case CellKind::String:
      case CellKind::DateTimeIso:
      case CellKind::DurationIso: {
        const auto i = static_cast<std::uint32_t>(c.i_);
        const std::size_t begin = i == 0 ? 0 : texts_.ends_[i - 1];
        c = Cell::text(c.kind(), std::string_view(base + begin, texts_.ends_[i] - begin));
        break;
      }
      default: break;
    }
    out.cells_[(std::size_t{e.row} - r0) * cols + (e.col - c0)] = c;
  }
  entries_.clear();
  return out;
}

}  // namespace ondrel_io::excel::internal
