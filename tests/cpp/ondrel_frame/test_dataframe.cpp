// The table core: construction, selection, row operations and sorting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "frame_builders.hpp"
#include "ondrel_frame/series/text.hpp"

namespace {

using namespace frame_test;
using Kind = FrameError::Kind;

TEST(DataFrameNew, EmptyFrame) {
  const DataFrame df = frame({});
  EXPECT_EQ(df.nrows(), 0u);
  EXPECT_EQ(df.shape(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// The first frame has both faults, and the short column b comes before the second a. Reporting the
// duplicate therefore proves that all names are checked before any length.
TEST(DataFrameNew, NamesAreCheckedBeforeLengths) {
  auto dup = error_of([] { frame({i64("a", {1, 2, 3}), i64("b", {1, 2}), i64("a", {1, 2, 3, 4})}); });
  EXPECT_EQ(dup.kind(), Kind::DuplicateColumnName);
  EXPECT_STREQ(dup.what(), "duplicate column name: \"a\"");
  auto len = error_of([] { frame({i64("a", {1, 2, 3}), i64("b", {1, 2}), i64("c", {1, 2, 3, 4})}); });
  EXPECT_EQ(len.kind(), Kind::RowCountMismatch);
  // The first column sets the expected count, and the first column that differs is reported: b
  // with 2 rows, not c with 4.
  EXPECT_EQ(len.as<FrameError::RowCountMismatch>()->expected, 3u);
  EXPECT_EQ(len.as<FrameError::RowCountMismatch>()->got, 2u);
}

TEST(DataFrameNew, BuilderAndAccessors) {
  ondrel_frame::DataFrameBuilder b;
  b.add(f64("x", {1.5, 2.0})).add(str("s", {"a", std::nullopt}));
  // build() is called on an rvalue, so the builder is spent afterwards.
  const DataFrame df = std::move(b).build();
  EXPECT_EQ(df.shape(), (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_EQ(names(df), (Texts{"x", "s"}));
  EXPECT_EQ(df.dtypes(), (std::vector<ondrel_frame::DType>{ondrel_frame::DType::F64,
                                                           ondrel_frame::DType::Str}));
  // Column lookup is case-sensitive: the frame has \"x\" but no \"X\".
  EXPECT_EQ(error_of([&] { df.column("X"); }).kind(), Kind::ColumnNotFound);
  // Copies are deep and independent.
  DataFrame copy = df;
  copy.add_column(i64("n", {1, 2}));
  EXPECT_EQ(df.ncols(), 2u);
  EXPECT_EQ(copy.ncols(), 3u);
}

// Selected columns come in the order asked for, not in frame order. A repeated name is an error,
// because the result would hold two columns of that name.
TEST(DataFrameSelect, OrderDuplicatesAndEmpty) {
  const DataFrame df = frame({i64("a", {1, 2}), i64("b", {3, 4}), i64("c", {5, 6})});
  EXPECT_EQ(names(df.select({"c", "a"})), (Texts{"c", "a"}));
  EXPECT_EQ(df.select({}).ncols(), 0u);
  EXPECT_EQ(error_of([&] { df.select({"a", "a"}); }).kind(), Kind::DuplicateColumnName);
  EXPECT_EQ(error_of([&] { df.select({"a", "zz"}); }).name(), "zz");
}

TEST(DataFrameEdit, AddColumnChecksNameFirst) {
  DataFrame df;
  df.add_column(i64("a", {1, 2, 3}));  // any length fixes the row count
  EXPECT_EQ(df.nrows(), 3u);
  // This column is wrong in both name and length; the name is reported.
  EXPECT_EQ(error_of([&] { df.add_column(i64("a", {1})); }).kind(), Kind::DuplicateColumnName);
  auto e = error_of([&] { df.add_column(i64("b", {1})); });
  EXPECT_EQ(e.kind(), Kind::RowCountMismatch);
  EXPECT_EQ(e.as<FrameError::RowCountMismatch>()->expected, 3u);
  EXPECT_EQ(e.as<FrameError::RowCountMismatch>()->got, 1u);
  // The refused columns left the frame as it was.
  EXPECT_EQ(df.ncols(), 1u);
}

// Unlike select, a repeated name is harmless here, since dropping a column twice means the same as
// dropping it once. An unknown name is still an error, even beside a known one.
TEST(DataFrameEdit, DropColumns) {
  const DataFrame df = frame({i64("x", {1}), i64("y", {2}), i64("z", {3})});
  EXPECT_EQ(names(df.drop_columns({"y", "y"})), (Texts{"x", "z"}));
  EXPECT_EQ(names(df.drop_columns({})), (Texts{"x", "y", "z"}));
  auto e = error_of([&] { df.drop_columns({"x", "w"}); });
  EXPECT_EQ(e.kind(), Kind::ColumnNotFound);
  EXPECT_EQ(e.name(), "w");
}

TEST(DataFrameRows, HeadTailSlice) {
  const DataFrame df = frame({i64("a", {0, 1, 2, 3, 4}), str("s", {"a", "b", "c", "d", "e"})});
  EXPECT_EQ(df.head(0).shape(), (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(cells(df.head(2), "a"), (Texts{"0", "1"}));
  EXPECT_EQ(cells(df.tail(2), "s"), (Texts{"d", "e"}));
  EXPECT_EQ(df.tail(99).nrows(), 5u);
  EXPECT_EQ(cells(df.slice(1, 2), "a"), (Texts{"1", "2"}));
  // The length must be clamped to the rows left before it is added to the offset: 3 + SIZE_MAX
  // wraps to 2, an end before the start.
  EXPECT_EQ(cells(df.slice(3, SIZE_MAX), "a"), (Texts{"3", "4"}));
  EXPECT_EQ(df.slice(5, 3).nrows(), 0u);
  // An offset past the end gives zero rows, not a fault.
  const DataFrame past = df.slice(7, 2);
  EXPECT_EQ(past.shape(), (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(names(past), (Texts{"a", "s"}));
}

// A set mask entry keeps its row, and the mask must have exactly one entry per row. A frame
// without columns has zero rows, so it accepts only an empty mask.
TEST(DataFrameRows, FilterChecksMaskLength) {
  const DataFrame df = frame({i64("a", {1, 2, 3})});
  EXPECT_EQ(cells(df.filter(Mask{1, 0, 1}), "a"), (Texts{"1", "3"}));
  auto e = error_of([&] { df.filter(Mask{1, 0}); });
  EXPECT_EQ(e.kind(), Kind::RowCountMismatch);
  EXPECT_EQ(e.as<FrameError::RowCountMismatch>()->expected, 3u);
  EXPECT_EQ(e.as<FrameError::RowCountMismatch>()->got, 2u);
  const DataFrame none;
  EXPECT_EQ(none.filter(Mask{}).ncols(), 0u);
  auto e0 = error_of([&] { none.filter(Mask{1}); });
  EXPECT_EQ(e0.as<FrameError::RowCountMismatch>()->expected, 0u);
  EXPECT_EQ(e0.as<FrameError::RowCountMismatch>()->got, 1u);
}

TEST(DataFrameRows, DropNulls) {
  // Row 1 is null in a and row 2 is null in s, so dropping over all columns leaves rows 0 and 3,
  // while dropping over s alone keeps the null in a.
  const DataFrame df = frame({i64("a", {1, std::nullopt, 3, 4}), str("s", {"w", "x", std::nullopt, "z"})});
  EXPECT_EQ(cells(df.drop_nulls(), "a"), (Texts{"1", "4"}));
  EXPECT_EQ(cells(df.drop_nulls_subset({"s"}), "a"), (Texts{"1", "<null>", "4"}));
  // With no columns to look at, no row counts as having a null.
  EXPECT_EQ(df.drop_nulls_subset({}).nrows(), 4u);
  const DataFrame clean = frame({i64("a", {1, 2})});
  EXPECT_EQ(clean.drop_nulls().nrows(), 2u);
  const DataFrame empty = frame({i64("a", {})});
  // Names are checked even when there are no rows to drop.
  EXPECT_EQ(error_of([&] { empty.drop_nulls_subset({"b"}); }).kind(), Kind::ColumnNotFound);
}

// The column has no nulls, so the builder makes it without a mask and null_mask prints as None.
TEST(DataFrameDebug, RecordForm) {
  EXPECT_EQ(DataFrame().debug(), "DataFrame { columns: [] }");
  EXPECT_EQ(frame({f64("a", {1.0, 2.0})}).debug(),
            "DataFrame { columns: [Series { name: \"a\", data: [1.0, 2.0], null_mask: None }] }");
}

// ---- sort_by -------------------------------------------------------------

TEST(DataFrameSort, NullsLastAscendingFirstDescending) {
  // The row column records each row's original position, so the tests can see where ties went. The
  // two null keys, rows 1 and 3, keep their input order in both directions.
  const DataFrame df = frame({i64("k", {3, std::nullopt, 1, std::nullopt, 2}),
                              i64("row", {0, 1, 2, 3, 4})});
  const DataFrame up = df.sort_by("k", true);
  EXPECT_EQ(cells(up, "k"), (Texts{"1", "2", "3", "<null>", "<null>"}));
  EXPECT_EQ(cells(up, "row"), (Texts{"2", "4", "0", "1", "3"}));
  const DataFrame down = df.sort_by("k", false);
  EXPECT_EQ(cells(down, "k"), (Texts{"<null>", "<null>", "3", "2", "1"}));
  EXPECT_EQ(cells(down, "row"), (Texts{"1", "3", "0", "4", "2"}));
}

TEST(DataFrameSort, NumberTextsFirstByNumberThenOtherTextsByBytes) {
  const DataFrame df = frame({str("s", {"b", "10", "nan", "9", "a", "Zebra", "-1.5", "inf", "1a", ""})});
  // The number texts include inf and nan; \"1a\" does not parse as a whole and sorts by bytes,
  // after the empty text and before upper-case letters. No two texts tie, which is why the
  // descending order is the exact reverse.
  const Texts up{"-1.5", "9", "10", "inf", "nan", "", "1a", "Zebra", "a", "b"};
  EXPECT_EQ(cells(df.sort_by("s", true), "s"), up);
  EXPECT_EQ(cells(df.sort_by("s", false), "s"), Texts(up.rbegin(), up.rend()));
}

// Descending order is not the ascending one reversed: the tied 2.0 keys stay as rows 0, 2 both
// ways, and so do -0.0 and 0.0 as rows 3, 4.
TEST(DataFrameSort, StableInBothDirections) {
  const DataFrame df = frame({f64("k", {2.0, 1.0, 2.0, -0.0, 0.0}), i64("row", {0, 1, 2, 3, 4})});
  EXPECT_EQ(cells(df.sort_by("k", true), "row"), (Texts{"3", "4", "1", "0", "2"}));
  EXPECT_EQ(cells(df.sort_by("k", false), "row"), (Texts{"0", "2", "1", "3", "4"}));
  EXPECT_EQ(error_of([&] { df.sort_by("nope", true); }).kind(), Kind::ColumnNotFound);
}

// Display texts that read as numbers come first, by number with NaN after
// every other number, then the other texts by bytes; a plain stable
// insertion sort by that comparison is the reference for the randomised
// comparisons below.
int reference_compare(const std::string& a, const std::string& b) {
  const auto x = ondrel_frame::series::text::parse_number(a);
  const auto y = ondrel_frame::series::text::parse_number(b);
  // Only one of the two reads as a number, and that one goes first.
  if (x.has_value() != y.has_value()) return x ? -1 : 1;
  // Must come before the comparison below, where a NaN would look equal to every number. Two NaNs
  // give 0 and so tie.
  if (x && (std::isnan(*x) || std::isnan(*y))) return int(std::isnan(*x)) - int(std::isnan(*y));
  if (x) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Inserts each row by walking back from the end past rows that must follow it. The walk stops at
// an equal row, which keeps ties in input order; negating the comparison for descending order
// leaves equality at 0, so that holds there too. For keys 2, 1, 2 the ascending order grows as 0,
// then 1 0, then 1 0 2. Nulls get no special case and take part by their display text.
std::vector<std::size_t> reference_order(const AnySeries& c, bool ascending) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < c.len(); ++i) {
    std::size_t j = order.size();
    const std::string ti = c.display_value(i);
    while (j > 0) {
      int cmp = reference_compare(ti, c.display_value(order[j - 1]));
      if (!ascending) cmp = -cmp;
      if (cmp >= 0) break;
      --j;
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(j), i);
  }
  return order;
}

TEST(DataFrameSort, MatchesReferenceOnRandomColumns) {
  // The fixed seed repeats the same columns on each run. Values come from rng() with % rather than
  // from standard distributions, whose results differ between library implementations.
  std::mt19937_64 rng(7);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {-0.0, 0.0, inf, -inf, 1e300, -1e-300, 0.1, 1.0 / 3.0, std::nan("")};
  // These stay distinct even when rounded to double, so a reference that goes through a
  // floating-point number still orders them correctly.
  const std::uint64_t big[] = {0, 1, 9007199254740993ULL, 18446744073709551615ULL, 1ULL << 63};
  for (int trial = 0; trial < 30; ++trial) {
    // At most 200 rows, since the reference is quadratic and parses both texts at each comparison.
    const std::size_t n = 1 + rng() % 200;
    std::vector<std::optional<double>> fv;
    std::vector<std::optional<float>> f32;
    std::vector<std::optional<std::int64_t>> iv;
    std::vector<std::optional<std::uint64_t>> uv;
    std::vector<std::optional<std::string>> sv;
    std::vector<std::optional<std::int64_t>> row;
    const char* words[] = {"apple", "10", "9", "1e3", "-2", "null", "Zed", "", "0.5", "x1", "nan", "1a"};
    for (std::size_t i = 0; i < n; ++i) {
      const bool null = rng() % 7 == 0;
      // One draw in four is a special value; the others are the 21 quarter steps from -2.5 to 2.5,
      // few enough that ties are common.
      const double d = rng() % 4 == 0 ? specials[rng() % 9]
                                      : static_cast<double>(static_cast<int>(rng() % 21) - 10) / 4.0;
      fv.push_back(null ? std::nullopt : std::optional<double>(d));
      f32.push_back(null ? std::nullopt : std::optional<float>(static_cast<float>(d) * 0.1f));
      iv.push_back(null ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 9) - 4));
      uv.push_back(null ? std::nullopt : std::optional<std::uint64_t>(big[rng() % 5]));
      sv.push_back(null ? std::nullopt : std::optional<std::string>(words[rng() % 12]));
      row.push_back(static_cast<std::int64_t>(i));
    }
    const DataFrame df = frame({f64("f", fv), num<float>("g", f32), i64("i", iv), num<std::uint64_t>("u", uv),
                                str("s", sv), i64("row", row)});
    for (const char* key : {"f", "g", "i", "u", "s"}) {
      for (bool asc : {true, false}) {
        // Comparing the row column checks the whole permutation, including the order of ties,
        // which the sorted keys alone would not show.
        const auto expected = reference_order(df.column(key), asc);
        Texts want;
        for (std::size_t r : expected) want.push_back(std::to_string(r));
        EXPECT_EQ(cells(df.sort_by(key, asc), "row"), want) << key << " asc=" << asc;
      }
    }
  }
}

TEST(DataFrameSort, LargeNumericColumnsMatchStableSort) {
  // Without NaN the comparison is a strict weak order, so std::stable_sort on
  // the numbers is a valid oracle (nulls last ascending, first descending).
  std::mt19937_64 rng(3);
  const std::size_t n = 100000;
  std::vector<std::optional<double>> v(n);
  std::vector<std::optional<std::int64_t>> row(n);
  for (std::size_t i = 0; i < n; ++i) {
    // About one row in a hundred each is null, -0.0 or minus infinity. The others draw from 2001
    // values, so with 100000 rows nearly every key repeats and stability is really tested.
    const auto r = rng() % 100;
    v[i] = r == 0   ? std::nullopt
           : r == 1 ? std::optional<double>(-0.0)
           : r == 2 ? std::optional<double>(-std::numeric_limits<double>::infinity())
                    : std::optional<double>(static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 7.0);
    row[i] = static_cast<std::int64_t>(i);
  }
  const DataFrame df = frame({f64("v", v), i64("row", row)});
  for (bool asc : {true, false}) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Settles pairs with a null before the values are dereferenced below. Two nulls compare
      // false in both directions, so they tie and keep their order.
      if (!v[a] || !v[b]) return asc ? (v[a] && !v[b]) : (!v[a] && v[b]);
      return asc ? *v[a] < *v[b] : *v[a] > *v[b];
    });
    Texts want;
    for (std::size_t r : order) want.push_back(std::to_string(r));
    EXPECT_EQ(cells(df.sort_by("v", asc), "row"), want) << "asc=" << asc;
  }
}

TEST(DataFrameSort, NaNKeysKeepEveryRow) {
  // NaN equals every number, so no order is implied; every row must survive once.
  std::vector<std::optional<double>> v;
  // Every fifth key is NaN, 100 of the 500 rows; the rest are scrambled whole numbers from 0 to
  // 100.
  for (int i = 0; i < 500; ++i) v.push_back(i % 5 == 0 ? kNaN : static_cast<double>((i * 37) % 101));
  std::vector<std::optional<std::int64_t>> row;
  for (int i = 0; i < 500; ++i) row.push_back(i);
  const DataFrame sorted = frame({f64("k", v), i64("row", row)}).sort_by("k", true);
  auto rows = cells(sorted, "row");
  // Both lists are sorted as text, so \"10\" comes before \"2\" in each; equality then means that
  // no row was lost or doubled, whatever its position.
  std::sort(rows.begin(), rows.end());
  Texts all;
  for (int i = 0; i < 500; ++i) all.push_back(std::to_string(i));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(rows, all);
}

TEST(DataFrameSort, LargeIntegersCompareExactly) {
  // 2^53 and 2^53 + 1 read back as the same double, yet order by value.
  const DataFrame df = frame({i64("k", {9007199254740993LL, 9007199254740992LL, 1}),
                              i64("row", {0, 1, 2})});
  // The ascending case is the telling one: compared as doubles, the two large keys would tie and
  // stay in input order, giving 2, 0, 1.
  EXPECT_EQ(cells(df.sort_by("k", true), "row"), (Texts{"2", "1", "0"}));
  EXPECT_EQ(cells(df.sort_by("k", false), "row"), (Texts{"0", "1", "2"}));
}

}  // namespace
