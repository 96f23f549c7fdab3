#pragma once
// Runs a lazy plan bottom-up, node by node, as written: no optimiser.
#include <optional>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/lazy/expr.hpp"
#include "ondrel_frame/lazy/plan.hpp"

namespace ondrel_frame::lazy {

// Deepest expression that evaluation accepts; deeper trees fail with
// InvalidArgument instead of exhausting the stack.
inline constexpr int kMaxEvalDepth = 1024;

// The aggregation an agg_exprs entry asks for.
struct AggInfo {
  std::string column;
  AggFunc func;
  std::optional<std::string> output_name;
};

DataFrame execute(const LogicalPlan& plan);

// Throw FrameError on failure.
dataframe::SeriesBox eval_to_series(const DataFrame& df, const Expr& expr);
std::vector<double> eval_f64_vec(const DataFrame& df, const Expr& expr, std::size_t n);
series::Mask eval_bool_expr(const DataFrame& df, const Expr& expr);
AggInfo extract_agg_info(const Expr& expr);
std::string expr_name(const Expr& expr);

}  // namespace ondrel_frame::lazy
