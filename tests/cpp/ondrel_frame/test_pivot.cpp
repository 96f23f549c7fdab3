// Long-to-wide reshaping.
#include <gtest/gtest.h>

#include "base/memory.hpp"
#include "frame_builders.hpp"
#include "ondrel_frame/groupby/groupby.hpp"
#include "../case_names.hpp"

namespace {

using namespace frame_test;
using ondrel_frame::AggFunc;
using Kind = FrameError::Kind;

// Neither key is in sorted order: "b" comes before "a" and 2021 before 2020. An implementation
// that sorted its rows or columns would fail the layout test.
DataFrame sales() {
  return frame({str("region", {"b", "a", "b", "a", "b"}),
                i64("year", {2021, 2020, 2020, 2021, 2021}),
                f64("sales", {1.0, 2.0, 3.0, 4.0, 5.0})});
}

// Rows and new columns follow first appearance, and a new column is named from the value column,
// an underscore and the key's text. Region b has 1 and 5 in 2021, hence 6; the other three cells
// come from one row each.
TEST(Pivot, LayoutNamesAndOrder) {
  const DataFrame out = sales().pivot({"region"}, "year", "sales", AggFunc::Sum);
  EXPECT_EQ(names(out), (Texts{"region", "sales_2021", "sales_2020"}));
  EXPECT_EQ(cells(out, "region"), (Texts{"b", "a"}));
  EXPECT_EQ(cells(out, "sales_2021"), (Texts{"6", "4"}));
  EXPECT_EQ(cells(out, "sales_2020"), (Texts{"3", "2"}));
  EXPECT_EQ(out.column("sales_2020").dtype(), ondrel_frame::DType::F64);
}

// One aggregation and the texts it should give. Despite its name, b2021 holds the whole sales_2021
// column: region b first, then region a.
struct AggCase {
  AggFunc func;
  Texts b2021;
};
class PivotAgg : public ::testing::TestWithParam<AggCase> {};

TEST_P(PivotAgg, EachFunction) {
  const DataFrame out = sales().pivot({"region"}, "year", "sales", GetParam().func);
  EXPECT_EQ(cells(out, "sales_2021"), GetParam().b2021);
}

// Region b aggregates 1 and 5, so the functions differ there, while region a has just the 4. First
// and Last go by row order. The final argument turns the function's name into the test's name.
INSTANTIATE_TEST_SUITE_P(All, PivotAgg,
                         ::testing::Values(AggCase{AggFunc::Sum, {"6", "4"}},
                                           AggCase{AggFunc::Mean, {"3", "4"}},
                                           AggCase{AggFunc::Min, {"1", "4"}},
                                           AggCase{AggFunc::Max, {"5", "4"}},
                                           AggCase{AggFunc::Count, {"2", "1"}},
                                           AggCase{AggFunc::First, {"1", "4"}},
                                           AggCase{AggFunc::Last, {"5", "4"}}),
    case_names::by([](const AggCase& c) { return std::string(ondrel_frame::groupby::debug_name(c.func)); }));

TEST(Pivot, MissingCombinationsAndNullValues) {
  // Row "c" has no 2020 value; its 2021 values are all null.
  const DataFrame df = frame({str("r", {"a", "c", "a", "c"}), i64("y", {2020, 2021, 2021, 2021}),
                              f64("v", {1.0, std::nullopt, 2.0, std::nullopt})});
  for (AggFunc f : {AggFunc::Sum, AggFunc::Mean, AggFunc::Min, AggFunc::Max, AggFunc::First,
                    AggFunc::Last}) {
    const DataFrame out = df.pivot({"r"}, "y", "v", f);
    // No input row pairs "c" with 2020, so the cell is null. The 2021 cell for "c" is null for
    // another reason: rows exist, but they hold nothing to aggregate.
    EXPECT_EQ(cells(out, "v_2020"), (Texts{"1", "<null>"}));
    EXPECT_EQ(cells(out, "v_2021")[1], "<null>") << static_cast<int>(f);
  }
  // Count counts rows, not values: "c" has two rows for 2021, both null, and still gives 2.
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::Count), "v_2021"), (Texts{"1", "2"}));
}

