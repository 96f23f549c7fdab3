#pragma once
// The memory budget for a reader whose output size is known only as the rows
// arrive (a query's result, a text file's records): the bytes held so far are
// counted, and each time they grow by a quarter the budget is asked for the
// next step, so that an input too large for memory is refused with its size
// instead of failing inside an allocation.
#include <cstdint>
#include <string>

#include "base/memory.hpp"

namespace ondrel_io::internal {

class GrowthBudget {
 public:
  // `what` names the output ("a query result", "the CSV table").
  explicit GrowthBudget(const char* what) : what_(what) {}

  // Each check asks for what the step to the next one can map at once beyond
  // what is held: the held bytes live in blocks that double, and a block that
  // outgrows its room is copied into a new one twice its size while it is
  // still alive. The blocks held now are mapped already, and the budget
  // counts them; the largest new block, were one block to hold everything,
  // is twice the bytes held by the next check. That also covers a table
  // built at the end as one copy of the held bytes.
  void add(std::uint64_t rows, std::uint64_t bytes) {
    rows_ += rows;
    held_ = base::bytes_plus(held_, bytes);
    if (held_ < next_) return;
    next_ = base::bytes_plus(held_, held_ / 4);
    base::require_memory(base::bytes_for(next_, 2), text());
  }

  // "<what> of N rows (B bytes so far)".
  std::string text() const {
    return std::string(what_) + " of " + std::to_string(rows_) + " rows (" + std::to_string(held_) +
           " bytes so far)";
  }

 private:
  const char* what_;
  std::uint64_t rows_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t next_ = base::kAlwaysServed;
};

}  // namespace ondrel_io::internal
