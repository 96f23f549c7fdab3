#include "ondrel_frame/lazy/executor.hpp"

#include <cmath>

#include "base/fault.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/groupby/groupby.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::lazy {

namespace {

using series::AnySeries;
using series::Mask;
using series::Series;
using series::StringSeries;

constexpr double kEqTolerance = 2.220446049250313e-16;  // 2^-52, absolute

void check_depth(int depth) {
  if (depth > kMaxEvalDepth) throw FrameError::invalid_argument("expression nested too deeply to evaluate");
}

[[noreturn]] void not_a_number() {
  throw FrameError::invalid_argument("cannot convert column value to f64 for comparison");
}

// A column's values read as floats through their cell texts. Integer and f64
// cells read back exactly as their value converted to double, so only f32 and
// text cells take the text route.
template <class T>
void column_as_f64(const Series<T>& s, std::size_t n, std::vector<double>& out) {
  if (s.null_count() > 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (s.is_null(i)) not_a_number();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= s.data.size()) not_a_number();  // the empty text past the end
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(*series::text::parse_number(series::text::display(s.data[i])));
    } else {
      out.push_back(static_cast<double>(s.data[i]));
    }
  }
}

std::vector<double> col_f64(const AnySeries& c, std::size_t n) {
  std::vector<double> out;
  out.reserve(n);
  if (series::visit_numeric(c, [&](const auto& s) { column_as_f64(s, n, out); })) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = series::text::parse_number(c.display_value(i));
    if (!v) not_a_number();
    out.push_back(*v);
  }
  return out;
}

// True where the cell text is exactly "1" or "true".
Mask col_truth(const AnySeries& c, std::size_t n) {
  Mask out(n, 0);
  const bool numeric = series::visit_numeric(c, [&]<class T>(const Series<T>& s) {
    for (std::size_t i = 0; i < n && i < s.data.size(); ++i) out[i] = s.data[i] == T(1) && !s.is_null(i);
  });
  if (numeric) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string t = c.display_value(i);
    out[i] = t == "1" || t == "true";
  }
  return out;
}

std::vector<double> eval_f64(const DataFrame& df, const Expr& expr, std::size_t n, int depth) {
  check_depth(depth);
  return std::visit(
      [&](const auto& e) -> std::vector<double> {
        using N = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<N, Expr::Col>) {
          return col_f64(df.column(e.name), n);
        } else if constexpr (std::is_same_v<N, Expr::LitF64>) {
          return std::vector<double>(n, e.value);
        } else if constexpr (std::is_same_v<N, Expr::LitI64>) {
          return std::vector<double>(n, static_cast<double>(e.value));
        } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
          std::vector<double> l = eval_f64(df, *e.left, n, depth + 1);
          const std::vector<double> r = eval_f64(df, *e.right, n, depth + 1);
          const std::size_t m = std::min(l.size(), r.size());
          l.resize(m);
          switch (e.op) {
            case BinaryOp::Add: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] + r[i]; break;
            case BinaryOp::Sub: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] - r[i]; break;
            case BinaryOp::Mul: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] * r[i]; break;
            case BinaryOp::Div: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] / r[i]; break;
            default: std::fill(l.begin(), l.end(), std::nan("")); break;
          }
          return l;
        } else {
          throw FrameError::invalid_argument("expression cannot be evaluated as f64");
        }
      },
      expr.node());
}

