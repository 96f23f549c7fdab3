/*
 * Runs lazy queries from plan building to collected result. Builder calls such as filter or limit
 * wrap the previous plan in one more node, the debug tests print that tree without running it, and
 * collect() evaluates it against the scanned frame. Failures arrive as FrameError, whose exact
 * text is part of what is checked. The deep tests build chains of hundreds of thousands of nodes,
 * so copying, printing and destroying must not recurse once per node. Results are mostly compared
 * through display texts, where 1.0 reads "1", while plan text shows the same value as "1.0".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/lazy/executor.hpp"
#include "ondrel_frame/lazy/plan.hpp"
#include "ondrel_frame/series/string.hpp"
#include "query_builders.hpp"

namespace {

using namespace ondrel_frame;
using namespace ondrel_frame::lazy;
using series::Series;
using series::StringSeries;
using namespace query_test;

Expr lit(double v) { return Expr(Expr::LitF64{v}); }
Expr lit_i(std::int64_t v) { return Expr(Expr::LitI64{v}); }
Expr alias(Expr e, std::string name) { return Expr(Expr::Alias{boxed(std::move(e)), std::move(name)}); }

// The display texts of one column, "null" for nulls.
std::vector<std::string> texts(const DataFrame& df, std::string_view name) {
  std::vector<std::string> out;
  const auto& c = df.column(name);
  for (std::size_t i = 0; i < c.len(); ++i) out.push_back(c.display_value(i));
  return out;
}

// Takes the frame by value because collect() is called on an rvalue and uses the plan up. A query
// that succeeds returns a marker text, so the caller's comparison fails visibly; exceptions other
// than FrameError pass through to the test runner.
std::string error_of(LazyFrame lf) {
  try {
    std::move(lf).collect();
  } catch (const FrameError& e) {
    return e.what();
  }
  return "<no error>";
}

// The last builder call is the outermost node, so the text reads limit, filter, scan from the
// outside in. The name and the float literals are printed in debug form: quoted, and with ".0" on
// whole numbers.
TEST(LazyDebug, PlanTextAsPythonShowsIt) {
  const DataFrame df = frame(num<double>("a", {1.0, 2.0}));
  LazyFrame lf = LazyFrame::scan(df).filter(col("a").gt(lit(1.0))).limit(5);
  EXPECT_EQ(lf.repr(),
            "LazyFrame(plan=Limit { input: Filter { input: Scan(DataFrame { columns: [Series { name: \"a\", "
            "data: [1.0, 2.0], null_mask: None }] }), predicate: BinaryOp { left: Col(\"a\"), op: Gt, right: "
            "LitF64(1.0) } }, n: 5 })");
}

// Covers the literal forms, including an escaped quote inside a string and floats that switch to
// an exponent: 2.5e-5 for a small value and 1e16, without ".0", for a large one.
TEST(LazyDebug, EveryExpressionAndNode) {
  EXPECT_EQ(Expr(Expr::LitI64{-3}).debug(), "LitI64(-3)");
  EXPECT_EQ(Expr(Expr::LitStr{"x\"y"}).debug(), "LitStr(\"x\\\"y\")");
  EXPECT_EQ(Expr(Expr::LitBool{true}).debug(), "LitBool(true)");
  EXPECT_EQ(lit(2.5e-5).debug(), "LitF64(2.5e-5)");
  EXPECT_EQ(lit(1e16).debug(), "LitF64(1e16)");
  EXPECT_EQ(Expr(Expr::Not{boxed(col("flag"))}).debug(), "Not(Col(\"flag\"))");
  EXPECT_EQ(alias(col("a").sum(), "total").debug(),
            "Alias { expr: Agg { expr: Col(\"a\"), func: Sum }, name: \"total\" }");
  EXPECT_EQ(Expr(Expr::Sort{boxed(col("a")), false}).debug(), "Sort { expr: Col(\"a\"), ascending: false }");

  // The scanned frame has no columns, yet the plan names "a", "k" and "v". Building and printing
  // succeed because column names are not looked up until the plan runs, and this plan is never
  // collected.
  LazyFrame lf = LazyFrame::scan(DataFrame())
                     .select({})
                     .sort("a", true)
                     .groupby_agg({"k"}, {col("v").count(), col("v").first().lt_eq(lit_i(1))})
                     .groupby_agg({}, {});
  EXPECT_EQ(lf.plan().debug(),
            "GroupByAgg { input: GroupByAgg { input: Sort { input: Select { input: Scan(DataFrame { columns: [] "
            "}), exprs: [] }, by_column: \"a\", ascending: true }, group_cols: [\"k\"], agg_exprs: [Agg { expr: "
            "Col(\"v\"), func: Count }, BinaryOp { left: Agg { expr: Col(\"v\"), func: First }, op: LtEq, right: "
            "LitI64(1) }] }, group_cols: [], agg_exprs: [] }");
}

TEST(LazyDebug, CopiesAreIndependent) {
  Expr e = col("a").eq(lit(1.0));
  Expr copy = e;
  e = col("b");
  EXPECT_EQ(copy.debug(), "BinaryOp { left: Col(\"a\"), op: Eq, right: LitF64(1.0) }");
  // Assigning a subtree of the same tree to its root is safe.
  Expr tree = col("x").gt(lit(0.0));
  // This deep copy is taken before the move below, since that move replaces the tree the operand
  // lives in and the original could no longer be read for comparison.
  Expr left = *std::get<Expr::BinaryOp>(tree.node()).left;
  // The right-hand side is a node owned by the object being assigned to. The assignment has to
  // take the child out before releasing the old root, or it would read freed memory.
  tree = std::move(*std::get<Expr::BinaryOp>(tree.node()).left);
  EXPECT_EQ(tree.debug(), left.debug());
}

TEST(LazyDeep, DeepExpressionsCopyPrintAndDestroy) {
  // A chain far deeper than the stack allows recursion for.
  constexpr int kDepth = 300000;
  Expr e = col("a");
  // Each turn puts the whole previous expression on the left of a new addition, so the tree leans
  // left with the column at the very bottom, 300000 levels down.
  for (int i = 0; i < kDepth; ++i) e = binary(std::move(e), BinaryOp::Add, lit_i(1));
  Expr copy = e;
  const std::string text = copy.debug();
  // rfind with start position 0 can match nowhere but at the beginning, so this is a prefix test
  // that does not scan the huge text. The search below it then shows that printing reached the
  // innermost node.
  EXPECT_EQ(text.rfind("BinaryOp { left: BinaryOp { left: ", 0), 0u);
  EXPECT_NE(text.find("Col(\"a\")"), std::string::npos);
  // Evaluation refuses the depth with an error instead of overflowing.
  const DataFrame df = frame(num<std::int64_t>("a", {1}));
  try {
    eval_to_series(df, e);
    ADD_FAILURE() << "no error";
  } catch (const FrameError& err) {
    EXPECT_STREQ(err.what(), "invalid argument: expression nested too deeply to evaluate");
  }
  // The same depth built from one-child nodes and passed to the boolean evaluator, which needs a
  // depth limit of its own kind of recursion just as the series evaluator does.
  Expr nots = col("a");
  for (int i = 0; i < kDepth; ++i) nots = Expr(Expr::Not{boxed(std::move(nots))});
  EXPECT_THROW(eval_bool_expr(df, nots), FrameError);
}

TEST(LazyDeep, LongPlansRunPrintCopyAndDestroy) {
  LazyFrame lf = LazyFrame::scan(frame(num<std::int64_t>("a", {3, 1, 2})));
  // The frame has 3 rows and each limit allows 10, so the 200000 nodes change nothing in the
  // result and the plan's length is the sole difficulty.
  for (int i = 0; i < 200000; ++i) lf = std::move(lf).limit(10);
  // Built from the plan alone, the copy leaves lf usable for the sort below. It is never
  // collected, so the end of the test destroys a plan of full length.
  LazyFrame copy(lf.plan());
  EXPECT_EQ(copy.plan().debug().size(), lf.plan().debug().size());
  const DataFrame out = std::move(lf).sort("a", true).collect();
  EXPECT_EQ(texts(out, "a"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(LazyExec, SelectLiteralsAndArithmetic) {
  const DataFrame df3 = frame(num<double>("x", {1, 2, 3}));
  // A literal takes its length from the input frame: 3 rows give three values under the default
  // name "literal". On a frame with no columns the same select gives one column of 0 rows.
  DataFrame out = LazyFrame::scan(df3).select({lit(1.5)}).collect();
  EXPECT_EQ(texts(out, "literal"), (std::vector<std::string>{"1.5", "1.5", "1.5"}));
  out = LazyFrame::scan(DataFrame()).select({lit(1.5)}).collect();
  EXPECT_EQ(out.shape(), (std::pair<std::size_t, std::size_t>{0, 1}));

  const DataFrame df = frame(num<std::int64_t>("a", {1, 2}), num<std::uint8_t>("flag", {1, 0}));
  // Unaliased results are named from their operands. A column or literal contributes its own text,
  // with 0.0 written as "0", and a nested expression contributes "expr", so (a * a) / 0.0 becomes
  // "expr / 0".
  out = LazyFrame::scan(df)
            .select({binary(col("a"), BinaryOp::Add, lit_i(2)), col("a").gt(lit_i(1)),
                     binary(binary(col("a"), BinaryOp::Mul, col("a")), BinaryOp::Div, lit(0.0)),
                     alias(Expr(Expr::LitBool{true}), "t"), alias(Expr(Expr::LitStr{"s"}), "s")})
            .collect();
  EXPECT_EQ(out.column_names(), (std::vector<std::string_view>{"a + 2", "a > 1", "expr / 0", "t", "s"}));
  EXPECT_EQ(texts(out, "a + 2"), (std::vector<std::string>{"3", "4"}));
  // A comparison is a predicate, not a number: selected as a column it gives NaN in both rows
  // instead of 0 or 1.
  EXPECT_EQ(texts(out, "a > 1"), (std::vector<std::string>{"NaN", "NaN"}));
  EXPECT_EQ(texts(out, "expr / 0"), (std::vector<std::string>{"inf", "inf"}));
  // Arithmetic is done in f64 even when both operands are integers, so "a + 2" changes type
  // although its values are whole. The boolean literal below becomes an I32 column.
  EXPECT_EQ(out.column("a + 2").dtype(), DType::F64);
  EXPECT_EQ(out.column("t").dtype(), DType::I32);
  EXPECT_EQ(texts(out, "s"), (std::vector<std::string>{"s", "s"}));
}

TEST(LazyExec, FilterSemantics) {
  const DataFrame df = frame(num<double>("a", {0.1 + 0.2, 2.0, 0.5}), num<std::uint8_t>("flag", {1, 0, 1}),
                              str("s", {"true", "1", "True"}), num<double>("one", {1.0, 2.0, 1.0}));
  // 0.1 + 0.2 is stored as 0.30000000000000004 and still equals the literal 0.3, so equality in a
  // filter allows a small tolerance rather than comparing bits.
  EXPECT_EQ(texts(LazyFrame::scan(df).filter(col("a").eq(lit(0.3))).collect(), "a"),
            (std::vector<std::string>{"0.30000000000000004"}));
  EXPECT_EQ(texts(LazyFrame::scan(df).filter(col("a").gt(lit(1.0))).collect(), "a"),
            (std::vector<std::string>{"2"}));
  EXPECT_EQ(LazyFrame::scan(df).filter(col("flag")).collect().nrows(), 2u);
  // As a predicate, text counts as true for "true" and "1"; "True" is dropped, so the match is
  // case-sensitive.
  EXPECT_EQ(texts(LazyFrame::scan(df).filter(col("s")).collect(), "s"),
            (std::vector<std::string>{"true", "1"}));
  // The row holding 2.0 is dropped, so a float column used as a predicate does not follow the
  // usual non-zero rule.
  EXPECT_EQ(LazyFrame::scan(df).filter(col("one")).collect().nrows(), 2u);
  EXPECT_EQ(LazyFrame::scan(df).filter(Expr(Expr::Not{boxed(col("flag"))})).collect().nrows(), 1u);
  // a > 0.4 holds for the rows 2.0 and 0.5, and the flag holds for the first and third, leaving
  // the 0.5 row. In the Or below, a > 1.0 adds the middle row to the two flagged ones, giving 3.
  EXPECT_EQ(LazyFrame::scan(df)
                .filter(binary(col("a").gt(lit(0.4)), BinaryOp::And, col("flag")))
                .collect()
                .nrows(),
            1u);
  EXPECT_EQ(LazyFrame::scan(df)
                .filter(binary(col("a").gt(lit(1.0)), BinaryOp::Or, col("flag")))
                .collect()
                .nrows(),
            3u);
  // NaN compares false both ways.
  const DataFrame nan = frame(num<double>("a", {std::nan("")}));
  EXPECT_EQ(LazyFrame::scan(nan).filter(col("a").eq(lit(1.0))).collect().nrows(), 0u);
  // This differs from the C++ != operator, which is true when one side is NaN.
  EXPECT_EQ(LazyFrame::scan(nan).filter(col("a").neq(lit(1.0))).collect().nrows(), 0u);
  // Arithmetic as a predicate keeps nothing.
  EXPECT_EQ(LazyFrame::scan(df).filter(binary(col("a"), BinaryOp::Add, lit(1.0))).collect().nrows(), 0u);
}

TEST(LazyExec, Errors) {
  const DataFrame df = frame(num<std::int64_t>("a", {1, 2}), num_nulls<std::int64_t>("n", {1, 0}, {0, 1}),
                              str("s", {"x", "2"}));
  // Owns its plan, because collecting consumes it. The loop at the end therefore takes the cases
  // by non-const reference and moves each frame out once.
  struct Case {
    LazyFrame lf;
    const char* message;
  };
  std::vector<Case> cases;
  auto scan = [&] { return LazyFrame::scan(df); };
  // A null met in arithmetic is an error for the whole query; it does not turn into a null in the
  // result.
  cases.push_back({scan().select({binary(col("n"), BinaryOp::Add, lit_i(2))}),
                   "invalid argument: cannot convert column value to f64 for comparison"});
  cases.push_back({scan().filter(col("s").gt(lit_i(1))),
                   "invalid argument: cannot convert column value to f64 for comparison"});
  cases.push_back({scan().filter(col("a").gt(Expr(Expr::LitStr{"x"}))),
                   "invalid argument: expression cannot be evaluated as f64"});
  // A bare number is refused as a predicate, unlike a numeric column, which the filter test
  // accepts.
  cases.push_back({scan().filter(lit(1.0)), "invalid argument: expression does not produce a boolean result"});
  // Aggregations are meaningful inside groupby_agg; a plain select rejects them rather than
  // repeating one value over the rows.
  cases.push_back({scan().select({col("a").sum()}),
                   "invalid argument: expression cannot be evaluated as a Series in select context"});
  cases.push_back({scan().select({col("a"), col("a")}), "duplicate column name: \"a\""});
  cases.push_back({scan().select({lit(1.0), lit(2.0)}), "duplicate column name: \"literal\""});
  cases.push_back({scan().select({col("zz")}), "column not found: \"zz\""});
  cases.push_back({scan().sort("zz", true), "column not found: \"zz\""});
  cases.push_back({scan().groupby_agg({"s"}, {col("a")}),
                   "invalid argument: groupby agg_exprs must be Agg or Alias(Agg) expressions"});
  cases.push_back({scan().groupby_agg({"s"}, {lit(1.0).sum()}),
                   "invalid argument: expected a column reference inside aggregation"});
  // An unaliased aggregate keeps the name of its source column, so a sum and a mean of "a"
  // collide. An alias on one of them avoids this.
  cases.push_back({scan().groupby_agg({"s"}, {col("a").sum(), col("a").mean()}),
                   "duplicate column name: \"a\""});
  cases.push_back({scan().groupby_agg({"zz"}, {col("a").sum()}), "column not found: \"zz\""});
  for (auto& c : cases) EXPECT_EQ(error_of(std::move(c.lf)), c.message);
}

TEST(LazyExec, GroupByAggAndLimit) {
  const DataFrame df = frame(str("k", {"b", "a", "b"}), num<std::int64_t>("x", {1, 2, 3}));
  // With nested aliases the outermost name wins and "inner" disappears. The unaliased count keeps
  // the name "x".
  DataFrame out = LazyFrame::scan(df)
                      .groupby_agg({"k"}, {col("x").count(), alias(col("x").sum(), "total"),
                                           alias(alias(col("x").max(), "inner"), "outer")})
                      .collect();
  EXPECT_EQ(out.column_names(), (std::vector<std::string_view>{"k", "x", "total", "outer"}));
  // Groups come out in order of first appearance, not sorted: "b" opens the frame. Its rows hold 1
  // and 3, giving count 2, total 4 and maximum 3; "a" has the single value 2.
  EXPECT_EQ(texts(out, "k"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(texts(out, "x"), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(out.column("x").dtype(), DType::I64);
  EXPECT_EQ(texts(out, "total"), (std::vector<std::string>{"4", "2"}));
  EXPECT_EQ(texts(out, "outer"), (std::vector<std::string>{"3", "2"}));

  EXPECT_EQ(LazyFrame::scan(df).limit(100).collect().nrows(), 3u);
  // The sort runs before the limit, so this is the two largest values. Limiting first would keep 1
  // and 2.
  EXPECT_EQ(texts(LazyFrame::scan(df).sort("x", false).limit(2).collect(), "x"),
            (std::vector<std::string>{"3", "2"}));
}

}  // namespace
