/*
 * Runs a logical plan over frames and evaluates the expressions its steps contain. The execute
 * function feeds the frame produced by one step into the next, beginning at the Scan, and run_node
 * turns a single step into a frame. Expressions go through three recursive evaluators that yield a
 * truth mask, plain doubles or a series. The mask evaluator hands comparison operands to the
 * double one, and the series evaluator does the same with binary operations. A depth count travels
 * along these calls, so it limits nesting across evaluators and not just within one.
 */
#include "ondrel_frame/lazy/executor.hpp"

#include <cmath>
#include <optional>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_frame/dataframe/internal/key_codes.hpp"
#include "ondrel_frame/dataframe/internal/top_rows.hpp"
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

// Being absolute, the tolerance does not scale with the operands: 1e-17 and 2e-17 count as equal,
// while 1e6 and the next double, about 1.2e-10 apart, do not.
constexpr double kEqTolerance = 2.220446049250313e-16;  // 2^-52, absolute

// Called on entry to each evaluator, before it recurses, so deep nesting ends in an error instead
// of an exhausted stack. The root has depth 0, and a node at exactly kMaxEvalDepth is still
// evaluated.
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
  // Only a null among the first n rows is an error. The null count lets a column without nulls
  // skip the scan.
  if (s.null_count() > 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (s.is_null(i)) not_a_number();
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A column shorter than n fails here instead of yielding fewer values, so a normal return has
    // appended exactly n.
    if (i >= s.data.size()) not_a_number();  // the empty text past the end
    // Casting directly would turn the f32 nearest to 0.1 into 0.10000000149011612, which is
    // further from the double 0.1 than kEqTolerance. Going through the text compares the number as
    // it is displayed.
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(*series::text::parse_number(series::text::display(s.data[i])));
    } else {
      out.push_back(static_cast<double>(s.data[i]));
    }
  }
}

// Gives n doubles or throws. When the column is numeric the visitor has already filled the result;
// otherwise it is still empty and the cell texts are parsed below.
std::vector<double> col_f64(const AnySeries& c, std::size_t n) {
  std::vector<double> out;
  out.reserve(n);
  if (series::visit_numeric(c, [&](const auto& s) { column_as_f64(s, n, out); })) return out;
  // Text columns take part in arithmetic and comparisons if their cells read as numbers. The first
  // cell that does not parse fails the whole evaluation.
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = series::text::parse_number(c.display_value(i));
    if (!v) not_a_number();
    out.push_back(*v);
  }
  return out;
}

// True where the cell text is exactly "1" or "true".
Mask col_truth(const AnySeries& c, std::size_t n) {
  // Starting from all zeros makes rows past the end of the data false, where col_f64 would throw.
  Mask out(n, 0);
  const bool numeric = series::visit_numeric(c, [&]<class T>(const Series<T>& s) {
    // Truth means equal to one, not nonzero: 1 and 1.0 are true, 2 and -1 are false. A null is
    // false whatever value is stored under it.
    for (std::size_t i = 0; i < n && i < s.data.size(); ++i) out[i] = s.data[i] == T(1) && !s.is_null(i);
  });
  if (numeric) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string t = c.display_value(i);
    out[i] = t == "1" || t == "true";
  }
  return out;
}

// Each branch returns n values or throws, with literals repeated n times. Columns, numeric
// literals and binary operations are accepted; an alias, a string or a boolean inside arithmetic
// is an error.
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
          // The left operand's vector doubles as the output buffer, which saves an allocation per
          // operation. The left side is evaluated first, so its error is the one reported when
          // both sides fail.
          std::vector<double> l = eval_f64(df, *e.left, n, depth + 1);
          const std::vector<double> r = eval_f64(df, *e.right, n, depth + 1);
          const std::size_t m = std::min(l.size(), r.size());
          l.resize(m);
          switch (e.op) {
            case BinaryOp::Add: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] + r[i]; break;
            case BinaryOp::Sub: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] - r[i]; break;
            case BinaryOp::Mul: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] * r[i]; break;
            // Division is done on doubles even for integer columns: 7 / 2 gives 3.5, and a zero
            // divisor gives an infinity or NaN instead of an error.
            case BinaryOp::Div: for (std::size_t i = 0; i < m; ++i) l[i] = l[i] / r[i]; break;
            // Comparisons and logical operators have no numeric value here, so each row becomes
            // NaN. An outer comparison over such an operand is then false in each row, NotEq
            // included.
            default: std::fill(l.begin(), l.end(), std::nan("")); break;
          }
          return l;
        } else {
          throw FrameError::invalid_argument("expression cannot be evaluated as f64");
        }
      },
      expr.node());
}