Mask eval_bool(const DataFrame& df, const Expr& expr, int depth) {
  check_depth(depth);
  const std::size_t rows = df.nrows();
  return std::visit(
      [&](const auto& e) -> Mask {
        using N = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<N, Expr::Col>) {
          return col_truth(df.column(e.name), rows);
        } else if constexpr (std::is_same_v<N, Expr::LitBool>) {
          return Mask(rows, e.value ? 1 : 0);
        } else if constexpr (std::is_same_v<N, Expr::Not>) {
          Mask m = eval_bool(df, *e.expr, depth + 1);
          for (auto& b : m) b = !b;
          return m;
        } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
          if (e.op == BinaryOp::And || e.op == BinaryOp::Or) {
            Mask l = eval_bool(df, *e.left, depth + 1);
            const Mask r = eval_bool(df, *e.right, depth + 1);
            const std::size_t m = std::min(l.size(), r.size());
            l.resize(m);
            if (e.op == BinaryOp::And)
              for (std::size_t i = 0; i < m; ++i) l[i] = l[i] && r[i];
            else
              for (std::size_t i = 0; i < m; ++i) l[i] = l[i] || r[i];
            return l;
          }
          const std::vector<double> l = eval_f64(df, *e.left, rows, depth + 1);
          const std::vector<double> r = eval_f64(df, *e.right, rows, depth + 1);
          const std::size_t m = std::min(l.size(), r.size());
          Mask out(m, 0);
          // Every ordered comparison with NaN is false, Eq and NotEq included.
          for (std::size_t i = 0; i < m; ++i) {
            const double a = l[i], b = r[i];
            const bool nan = std::isnan(a) || std::isnan(b);
            bool v = false;
            switch (e.op) {
              case BinaryOp::Eq: v = !nan && std::fabs(a - b) < kEqTolerance; break;
              case BinaryOp::NotEq: v = !nan && std::fabs(a - b) >= kEqTolerance; break;
              case BinaryOp::Lt: v = a < b; break;
              case BinaryOp::LtEq: v = a <= b; break;
              case BinaryOp::Gt: v = a > b; break;
              case BinaryOp::GtEq: v = a >= b; break;
              default: v = false; break;  // arithmetic gives no truth value
            }
            out[i] = v;
          }
          return out;
        } else {
          throw FrameError::invalid_argument("expression does not produce a boolean result");
        }
      },
      expr.node());
}

dataframe::SeriesBox eval_series(const DataFrame& df, const Expr& expr, int depth) {
  check_depth(depth);
  const std::size_t rows = df.nrows();
  return std::visit(
      [&](const auto& e) -> dataframe::SeriesBox {
        using N = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<N, Expr::Col>) {
          return df.column(e.name).clone_box();
        } else if constexpr (std::is_same_v<N, Expr::LitF64>) {
          return std::make_unique<Series<double>>("literal", std::vector<double>(rows, e.value));
        } else if constexpr (std::is_same_v<N, Expr::LitI64>) {
          return std::make_unique<Series<std::int64_t>>("literal", std::vector<std::int64_t>(rows, e.value));
        } else if constexpr (std::is_same_v<N, Expr::LitStr>) {
          return std::make_unique<StringSeries>("literal", std::vector<std::string>(rows, e.value));
        } else if constexpr (std::is_same_v<N, Expr::LitBool>) {
          return std::make_unique<Series<std::int32_t>>("literal",
                                                        std::vector<std::int32_t>(rows, e.value ? 1 : 0));
        } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
          std::string name = expr_name(*e.left);
          name += ' ';
          name += binary_op_symbol(e.op);
          name += ' ';
          name += expr_name(*e.right);
          return std::make_unique<Series<double>>(name, eval_f64(df, expr, rows, depth));
        } else if constexpr (std::is_same_v<N, Expr::Alias>) {
          return eval_series(df, *e.expr, depth + 1)->rename_box(e.name);
        } else {
          throw FrameError::invalid_argument("expression cannot be evaluated as a Series in select context");
        }
      },
      expr.node());
}

// The keys come from the grouping itself and each aggregate from its column
// alone: no intermediate frame holds a key beside a generated name such as
// v_count, which a key column may well have.
DataFrame run_group_by_agg(const DataFrame& input, const LogicalPlan::GroupByAgg& node) {
  const groupby::GroupBy gb = input.groupby(node.group_cols);
  std::vector<dataframe::SeriesBox> columns = gb.key_columns();
  for (const Expr& e : node.agg_exprs) {
    const AggInfo info = extract_agg_info(e);
    const dataframe::SeriesBox result = gb.aggregate_column(input.column(info.column), info.func);
    columns.push_back(result->rename_box(info.output_name ? *info.output_name : info.column));
  }
  return DataFrame(std::move(columns));
}