TEST(Pivot, NullsAreSkippedNotReadAsZero) {
  // The values are negative so that a null read as 0 would show: the maximum would become 0
  // instead of -1. The mean is -4 / 2 = -2; counting the null row would give -4 / 3.
  const DataFrame df = frame({str("r", {"a", "a", "a"}), str("y", {"x", "x", "x"}),
                              f64("v", {std::nullopt, -3.0, -1.0})});
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::Max), "v_x"), (Texts{"-1"}));
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::Mean), "v_x"), (Texts{"-2"}));
  // First takes the first row as it stands, null included, and does not move on to -3.
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::First), "v_x"), (Texts{"<null>"}));
}

// Expected values from pandas pivot_table(sort=False, dropna=False).
TEST(Pivot, MatchesPandasPivotTable) {
  // No cell has more than one non-null value, so Mean and Max share one set of expected texts. For
  // a and q the null is skipped, leaving 6. Row "c" stays in the output although both its cells
  // are null.
  const DataFrame df = frame({str("r", {"a", "b", "a", "b", "a", "c"}), str("c", {"p", "p", "q", "q", "q", "p"}),
                              f64("v", {1.5, 2.0, std::nullopt, 4.0, 6.0, std::nullopt})});
  for (AggFunc f : {AggFunc::Mean, AggFunc::Max}) {
    const DataFrame out = df.pivot({"r"}, "c", "v", f);
    EXPECT_EQ(cells(out, "r"), (Texts{"a", "b", "c"}));
    EXPECT_EQ(cells(out, "v_p"), (Texts{"1.5", "2", "<null>"}));
    EXPECT_EQ(cells(out, "v_q"), (Texts{"6", "4", "<null>"}));
  }
}

TEST(Pivot, ExtremaOfOnlyNaNAreNaN) {
  // NaN is a value here, not a null. It gives way to any real number, as in group b, where 2 wins;
  // a group with nothing but NaN returns NaN instead of null.
  const DataFrame df = frame({str("r", {"a", "a", "b", "b"}), str("y", {"x", "x", "x", "x"}),
                              f64("v", {kNaN, kNaN, kNaN, 2.0})});
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::Min), "v_x"), (Texts{"NaN", "2"}));
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::Max), "v_x"), (Texts{"NaN", "2"}));
  // The texts are parsed as floats. Infinity counts as a real number and beats NaN, so an extremum
  // that starts from infinity must still tell this case from having seen no number.
  const DataFrame inf = frame({str("r", {"a", "a"}), str("y", {"x", "x"}), str("v", {"inf", "NaN"})});
  EXPECT_EQ(cells(inf.pivot({"r"}, "y", "v", AggFunc::Min), "v_x"), (Texts{"inf"}));
}

TEST(Pivot, ResultBeyondMemoryFailsAsAllocation) {
  // 2^17 distinct index values times 2^17 distinct column texts.
  const std::size_t n = std::size_t{1} << 17;
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i);
  const DataFrame df = DataFrame(columns({std::make_unique<Series<std::int64_t>>("i", ids),
                                          std::make_unique<Series<std::int64_t>>("c", ids),
                                          std::make_unique<Series<double>>("v", std::vector<double>(n, 1.0))}));
  EXPECT_THROW(df.pivot({"i"}, "c", "v", AggFunc::Sum), base::MemoryLimit);
}