// Uses the same i64 to double cast as eval_f64, so compare_with_number and the general path see
// the same constant, including the rounding of integers beyond 2^53.
std::optional<double> number_literal(const Expr& e) {
  if (const auto* f = e.as<Expr::LitF64>()) return f->value;
  if (const auto* i = e.as<Expr::LitI64>()) return static_cast<double>(i->value);
  return std::nullopt;
}

// One comparison of a and b, read as doubles: Eq and NotEq within an
// absolute 2^-52, every comparison with NaN false.
template <BinaryOp Op>
bool holds(double a, double b) {
  const bool nan = std::isnan(a) || std::isnan(b);
  if constexpr (Op == BinaryOp::Eq) return !nan && std::fabs(a - b) < kEqTolerance;
  else if constexpr (Op == BinaryOp::NotEq) return !nan && std::fabs(a - b) >= kEqTolerance;
  else if constexpr (Op == BinaryOp::Lt) return a < b;
  else if constexpr (Op == BinaryOp::LtEq) return a <= b;
  else if constexpr (Op == BinaryOp::Gt) return a > b;
  else return a >= b;
}

// The operator is a template argument, so it is chosen once per column and not once per row.
// Operand order is kept through column_left: for 5 < x with x = 3 the test must be 5 < 3, false,
// and swapping the sides would make it true.
template <BinaryOp Op, class T>
void compare_column(const T* d, std::size_t n, double c, bool column_left, std::uint8_t* out) {
  if (column_left)
    for (std::size_t i = 0; i < n; ++i) out[i] = holds<Op>(static_cast<double>(d[i]), c);
  else
    for (std::size_t i = 0; i < n; ++i) out[i] = holds<Op>(c, static_cast<double>(d[i]));
}

// A comparison of a numeric column without nulls (f32 excepted: its cells
// read through their texts) with a number, straight from the column's
// storage; the same truth as reading both sides into float columns.
std::optional<Mask> compare_with_number(const DataFrame& df, const Expr::BinaryOp& e, std::size_t rows) {
  const Expr* col = e.left.get();
  // A literal on the right is tried first, then one on the left. With two literals the right one
  // is taken, the left is then no column, and the general path handles the pair.
  std::optional<double> c = number_literal(*e.right);
  bool column_left = true;
  if (!c) {
    c = number_literal(*e.left);
    col = e.right.get();
    column_left = false;
  }
  const auto* name = col->as<Expr::Col>();
  if (!c || !name) return std::nullopt;
  const AnySeries& s = df.column(name->name);
  // A null or a length mismatch is left to the general path, which decides whether it is an error.
  // An f32 column goes there because its cells must be read through their texts.
  if (s.len() != rows || s.null_count() > 0 || s.is<Series<float>>()) return std::nullopt;
  Mask out(rows);
  const bool numeric = series::visit_numeric(s, [&]<class T>(const Series<T>& x) {
    const T* d = x.data.data();
    switch (e.op) {
      case BinaryOp::Eq: compare_column<BinaryOp::Eq>(d, rows, *c, column_left, out.data()); break;
      case BinaryOp::NotEq: compare_column<BinaryOp::NotEq>(d, rows, *c, column_left, out.data()); break;
      case BinaryOp::Lt: compare_column<BinaryOp::Lt>(d, rows, *c, column_left, out.data()); break;
      case BinaryOp::LtEq: compare_column<BinaryOp::LtEq>(d, rows, *c, column_left, out.data()); break;
      case BinaryOp::Gt: compare_column<BinaryOp::Gt>(d, rows, *c, column_left, out.data()); break;
      // The default stands for GtEq, which holds only because the caller checks is_comparison
      // first. Another operator reaching this switch would silently be treated as GtEq.
      default: compare_column<BinaryOp::GtEq>(d, rows, *c, column_left, out.data()); break;
    }
  });
  // Text columns end up here; the general path parses their cells as numbers.
  if (!numeric) return std::nullopt;
  return out;
}

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::NotEq || op == BinaryOp::Lt || op == BinaryOp::LtEq ||
         op == BinaryOp::Gt || op == BinaryOp::GtEq;
}