DataFrame run_node(const LogicalPlan& plan, DataFrame input) {
  return std::visit(
      [&](const auto& n) -> DataFrame {
        using N = std::decay_t<decltype(n)>;
        using P = LogicalPlan;
        if constexpr (std::is_same_v<N, P::Scan>) {
          return n.df;
        } else if constexpr (std::is_same_v<N, P::Select>) {
          std::vector<dataframe::SeriesBox> columns;
          columns.reserve(n.exprs.size());
          for (const Expr& e : n.exprs) columns.push_back(eval_to_series(input, e));
          return DataFrame(std::move(columns));
        } else if constexpr (std::is_same_v<N, P::Filter>) {
          const Mask mask = eval_bool_expr(input, n.predicate);
          if (mask.size() != input.nrows()) throw FrameError::row_count_mismatch(input.nrows(), mask.size());
          return input.filter(mask);
        } else if constexpr (std::is_same_v<N, P::Sort>) {
          return input.sort_by(n.by_column, n.ascending);
        } else if constexpr (std::is_same_v<N, P::Limit>) {
          return input.head(n.n > input.nrows() ? input.nrows() : static_cast<std::size_t>(n.n));
        } else {
          return run_group_by_agg(input, n);
        }
      },
      plan.node());
}

}  // namespace

DataFrame execute(const LogicalPlan& plan) {
  // The chain is walked from the root to its Scan and then run upwards, so a
  // plan of any length runs without recursion.
  std::vector<const LogicalPlan*> chain;
  for (const LogicalPlan* p = &plan; p; p = p->input()) chain.push_back(p);
  DataFrame df;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) df = run_node(**it, std::move(df));
  return df;
}

dataframe::SeriesBox eval_to_series(const DataFrame& df, const Expr& expr) { return eval_series(df, expr, 0); }

std::vector<double> eval_f64_vec(const DataFrame& df, const Expr& expr, std::size_t n) {
  return eval_f64(df, expr, n, 0);
}

Mask eval_bool_expr(const DataFrame& df, const Expr& expr) { return eval_bool(df, expr, 0); }

AggInfo extract_agg_info(const Expr& expr) {
  // Aliases may stack; the outermost name wins.
  std::optional<std::string> output_name;
  const Expr* e = &expr;
  while (const auto* alias = e->as<Expr::Alias>()) {
    if (!output_name) output_name = alias->name;
    e = alias->expr.get();
  }
  const auto* agg = e->as<Expr::Agg>();
  if (!agg) throw FrameError::invalid_argument("groupby agg_exprs must be Agg or Alias(Agg) expressions");
  const auto* column = agg->expr->as<Expr::Col>();
  if (!column) throw FrameError::invalid_argument("expected a column reference inside aggregation");
  return AggInfo{column->name, agg->func, std::move(output_name)};
}

std::string expr_name(const Expr& expr) {
  return std::visit(
      [](const auto& e) -> std::string {
        using N = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<N, Expr::Col>) return e.name;
        else if constexpr (std::is_same_v<N, Expr::Alias>) return e.name;
        else if constexpr (std::is_same_v<N, Expr::LitF64>) return series::text::display(e.value);
        else if constexpr (std::is_same_v<N, Expr::LitI64>) return series::text::display(e.value);
        else if constexpr (std::is_same_v<N, Expr::LitStr>) return "\"" + e.value + "\"";
        else if constexpr (std::is_same_v<N, Expr::LitBool>) return e.value ? "true" : "false";
        else return "expr";
      },
      expr.node());
}

}  // namespace ondrel_frame::lazy
