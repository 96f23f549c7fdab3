#pragma once
// Runs one SelectStatement against named frames. Works on whole columns:
// conditions become row masks, groups become dense key codes.
#include <string>
#include <unordered_map>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/sql/ast.hpp"

namespace ondrel_frame::sql {

using TableMap = std::unordered_map<std::string, DataFrame>;
// Borrowed tables: the executor only reads them, so callers that already
// hold the frames need not copy them into a map.
using TableRefs = std::unordered_map<std::string, const DataFrame*>;

// The result as a new frame; the tables are only read. Throws FrameError.
DataFrame execute(const SelectStatement& statement, const TableMap& tables);
DataFrame execute(const SelectStatement& statement, const TableRefs& tables);

// The column an expression denotes: a column's name, the column part of a
// qualified name, "SUM(price)" or "COUNT(*)" for calls.
std::string expr_to_column_name(const SqlExpr& expr);

// Whether the expression calls SUM, AVG, MIN, MAX or COUNT outside of a call.
bool expr_has_aggregate(const SqlExpr& expr);

// Rows of `frame` for which the condition holds. A comparison with a null
// operand is unknown, and unknown rows are not kept (NOT unknown stays
// unknown).
series::Mask eval_expr_to_bool_mask(const SqlExpr& condition, const DataFrame& frame);

}  // namespace ondrel_frame::sql