// Gives one truth value per row of the frame. Nulls in a boolean column read as false, while nulls
// in a comparison operand throw through eval_f64.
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
          // The finished mask is flipped, so rows that were false for lack of a value turn true:
          // negating a column makes its null rows true, and negating x < 1 selects the NaN rows.
          Mask m = eval_bool(df, *e.expr, depth + 1);
          for (auto& b : m) b = !b;
          return m;
        } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
          if (e.op == BinaryOp::And || e.op == BinaryOp::Or) {
            // There is no short circuit. Both sides are evaluated for all rows, so an error on the
            // right surfaces even where the left already settles the result.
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
          // The general path evaluates the operands one level deeper and throws when that passes
          // the limit. Skipping the shortcut at the limit keeps that error, so whether an
          // expression is too deep does not depend on the column's type.
          if (is_comparison(e.op) && depth + 1 <= kMaxEvalDepth)
            if (auto fast = compare_with_number(df, e, rows)) return std::move(*fast);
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

// Builds a column for a select. Unlike the f64 evaluator it accepts strings, booleans and aliases,
// and a plain column is cloned without passing through doubles.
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
          // Booleans are stored as i32 1 and 0, which col_truth reads back as true and false when
          // a later filter uses the column.
          return std::make_unique<Series<std::int32_t>>("literal",
                                                        std::vector<std::int32_t>(rows, e.value ? 1 : 0));
        } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
          // The name is built from the direct operands only; a nested operation contributes just
          // the word "expr".
          std::string name = expr_name(*e.left);
          name += ' ';
          name += binary_op_symbol(e.op);
          name += ' ';
          name += expr_name(*e.right);
          // The same node is passed on at the same depth, since no level has been descended. The
          // result is f64 even when both operands are integer columns.
          return std::make_unique<Series<double>>(name, eval_f64(df, expr, rows, depth));
        } else if constexpr (std::is_same_v<N, Expr::Alias>) {
          // The inner expression is named first and renamed afterwards, so with stacked aliases
          // the outermost name wins.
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
    // Without an alias the result takes the source column's name, so a count of v is called v and
    // not v_count.
    columns.push_back(result->rename_box(info.output_name ? *info.output_name : info.column));
  }
  return DataFrame(std::move(columns));
}

// Runs one step and returns a new frame, leaving the input untouched. The cancellation check comes
// first, before any of the step's work.
DataFrame run_node(const LogicalPlan& plan, const DataFrame& input) {
  base::check_cancel();
  return std::visit(
      [&](const auto& n) -> DataFrame {
        using N = std::decay_t<decltype(n)>;
        using P = LogicalPlan;
        if constexpr (std::is_same_v<N, P::Scan>) {
          return *n.df;
        } else if constexpr (std::is_same_v<N, P::Select>) {
          std::vector<dataframe::SeriesBox> columns;
          columns.reserve(n.exprs.size());
          // Each expression sees the step's input, so one cannot refer to a name that another
          // expression of the same select introduces.
          for (const Expr& e : n.exprs) columns.push_back(eval_to_series(input, e));
          return DataFrame(std::move(columns));
        } else if constexpr (std::is_same_v<N, P::Filter>) {
          const Mask mask = eval_bool_expr(input, n.predicate);
          if (mask.size() != input.nrows()) throw FrameError::row_count_mismatch(input.nrows(), mask.size());
          return input.filter(mask);
        } else if constexpr (std::is_same_v<N, P::Sort>) {
          return input.sort_by(n.by_column, n.ascending);
        } else if constexpr (std::is_same_v<N, P::Limit>) {
          // The limit is compared before the cast, so a value too large for size_t is never
          // narrowed to a smaller row count.
          return input.head(n.n > input.nrows() ? input.nrows() : static_cast<std::size_t>(n.n));
        } else {
          return run_group_by_agg(input, n);
        }
      },
      plan.node());
}

