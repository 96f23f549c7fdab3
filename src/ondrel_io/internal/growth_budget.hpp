#pragma once
// The memory budget for a reader whose output size is known only as the rows
// arrive (a query's result, a text file's records): the bytes held so far are
// counted, and the budget is asked for a multiple of them each time they grow
// by a quarter, so that an input too large for memory is refused with its
// size instead of failing inside an allocation.
#include <cstdint>
#include <string>

#include "base/memory.hpp"

namespace ondrel_io::internal {

class GrowthBudget {
 public:
  // `what` names the output ("a query result", "the CSV table"); `factor`
  // covers what the held bytes cost at their peak: the buffers, a buffer's
  // doubling (the old and the new block at once) and the table built from them.
  explicit GrowthBudget(const char* what, std::uint64_t factor = 4) : what_(what), factor_(factor) {}

  void add(std::uint64_t rows, std::uint64_t bytes) {
    rows_ += rows;
    held_ = base::bytes_plus(held_, bytes);
    if (held_ < next_) return;
    base::require_memory(base::bytes_for(held_, factor_), text());
    next_ = base::bytes_plus(held_, held_ / 4);
  }

  // "<what> of N rows (B bytes so far)".
  std::string text() const {
    return std::string(what_) + " of " + std::to_string(rows_) + " rows (" + std::to_string(held_) +
           " bytes so far)";
  }

 private:
  const char* what_;
  std::uint64_t factor_;
  std::uint64_t rows_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t next_ = base::kAlwaysServed;
};

}  // namespace ondrel_io::internal
