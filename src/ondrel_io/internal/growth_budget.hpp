#pragma once
// The memory budget for a reader whose output size is known only as the rows
// arrive (a query's result, a text file's records): the bytes held so far are
// counted, column by column, and each time they grow by a quarter the budget
// is asked for what the next step can map, so that an input too large for
// memory is refused with its size instead of failing inside an allocation.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory.hpp"

namespace ondrel_io::internal {

class GrowthBudget {
 public:
  // `what` names the output ("a query result", "a CSV table").
  explicit GrowthBudget(const char* what) : what_(what) {}

  // `bytes` more held by column `column` (its values, offsets and texts).
  // The counts stay far below 2^64: each cell is some bytes of an input the
  // budget refuses long before.
  void add(std::size_t column, std::uint64_t bytes) {
    if (column >= columns_.size()) columns_.resize(column + 1, 0);
    columns_[column] += bytes;
    held_ += bytes;
  }

  // The end of a row. Each check asks for what the step to the next check
  // can map beyond what is held (mapped already, and counted by the budget):
  // a column that outgrows its block is copied into a new one twice its size
  // while the old one is still alive, and the old one is freed afterwards. So
  // the step maps at most the bytes held by the next check once more (every
  // column copied into a block of twice its content, the old blocks freed as
  // they go), with the largest column's block in flight on top. That also
  // covers a table built at the end as one copy of the held bytes.
  void end_row() {
    ++rows_;
    if (held_ < next_) return;
    next_ = base::bytes_plus(held_, held_ / 4);
    const std::uint64_t largest = columns_.empty() ? 0 : *std::max_element(columns_.begin(), columns_.end());
    base::require_memory(base::bytes_plus(next_, base::bytes_plus(largest, largest / 4)), text());
  }

  // "<what> of N rows (B bytes so far)".
  std::string text() const {
    return std::string(what_) + " of " + std::to_string(rows_) + " rows (" + std::to_string(held_) +
           " bytes so far)";
  }

 private:
  const char* what_;
  std::vector<std::uint64_t> columns_;
  std::uint64_t rows_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t next_ = base::kAlwaysServed;
};

}  // namespace ondrel_io::internal
