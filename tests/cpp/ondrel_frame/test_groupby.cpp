// Grouping and per-group aggregation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "frame_builders.hpp"
#include "ondrel_frame/groupby/groupby.hpp"
#include "ondrel_frame/series/text.hpp"

namespace {

using namespace frame_test;
using ondrel_frame::AggFunc;
using ondrel_frame::GroupBy;
using Kind = FrameError::Kind;

// Groups come out as 20, 10, 3, the order in which the keys first occur, not sorted. Rows 0 and 2
// share key 20, so its sum is 1 + 3 = 4. The key column becomes text even though the input keys
// are integers.
TEST(GroupBy, FirstAppearanceOrderAndTextKeys) {
  const DataFrame df = frame({i64("k", {20, 10, 20, 3}), f64("v", {1.0, 2.0, 3.0, 4.0})});
  const DataFrame out = df.groupby({"k"}).sum();
  EXPECT_EQ(names(out), (Texts{"k", "v"}));
  EXPECT_EQ(out.column("k").dtype(), ondrel_frame::DType::Str);
  EXPECT_EQ(cells(out, "k"), (Texts{"20", "10", "3"}));
  EXPECT_EQ(cells(out, "v"), (Texts{"4", "2", "4"}));
}

TEST(GroupBy, EmptyByAndEmptyFrame) {
  const DataFrame df = frame({i64("a", {1, 2, 3})});
  // Without key columns all rows form one group, 1 + 2 + 3 = 6, and the result has no key column.
  const DataFrame one = df.groupby({}).sum();
  EXPECT_EQ(names(one), (Texts{"a"}));
  EXPECT_EQ(cells(one, "a"), (Texts{"6"}));
  const DataFrame empty = frame({str("k", {}), f64("v", {})});
  const DataFrame out = empty.groupby({"k"}).mean();
  // No rows means no groups, but both columns remain, so later steps can still find them by name.
  EXPECT_EQ(out.shape(), (std::pair<std::size_t, std::size_t>{0, 2}));
}

TEST(GroupBy, Errors) {
  const DataFrame df = frame({str("k", {"a"}), str("s", {"x"}), f64("v", {1.0}), i64("x", {1})});
  // The missing name is reported by groupby() itself, before any aggregation is asked for, and it
  // is the second key that gets named.
  EXPECT_EQ(error_of([&] { df.groupby({"k", "zz"}); }).name(), "zz");
  EXPECT_EQ(error_of([&] { DataFrame().groupby({"k"}); }).name(), "k");
  const GroupBy g = df.groupby({"k"});
  EXPECT_EQ(error_of([&] { g.agg("nope", AggFunc::Sum); }).kind(), Kind::ColumnNotFound);
  auto bad = error_of([&] { g.agg("s", AggFunc::Sum); });
  EXPECT_EQ(bad.kind(), Kind::InvalidArgument);
  EXPECT_STREQ(bad.what(), "invalid argument: aggregation not supported for this column type");
  // The aggregated column keeps its name, so summing the key column would give two columns called
  // "x".
  EXPECT_EQ(error_of([&] { df.groupby({"x"}).agg("x", AggFunc::Sum); }).kind(),
            Kind::DuplicateColumnName);
  // Sum leaves the string column out.
  EXPECT_EQ(names(g.sum()), (Texts{"k", "v", "x"}));
  EXPECT_EQ(error_of([&] { df.groupby({"k", "k"}).count(); }).kind(), Kind::DuplicateColumnName);
  const DataFrame clash = frame({str("x_count", {"a"}), i64("x", {1})});
  // Counting x produces a column named x_count, which here is already the key's name.
  EXPECT_EQ(error_of([&] { clash.groupby({"x_count"}).count(); }).kind(), Kind::DuplicateColumnName);
}

TEST(GroupBy, CountFirstLast) {
  const DataFrame df = frame({str("k", {"a", "b", "a", "a"}),
                              str("price", {std::nullopt, "p", "q", std::nullopt})});
  const GroupBy g = df.groupby({"k"});
  const DataFrame c = g.count();
  EXPECT_EQ(names(c), (Texts{"k", "price_count"}));
  EXPECT_EQ(c.column("price_count").dtype(), ondrel_frame::DType::I64);
  EXPECT_EQ(cells(c, "price_count"), (Texts{"3", "1"}));  // null rows counted
  // first() and last() go by row position and do not skip nulls: group a holds null, "q", null, so
  // both ends are null although "q" exists.
  EXPECT_EQ(cells(g.first(), "price"), (Texts{"<null>", "p"}));
  EXPECT_EQ(cells(g.last(), "price"), (Texts{"<null>", "p"}));
  // Count keeps the key columns even with nothing else to aggregate.
  EXPECT_EQ(names(frame({str("k", {"a"})}).groupby({"k"}).count()), (Texts{"k"}));
}

TEST(GroupBy, IntegerSumsAreExact) {
  const DataFrame df = frame({str("k", {"a", "a", "b", "b"}), i64("i", {1, 2, -1, -2}),
                              num<std::uint8_t>("u", {200, 100, 1, 1}), num<std::int8_t>("s", {-100, -100, 1, 1})});
  const GroupBy g = df.groupby({"k"});
  // The sums are 3 and -3 over two rows. 3 / 2 gives 1, and -3 / 2 gives -1 where rounding down
  // would give -2.
  EXPECT_EQ(cells(g.mean(), "i"), (Texts{"1", "-1"}));  // truncation toward zero
  // 200 + 100 = 300 does not fit in eight bits and would wrap to 44, so a mean of 150 shows that
  // the sum is kept in a wider type.
  EXPECT_EQ(cells(g.mean(), "u"), (Texts{"150", "1"}));  // the mean of the exact sum, in the column's type
  const DataFrame sums = g.sum();
  EXPECT_EQ(cells(sums, "u"), (Texts{"300", "2"}));
  // Sums of narrow integers are widened to 64 bits with the signedness kept: 300 becomes U64, and
  // -200 below becomes I64.
  EXPECT_EQ(sums.column("u").dtype(), ondrel_frame::DType::U64);
  EXPECT_EQ(cells(sums, "s"), (Texts{"-200", "2"}));
  EXPECT_EQ(sums.column("s").dtype(), ondrel_frame::DType::I64);
  // Each value is 2^62, so their sum 2^63 is one more than an int64 can hold, yet the mean fits
  // again. mean() must therefore not fail where sum() would.
  const DataFrame half = frame({str("k", {"a", "a"}), i64("i", {INT64_MAX / 2 + 1, INT64_MAX / 2 + 1})});
  EXPECT_EQ(cells(half.groupby({"k"}).mean(), "i"), (Texts{std::to_string(INT64_MAX / 2 + 1)}));
  // INT64_MAX + 1 has to be refused as an error instead of wrapping to a negative sum.
  const DataFrame big = frame({str("k", {"a", "a"}), i64("i", {INT64_MAX, 1})});
  const auto overflow = error_of([&] { big.groupby({"k"}).sum(); });
  EXPECT_EQ(overflow.kind(), Kind::InvalidValue);
  EXPECT_STREQ(overflow.what(), "invalid value: integer overflow");
}

TEST(GroupBy, FloatMinMaxAndZeros) {
  const DataFrame df = frame({str("k", {"a", "a", "b", "b", "b", "c", "c"}),
                              f64("v", {kNaN, 1.0, 1.0, kNaN, 0.5, -0.0, -0.0})});
  const GroupBy g = df.groupby({"k"});
  // A NaN counts only when it comes first: group a starts with NaN and stays NaN, while group b
  // starts with 1 and passes over the later NaN to reach 0.5. Changing how the running value is
  // seeded or compared would change these results.
  EXPECT_EQ(cells(g.min(), "v"), (Texts{"NaN", "0.5", "-0"}));
  EXPECT_EQ(cells(g.max(), "v"), (Texts{"NaN", "1", "-0"}));
  // Adding -0 to a start of +0 gives +0, whereas min and max above return the stored -0 itself.
  EXPECT_EQ(cells(g.sum(), "v")[2], "0");  // positive zero start
}

TEST(GroupBy, FloatKeysByText) {
  // 0 and -0 differ as texts; every NaN shows as NaN.
  const DataFrame df = frame({f64("k", {0.0, -0.0, kNaN, -kNaN, 0.0}), i64("v", {1, 2, 3, 4, 5})});
  const DataFrame out = df.groupby({"k"}).sum();
  EXPECT_EQ(cells(out, "k"), (Texts{"0", "-0", "NaN"}));
  // Rows 0 and 4 have key 0 (1 + 5), row 1 has -0, and rows 2 and 3 are both NaN (3 + 4) despite
  // their different signs.
  EXPECT_EQ(cells(out, "v"), (Texts{"6", "2", "7"}));
}

TEST(GroupBy, AggregatesSkipNullRows) {
  // Null rows hold placeholders (here 1000) that must never be read.
  auto v = std::make_unique<Series<double>>(Series<double>::with_nulls(
      "v", {1000.0, 2.0, 1000.0, 4.0, 1000.0}, Mask{1, 0, 1, 0, 1}));
  // A 1 in the mask marks a null row. Groups a and b each have one null and one real value, and
  // group c has nothing but a null.
  auto i = std::make_unique<Series<std::int64_t>>(Series<std::int64_t>::with_nulls(
      "i", {1000, 3, 1000, 5, 1000}, Mask{1, 0, 1, 0, 1}));
  const DataFrame df = DataFrame(columns({str("k", {"a", "a", "b", "b", "c"}), std::move(v), std::move(i)}));
  const GroupBy g = df.groupby({"k"});
  // A group with no real value gives null, not 0; reading a placeholder would show up as a result
  // near 1000.
  EXPECT_EQ(cells(g.sum(), "v"), (Texts{"2", "4", "<null>"}));
  // The divisor is the number of non-null rows: group a is 2 / 1, not 2 / 2.
  EXPECT_EQ(cells(g.mean(), "v"), (Texts{"2", "4", "<null>"}));
  EXPECT_EQ(cells(g.min(), "i"), (Texts{"3", "5", "<null>"}));
  EXPECT_EQ(cells(g.max(), "i"), (Texts{"3", "5", "<null>"}));
  EXPECT_EQ(cells(g.mean(), "i"), (Texts{"3", "5", "<null>"}));
  // Count differs from the other aggregates in that it includes null rows.
  EXPECT_EQ(cells(g.count(), "v_count"), (Texts{"2", "2", "1"}));
}

TEST(GroupBy, NullKeyIsItsOwnGroup) {
  const DataFrame df = frame({str("k", {"null", std::nullopt, "null", std::nullopt}),
                              i64("n", {std::nullopt, 0, 5, std::nullopt}), i64("v", {1, 2, 3, 4})});
  const DataFrame bys = df.groupby({"k"}).agg("v", AggFunc::Sum);
  // The text "null" and a missing key look alike when printed but must stay apart: rows 0 and 2
  // sum to 1 + 3, rows 1 and 3 to 2 + 4.
  EXPECT_EQ(cells(bys, "k"), (Texts{"null", "<null>"}));
  EXPECT_EQ(cells(bys, "v"), (Texts{"4", "6"}));
  // A null integer key is not the group of 0.
  const DataFrame byn = df.groupby({"n"}).agg("v", AggFunc::Sum);
  EXPECT_EQ(cells(byn, "n"), (Texts{"<null>", "0", "5"}));
  EXPECT_EQ(cells(byn, "v"), (Texts{"5", "2", "3"}));
}

TEST(GroupBy, MultiColumnKeysAreTuples) {
  using namespace std::string_literals;
  // Joined with a zero byte, both rows would read a, b, c and merge into one group. The s suffix
  // is needed because a plain literal would be cut at the embedded zero.
  const DataFrame df = frame({str("x", {"a\0b"s, "a"}), str("y", {"c", "b\0c"s}), i64("v", {1, 2})});
  EXPECT_EQ(df.groupby({"x", "y"}).ngroups(), 2u);
}

// Expected values from pandas: groupby(sort=False, dropna=False) on the same
// data; our count is pandas' size (null rows counted).
TEST(GroupBy, MatchesPandasOnNullableData) {
  // A default-constructed optional is empty, so N stands for a null key.
  const std::optional<std::string> N;
  const DataFrame df = frame(
      {str("k", {N, "x", "z", N, "y", "y", "x", "x", "y", "y", "z", "z", "y", "z", N, "z", "x", "y",
                 "y", "y", "x", "x", "x", "z"}),
       f64("v", {-6.0, -0.5, 4.75, -2.25, 6.5, -5.5, 6.25, -3.5, std::nullopt, 7.5, 8.0, std::nullopt,
                 -0.5, 2.5, 7.25, -2.25, -2.25, std::nullopt, std::nullopt, -6.5, 5.0, -0.5, -6.0,
                 std::nullopt})});
  const GroupBy g = df.groupby({"k"});
  EXPECT_EQ(cells(g.sum(), "k"), (Texts{"<null>", "x", "z", "y"}));
  // All inputs are multiples of 0.25, so these sums are exact whatever the order of adding.
  EXPECT_EQ(cells(g.sum(), "v"), (Texts{"-1", "-1.5", "13", "1.5"}));
  // Group y has eight rows but only five values, so its mean is 1.5 / 5 = 0.3 while its count
  // below is 8.
  EXPECT_EQ(cells(g.mean(), "v"), (Texts{"-0.3333333333333333", "-0.21428571428571427", "3.25", "0.3"}));
  EXPECT_EQ(cells(g.min(), "v"), (Texts{"-6", "-6", "-2.25", "-6.5"}));
  EXPECT_EQ(cells(g.max(), "v"), (Texts{"7.25", "6.25", "8", "7.5"}));
  EXPECT_EQ(cells(g.count(), "v_count"), (Texts{"3", "7", "6", "8"}));
}

TEST(GroupBy, ManyKeysThroughGrowingTables) {
  // Tens of thousands of distinct keys per type: the tables grow many times.
  std::mt19937_64 rng(9);
  const std::size_t n = 60000;
  std::vector<std::optional<std::int64_t>> ik(n), v(n);
  std::vector<std::optional<double>> fk(n);
  std::vector<std::optional<std::string>> sk(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 60000 rows draw from 20000 values, so keys repeat and groups have to be found again after a
    // table has grown.
    const std::int64_t x = static_cast<std::int64_t>(rng() % 20000);
    ik[i] = x * 1000000007LL;
    fk[i] = static_cast<double>(x) / 3.0;
    // All three keys are derived from the same x, so pairing two of them cannot make more groups
    // than one alone.
    sk[i] = "key" + std::to_string(x);
    v[i] = static_cast<std::int64_t>(i % 97);
  }
  const DataFrame df = frame({i64("ik", ik), f64("fk", fk), str("sk", sk), i64("v", v)});
  for (const char* key : {"ik", "fk", "sk"}) {
    std::map<std::string, std::int64_t> sums;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < n; ++i) {
      // Reference keys use the displayed text, since that is how the result holds its keys. The
      // map sorts them, so order records first appearance separately.
      const std::string k = df.column(key).display_value(i);
      if (!sums.count(k)) order.push_back(k);
      sums[k] += *v[i];
    }
    const DataFrame out = df.groupby({key}).agg("v", AggFunc::Sum);
    ASSERT_EQ(cells(out, key), order) << key;
    Texts want;
    for (const auto& k : order) want.push_back(std::to_string(sums[k]));
    EXPECT_EQ(cells(out, "v"), want) << key;
  }
  // Two hashed keys whose pairs are nearly all distinct.
  EXPECT_EQ(df.groupby({"ik", "sk"}).ngroups(), df.groupby({"ik"}).ngroups());
}

