#include "ondrel_io/excel/internal/range_builder.hpp"

#include <limits>

#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/budget.hpp"

namespace ondrel_io::excel::internal {

std::uint32_t TextPool::add(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() || ends_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw IoError::format("text too long");
  }
  reserve_more(bytes_, text.size(), format_, "bytes of worksheet text");
  reserve_more(ends_, 1, format_, "worksheet texts");
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  ends_.push_back(bytes_.size());
  return static_cast<std::uint32_t>(ends_.size() - 1);
}

void TextPool::reserve(std::size_t texts) {
  if (texts > ends_.size()) reserve_more(ends_, texts - ends_.size(), format_, "worksheet texts");
}

void RangeBuilder::check_position(std::uint32_t row, std::uint32_t col) const {
  if (row >= max_rows_ || col >= max_cols_) {
    throw IoError::format(std::string(format_) + ": cell position (" + std::to_string(row) + ", " + std::to_string(col) +
                          ") past the worksheet's limits");
  }
}

void RangeBuilder::expect(std::size_t more) {
  // Each cell is held here, then laid out in the range and made a table
  // cell: the least the expanded cells can take.
  constexpr std::uint64_t per_cell = sizeof(Entry) + sizeof(Cell) + kTableBytesPerCell;
  const std::uint64_t cells = base::bytes_plus(entries_.size(), more);
  base::require_memory(base::bytes_for(cells, per_cell),
                       std::string(format_) + ": a worksheet whose repeat counts make " + std::to_string(cells) + " cells");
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
  reserve_more(entries_, 1, format_, "worksheet cells");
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

std::string RangeBuilder::size_text() const {
  if (rows_ != 0) {
    return std::string(format_) + ": a sheet of " + std::to_string(rows_) + " rows by " + std::to_string(cols_) +
           " columns";
  }
  return std::string(format_) + ": a worksheet of " + std::to_string(entries_.size()) + " cells and " +
         std::to_string(texts_.bytes()) + " bytes of text";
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
  // Both sides are below 2^32, so the product fits. The positions are within
  // the format's limits; how much of the rectangle the cells fill plays no
  // part: a sheet is read wherever it fits in memory.
  rows_ = std::size_t{r1} - r0 + 1;
  cols_ = std::size_t{c1} - c0 + 1;
  const std::size_t area = rows_ * cols_;
  // The cells held here are freed once the range is laid out, before the
  // table is made: the table needs only what they do not give back.
  const std::uint64_t freed = base::bytes_plus(base::bytes_for(entries_.capacity(), sizeof(Entry)),
                                               base::bytes_for(texts_.ends_.capacity(), sizeof(std::size_t)));
  const std::uint64_t table = table_bytes(rows_, cols_, texts_.bytes());
  base::require_memory(base::bytes_plus(base::bytes_for(area, sizeof(Cell)), table > freed ? table - freed : 0),
                       size_text() + " and its table");
  out.rows_ = rows_;
  out.cols_ = cols_;
  // Laid out in runs, with Ctrl-C checked between them: a sparse range can
  // span billions of empty cells.
  out.cells_.reserve(area);
  base::in_runs(area, std::size_t{1} << 22, [&](std::size_t, std::size_t end) { out.cells_.resize(end); });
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
    out.cells_[(std::size_t{e.row} - r0) * cols_ + (e.col - c0)] = c;
  }
  // The cells and the texts' ends are freed before the table is made.
  std::vector<Entry>().swap(entries_);
  std::vector<std::size_t>().swap(texts_.ends_);
  return out;
}

}  // namespace ondrel_io::excel::internal