TEST(Pivot, ValuesReadFromText) {
  // Text values are parsed as numbers, and "abc", which does not parse, adds nothing to the sum
  // instead of raising an error.
  const DataFrame df = frame({str("r", {"a", "a"}), str("y", {"x", "x"}), str("v", {"12.5", "abc"})});
  EXPECT_EQ(cells(df.pivot({"r"}, "y", "v", AggFunc::Sum), "v_x"), (Texts{"12.5"}));
  // This is 2^53 + 1, which a double cannot hold. Values pass through f64 before aggregation, so
  // it rounds to 2^53, even for a single i64 row.
  const DataFrame big = frame({str("r", {"a"}), str("y", {"x"}), i64("v", {9007199254740993LL})});
  EXPECT_EQ(cells(big.pivot({"r"}, "y", "v", AggFunc::Sum), "v_x"), (Texts{"9007199254740992"}));
}

TEST(Pivot, EmptyIndexAndEmptyFrame) {
  // Without index columns the whole frame is one group, giving one row and no key columns: 1 + 4 +
  // 5 = 10 for 2021.
  const DataFrame out = sales().pivot({}, "year", "sales", AggFunc::Sum);
  EXPECT_EQ(names(out), (Texts{"sales_2021", "sales_2020"}));
  EXPECT_EQ(cells(out, "sales_2021"), (Texts{"10"}));
  const DataFrame none = frame({str("r", {}), str("y", {}), f64("v", {})});
  const DataFrame e = none.pivot({"r"}, "y", "v", AggFunc::Sum);
  // With no rows there are no keys to make columns from, so the index column is what remains.
  EXPECT_EQ(e.shape(), (std::pair<std::size_t, std::size_t>{0, 1}));
}

TEST(Pivot, Errors) {
  const DataFrame df = sales();
  // The names are looked up in the order index, column, values, and the first missing one is
  // reported. Each call repairs one more name to move the error along.
  EXPECT_EQ(error_of([&] { df.pivot({"region", "x"}, "nope", "nope2", AggFunc::Sum); }).name(), "x");
  EXPECT_EQ(error_of([&] { df.pivot({"region"}, "nope", "nope2", AggFunc::Sum); }).name(), "nope");
  EXPECT_EQ(error_of([&] { df.pivot({"region"}, "year", "nope2", AggFunc::Sum); }).name(), "nope2");
  EXPECT_EQ(error_of([&] { DataFrame().pivot({}, "c", "v", AggFunc::Sum); }).name(), "c");
  EXPECT_EQ(error_of([&] { df.pivot({"region", "region"}, "year", "sales", AggFunc::Sum); }).kind(),
            Kind::DuplicateColumnName);
  // The generated name "sales_a" equals that of an index column. The clash arises from the data in
  // "c", so it can't be seen from the arguments alone.
  const DataFrame clash = frame({str("sales_a", {"z"}), str("c", {"a"}), f64("sales", {1.0})});
  EXPECT_EQ(error_of([&] { clash.pivot({"sales_a"}, "c", "sales", AggFunc::Sum); }).kind(),
            Kind::DuplicateColumnName);
}

TEST(Pivot, IndexKeysAreTuplesAndNullsStandAlone) {
  using namespace std::string_literals;
  // The first two keys, joined with a zero byte, would both read a, b, c and merge into one row.
  // The s suffix is needed because a plain literal would end at the embedded zero.
  const DataFrame df = frame({str("x", {"a\0b"s, "a", std::nullopt}), str("y", {"c", "b\0c"s, "c"}),
                              str("col", {"k", "k", std::nullopt}), f64("v", {1.0, 2.0, 3.0})});
  const DataFrame out = df.pivot({"x", "y"}, "col", "v", AggFunc::Sum);
  EXPECT_EQ(out.nrows(), 3u);
  EXPECT_EQ(cells(out, "x"), (Texts{"a\0b"s, "a", "<null>"}));
  // A null column key forms a column of its own, named with the text "null". The first two rows
  // have no value there, so their cells are null.
  EXPECT_EQ(names(out), (Texts{"x", "y", "v_k", "v_null"}));
  EXPECT_EQ(cells(out, "v_null"), (Texts{"<null>", "<null>", "3"}));
}

}  // namespace