// Reference: an ordered map from key tuples (null = nullopt) to row lists.
TEST(GroupBy, MatchesMapReference) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    // n can be 0, so empty frames go through the same checks.
    const std::size_t n = rng() % 300;
    const std::int64_t spread = trial % 2 ? 5 : 100000000000LL;  // dense and hashed integer paths
    std::vector<std::optional<std::int64_t>> a, v;
    std::vector<std::optional<std::string>> b;
    std::vector<std::optional<double>> f;
    for (std::size_t i = 0; i < n; ++i) {
      // About one key in nine is null; the others run from -spread to 2 * spread, so negative and
      // zero keys occur.
      a.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 4) * spread - spread));
      b.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<std::string>(std::string(1, static_cast<char>('p' + rng() % 3))));
      v.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 100) - 50));
      // Eighths add up exactly at this size, so the sums can be compared as texts.
      f.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(rng() % 64) / 8.0));
    }
    const DataFrame df = frame({i64("a", a), str("b", b), i64("v", v), f64("f", f)});
    for (const std::vector<std::string>& by : {std::vector<std::string>{"a"}, {"b"}, {"a", "b"}, {"b", "a"}}) {
      using KeyTuple = std::vector<std::optional<std::string>>;
      std::vector<KeyTuple> order;
      std::map<KeyTuple, std::vector<std::size_t>> rows;
      for (std::size_t i = 0; i < n; ++i) {
        KeyTuple k;
        for (const auto& name : by) {
          const auto& c = df.column(name);
          // Nulls stay nullopt, so they can't be mistaken for a key with the same text.
          k.push_back(c.is_null(i) ? std::nullopt : std::optional<std::string>(c.display_value(i)));
        }
        if (!rows.count(k)) order.push_back(k);
        rows[k].push_back(i);
      }
      const GroupBy g = df.groupby(by);
      // An ASSERT, because the loop below indexes every result by group number.
      ASSERT_EQ(g.ngroups(), order.size());
      const DataFrame sums = g.sum(), mins = g.min(), counts = g.count();
      for (std::size_t gi = 0; gi < order.size(); ++gi) {
        for (std::size_t k = 0; k < by.size(); ++k)
          EXPECT_EQ(cells(sums, by[k])[gi], order[gi][k].value_or("<null>"));
        std::int64_t s = 0, mn = 0;
        double fs = 0.0;
        bool any = false, fany = false;
        for (std::size_t r : rows[order[gi]]) {
          if (v[r]) {
            s += *v[r];
            // The first real value seeds the minimum; starting from 0 would hide a group whose
            // values are all positive.
            mn = any ? std::min(mn, *v[r]) : *v[r];
            any = true;
          }
          if (f[r]) fs += *f[r], fany = true;
        }
        EXPECT_EQ(cells(sums, "v")[gi], any ? std::to_string(s) : "<null>");
        EXPECT_EQ(cells(mins, "v")[gi], any ? std::to_string(mn) : "<null>");
        EXPECT_EQ(cells(sums, "f")[gi], fany ? ondrel_frame::series::text::display(fs) : "<null>");
        EXPECT_EQ(cells(counts, "v_count")[gi], std::to_string(rows[order[gi]].size()));
      }
    }
  }
}

}  // namespace