// A sort followed by a limit well below the row count: the first rows of the
// stable sort found without sorting them all, when the key allows (a number
// column without NaN); nothing otherwise.
std::optional<DataFrame> sort_then_limit(const DataFrame& input, const LogicalPlan::Sort& sort,
                                         const LogicalPlan::Limit& limit) {
  const AnySeries& key = input.column(sort.by_column);
  dataframe::keys::check_row_limit(key.len());
  const std::size_t n = input.nrows();
  // With 100 rows the threshold is 25: a limit of 24 tries the shortcut and 25 falls back to the
  // full sort. Below 4 rows the threshold is 0 and the shortcut is never used.
  if (limit.n >= n / 4) return std::nullopt;
  const dataframe::order::SortKey order[] = {{&key, sort.ascending}};
  const auto rows = dataframe::order::top_rows(order, nullptr, n, static_cast<std::size_t>(limit.n));
  if (!rows) return std::nullopt;
  std::vector<dataframe::SeriesBox> columns;
  columns.reserve(input.ncols());
  // The same row list is applied to each column, which keeps the cells of a row together.
  for (const auto& c : input.columns()) columns.push_back(c->take_indices(*rows));
  return DataFrame(std::move(columns));
}

}  // namespace

DataFrame execute(const LogicalPlan& plan) {
  // The chain is walked from the root to its Scan and then run upwards, so a
  // plan of any length runs without recursion.
  std::vector<const LogicalPlan*> chain;
  for (const LogicalPlan* p = &plan; p; p = p->input()) chain.push_back(p);
  // Every step only reads its input: the scanned frame is read in place,
  // and copied only when the plan is the Scan alone.
  DataFrame df;
  // Points either at the scanned frame, which the plan owns, or at df, the result of the latest
  // step.
  const DataFrame* input = &df;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (const auto* scan = (*it)->as<LogicalPlan::Scan>(); scan && std::next(it) != chain.rend()) {
      input = scan->df.get();
      continue;
    }
    const auto* sort = (*it)->as<LogicalPlan::Sort>();
    // The iterator runs from the Scan upwards, so the next element is the step that consumes the
    // sort's result.
    const auto* limit = std::next(it) != chain.rend() ? (*std::next(it))->as<LogicalPlan::Limit>() : nullptr;
    if (sort && limit) {
      if (auto top = sort_then_limit(*input, *sort, *limit)) {
        df = std::move(*top);
        input = &df;
        // The limit is already applied in the shortcut's result; this increment together with the
        // loop's own steps past both nodes.
        ++it;
        continue;
      }
    }
    // The result is built in a separate frame because input may point at df. Assigning to df
    // earlier would destroy the rows the step is still reading.
    DataFrame out = run_node(**it, *input);
    df = std::move(out);
    input = &df;
  }
  return df;
}

dataframe::SeriesBox eval_to_series(const DataFrame& df, const Expr& expr) { return eval_series(df, expr, 0); }

std::vector<double> eval_f64_vec(const DataFrame& df, const Expr& expr, std::size_t n) {
  return eval_f64(df, expr, n, 0);
}

Mask eval_bool_expr(const DataFrame& df, const Expr& expr) { return eval_bool(df, expr, 0); }

// Accepts an aggregate of a bare column under any number of aliases. An aggregate over a computed
// expression, such as the sum of a + b, is rejected.
AggInfo extract_agg_info(const Expr& expr) {
  // Aliases may stack; the outermost name wins.
  std::optional<std::string> output_name;
  const Expr* e = &expr;
  while (const auto* alias = e->as<Expr::Alias>()) {
    // The walk goes from the outside in, so only the first name met is kept: alias "x" around
    // alias "y" gives "x".
    if (!output_name) output_name = alias->name;
    e = alias->expr.get();
  }
  const auto* agg = e->as<Expr::Agg>();
  if (!agg) throw FrameError::invalid_argument("groupby agg_exprs must be Agg or Alias(Agg) expressions");
  const auto* column = agg->expr->as<Expr::Col>();
  if (!column) throw FrameError::invalid_argument("expected a column reference inside aggregation");
  return AggInfo{column->name, agg->func, std::move(output_name)};
}

// Looks at the top node only and never recurses, so it needs no depth check. Negations, aggregates
// and binary operations all come out as "expr".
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
