#include "ondrel_frame/sql/context.hpp"

#include "ondrel_frame/sql/parser.hpp"
#include "ondrel_frame/sql/token.hpp"

namespace ondrel_frame::sql {

void SqlContext::register_table(std::string_view name, DataFrame frame) {
  tables_.insert_or_assign(std::string(name), std::move(frame));
}

DataFrame SqlContext::execute(std::string_view query) const {
  const std::vector<Token> tokens = tokenize(query);
  const SelectStatement statement = parse(tokens);
  return sql::execute(statement, tables_);
}

DataFrame sql(const DataFrame& frame, std::string_view query) {
  // The query only reads its tables and builds new columns for its result,
  // so the caller's frame serves as t without a copy.
  const std::vector<Token> tokens = tokenize(query);
  const SelectStatement statement = parse(tokens);
  return sql::execute(statement, TableRefs{{"t", &frame}});
}

}  // namespace ondrel_frame::sql
