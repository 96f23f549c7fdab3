#pragma once
// The entry of the SQL engine: named frames and one query at a time.
#include <string>
#include <string_view>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/sql/executor.hpp"

namespace ondrel_frame::sql {

class SqlContext {
 public:
  // Stores the frame under the name (exact case), replacing any earlier one.
  void register_table(std::string_view name, DataFrame frame);
  // Tokenizes, parses and runs the query; throws the FrameError of the
  // first step that fails. The registered frames are only read.
  DataFrame execute(std::string_view query) const;

  const TableMap& tables() const noexcept { return tables_; }

 private:
  TableMap tables_;
};

// Runs the query over a copy of `frame` registered as the table t.
DataFrame sql(const DataFrame& frame, std::string_view query);

}  // namespace ondrel_frame::sql
