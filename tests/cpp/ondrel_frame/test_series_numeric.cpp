/*
 * Checks the numeric column type: typed tests run the shared behaviour once per element type, and
 * plain tests cover texts, downcasts and bit-exact copies. Operations return a new column behind
 * an AnySeries pointer, which as_series turns back into a concrete copy so that data and mask can
 * be read. A recurring concern is whether a result carries a null mask at all, since an all-zero
 * mask and no mask give the same null count but are different states.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"

using namespace ondrel_frame::series;
using ondrel_frame::DType;
using ondrel_frame::FrameError;

namespace {

// A copy of the concrete column, so that results of temporaries stay valid.
template <class T>
Series<T> as_series(const std::unique_ptr<AnySeries>& p) {
  const Series<T>* s = p->as<Series<T>>();
  // A failed downcast yields a null pointer. Throwing here fails the test at once instead of
  // dereferencing it.
  if (!s) throw std::runtime_error("result has another concrete type");
  return *s;
}

// Lets one list of ints serve the ten element types. The cast is unchecked, so values should stay
// within 0 to 127, the range shared by int8 and uint8.
template <class T>
std::vector<T> vals(std::initializer_list<int> xs) {
  std::vector<T> v;
  for (int x : xs) v.push_back(static_cast<T>(x));
  return v;
}

// Runs f and returns the text of the fault it raises, or a marker when it finishes normally, so a
// missing fault shows up as a text mismatch. Exceptions of other types are not caught.
std::string fault_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InternalFault& e) {
    return e.what();
  }
  return "no fault";
}

}  // namespace

// ---- Behaviour shared by all ten element types ----

template <class T>
class NumericSeriesTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, float, std::int64_t, std::int32_t, std::int16_t, std::int8_t,
                                      std::uint64_t, std::uint32_t, std::uint16_t, std::uint8_t>;
TYPED_TEST_SUITE(NumericSeriesTest, ElementTypes);

TYPED_TEST(NumericSeriesTest, ConstructorsAndMaskQueries) {
  using T = TypeParam;
  const Series<T> plain("v", vals<T>({1, 2, 3}));
  EXPECT_EQ(plain.name(), "v");
  EXPECT_EQ(plain.dtype(), dtype_of<T>());
  EXPECT_EQ(plain.len(), 3u);
  EXPECT_FALSE(plain.is_empty());
  EXPECT_FALSE(plain.null_mask.has_value());
  EXPECT_EQ(plain.null_count(), 0u);
  EXPECT_EQ(plain.null_mask_vec(), (Mask{0, 0, 0}));

  try {
    (void)Series<T>::with_nulls("v", vals<T>({1, 2, 3}), Mask{1, 0});
    // Reached when nothing was thrown; without it, accepting the short mask would pass unnoticed.
    ADD_FAILURE() << "mask of the wrong length accepted";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.kind(), FrameError::Kind::RowCountMismatch);
    EXPECT_EQ(std::string(e.what()), "row count mismatch: expected 3, got 2");
  }

  // In a mask, 1 means null, so this column has nulls at rows 0 and 2. Row 3 lies past the end:
  // is_null answers false and display_value gives an empty text, neither of which is an error.
  const auto s = Series<T>::with_nulls("v", vals<T>({1, 2, 3}), Mask{1, 0, 1});
  EXPECT_EQ(s.null_count(), 2u);
  EXPECT_TRUE(s.is_null(0));
  EXPECT_FALSE(s.is_null(1));
  EXPECT_FALSE(s.is_null(3));
  EXPECT_FALSE(s.is_null(std::numeric_limits<std::size_t>::max()));
  EXPECT_EQ(s.display_value(0), "null");
  EXPECT_EQ(s.display_value(1), "2");
  EXPECT_EQ(s.display_value(3), "");

  // A mask without a single null is kept rather than dropped, and it survives both copying and
  // renaming.
  const auto all_false = Series<T>::with_nulls("v", vals<T>({1, 2}), Mask{0, 0});
  EXPECT_EQ(all_false.null_count(), 0u);
  EXPECT_TRUE(as_series<T>(all_false.clone_box()).null_mask.has_value());
  EXPECT_TRUE(as_series<T>(all_false.rename_box("w")).null_mask.has_value());

  const auto empty = Series<T>::with_nulls("e", {}, {});
  EXPECT_TRUE(empty.is_empty());
  ASSERT_TRUE(empty.null_mask.has_value());
  EXPECT_TRUE(empty.null_mask->empty());
}

TYPED_TEST(NumericSeriesTest, CopiesAndNullSeries) {
  using T = TypeParam;
  const auto s = Series<T>::with_nulls("v", vals<T>({4, 5}), Mask{0, 1});
  const auto c = s.clone_box();
  EXPECT_EQ(as_series<T>(c).data, s.data);
  EXPECT_EQ(as_series<T>(c).null_mask, s.null_mask);
  EXPECT_EQ(c->name(), "v");
  // An empty name is accepted, and the source keeps its own, as renaming works on a copy.
  const auto r = s.rename_box("");
  EXPECT_EQ(r->name(), "");
  EXPECT_EQ(s.name(), "v");
  EXPECT_EQ(as_series<T>(r).data, s.data);
  EXPECT_FALSE(as_series<T>(Series<T>("p", vals<T>({1})).clone_box()).null_mask.has_value());

  // The source column supplies just the element type; its rows and length play no part. The data
  // is filled with T{} beneath an all-ones mask, and even a length of 0 has a mask, though an
  // empty one.
  const auto nulls = s.null_series("x", 3);
  const auto& ns = as_series<T>(nulls);
  EXPECT_EQ(ns.name(), "x");
  EXPECT_EQ(ns.data, std::vector<T>(3, T{}));
  EXPECT_EQ(ns.null_mask, (Mask{1, 1, 1}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ns.display_value(i), "null");
  const auto none = s.null_series("z", 0);
  EXPECT_EQ(none->len(), 0u);
  EXPECT_EQ(as_series<T>(none).null_mask, Mask{});
  EXPECT_EQ(none->null_count(), 0u);
}

TYPED_TEST(NumericSeriesTest, FilterMask) {
  using T = TypeParam;
  const Series<T> plain("v", vals<T>({1, 2, 3}));
  const auto masked = Series<T>::with_nulls("v", vals<T>({1, 2, 3}), Mask{0, 1, 0});

  // The mask need not match the column's length. Entries past the last row are ignored, and rows
  // past the end of a shorter mask are dropped, so {1, 0} keeps row 0 alone.
  EXPECT_EQ(as_series<T>(plain.filter_mask(Mask{1, 1, 1, 1, 1})).data, vals<T>({1, 2, 3}));
  EXPECT_EQ(as_series<T>(plain.filter_mask(Mask{1, 0})).data, vals<T>({1}));
  // Any non-zero byte keeps its row, so the 2 works like a 1.
  EXPECT_EQ(as_series<T>(plain.filter_mask(Mask{0, 2, 1})).data, vals<T>({2, 3}));
  EXPECT_FALSE(as_series<T>(plain.filter_mask(Mask{})).null_mask.has_value());
  EXPECT_EQ(plain.filter_mask(Mask{})->len(), 0u);

  // The null mask is filtered in step with the data: rows 1 and 2 survive with their flags 1 and
  // 0. The reference binds to a returned copy, whose lifetime it extends.
  const auto& m = as_series<T>(masked.filter_mask(Mask{0, 1, 1}));
  EXPECT_EQ(m.data, vals<T>({2, 3}));
  EXPECT_EQ(m.null_mask, (Mask{1, 0}));
  EXPECT_EQ(m.name(), "v");
  EXPECT_EQ(as_series<T>(masked.filter_mask(Mask{0, 0, 0})).null_mask, Mask{});
  EXPECT_EQ(as_series<T>(masked.filter_mask(Mask{})).null_mask, Mask{});
}

TYPED_TEST(NumericSeriesTest, TakeIndicesAndTakeOptional) {
  using T = TypeParam;
  const auto s = Series<T>::with_nulls("v", vals<T>({7, 8, 9}), Mask{0, 0, 1});
  // Indices may repeat and go backwards. Row 2 is taken twice, and its null flag goes with it both
  // times.
  const std::vector<std::size_t> idx{2, 0, 2};
  const auto& t = as_series<T>(s.take_indices(idx));
  EXPECT_EQ(t.data, vals<T>({9, 7, 9}));
  EXPECT_EQ(t.null_mask, (Mask{1, 0, 1}));
  EXPECT_EQ(as_series<T>(s.take_indices({})).null_mask, Mask{});
  // Two indices are out of range, 3 and 9; the message names the first of them.
  EXPECT_EQ(fault_message([&] { (void)s.take_indices(std::vector<std::size_t>{0, 3, 9}); }),
            "index out of bounds: the len is 3 but the index is 3");

  // Here take_optional differs from take_indices: when no result row is null, the mask is left
  // out, even though the source has one. The next case picks null row 2, so a mask appears.
  const std::vector<OptionalIndex> present{0, 1};
  EXPECT_FALSE(as_series<T>(s.take_optional(present)).null_mask.has_value());
  const std::vector<OptionalIndex> to_null{1, 2};
  EXPECT_EQ(as_series<T>(s.take_optional(to_null)).null_mask, (Mask{0, 1}));
  // A missing index gives a null row with T{}, here 0, stored beneath it.
  const std::vector<OptionalIndex> absent{std::nullopt, 0};
  const auto& a = as_series<T>(s.take_optional(absent));
  EXPECT_EQ(a.data, vals<T>({0, 7}));
  EXPECT_EQ(a.null_mask, (Mask{1, 0}));
  EXPECT_FALSE(as_series<T>(s.take_optional({})).null_mask.has_value());
  // The missing index is exempt from the bounds check, but the 5 after it is still caught.
  const std::vector<OptionalIndex> bad{0, std::nullopt, 5};
  EXPECT_EQ(fault_message([&] { (void)s.take_optional(bad); }),
            "index out of bounds: the len is 3 but the index is 5");
}

TYPED_TEST(NumericSeriesTest, SliceAndDropNulls) {
  using T = TypeParam;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto s = Series<T>::with_nulls("v", vals<T>({1, 2, 3, 4}), Mask{1, 0, 0, 1});
  EXPECT_EQ(as_series<T>(s.slice(0, kMax)).data, vals<T>({1, 2, 3, 4}));
  // Adding offset and length would wrap: 1 + kMax is 0, and the slice would come out empty. The
  // length has to be clamped to the 3 rows that remain.
  EXPECT_EQ(as_series<T>(s.slice(1, kMax)).data, vals<T>({2, 3, 4}));
  const auto& mid = as_series<T>(s.slice(1, 2));
  EXPECT_EQ(mid.data, vals<T>({2, 3}));
  EXPECT_EQ(mid.null_mask, (Mask{0, 0}));
  EXPECT_EQ(as_series<T>(s.slice(4, 5)).null_mask, Mask{});
  // An offset past the end is an empty column, not a failure.
  EXPECT_EQ(s.slice(5, 0)->len(), 0u);
  EXPECT_EQ(s.slice(kMax, kMax)->len(), 0u);
  EXPECT_FALSE(as_series<T>(Series<T>("p", vals<T>({1})).slice(9, 1)).null_mask.has_value());

  // Dropping nulls removes the flagged rows but keeps the mask, now all zeros. A column that began
  // without a mask still has none.
  const auto& d = as_series<T>(s.drop_nulls());
  EXPECT_EQ(d.data, vals<T>({2, 3}));
  EXPECT_EQ(d.null_mask, (Mask{0, 0}));
  const auto all_null = Series<T>::with_nulls("v", vals<T>({1, 2}), Mask{1, 1});
  EXPECT_EQ(as_series<T>(all_null.drop_nulls()).null_mask, Mask{});
  const Series<T> plain("p", vals<T>({5, 6}));
  EXPECT_EQ(as_series<T>(plain.drop_nulls()).data, plain.data);
  EXPECT_FALSE(as_series<T>(plain.drop_nulls()).null_mask.has_value());
}

// ---- Per-type texts and downcasts ----

TEST(NumericSeries, DisplayValues) {
  // Display text drops the fraction of whole numbers and never uses an exponent in these cases,
  // not even for 1e20 or 1.5e-7. The sign of negative zero is kept.
  const Series<double> f("f", {1.0, 0.1, std::nan(""), INFINITY, -INFINITY, -0.0, 1e20, 1.5e-7});
  const std::vector<std::string> want{"1", "0.1", "NaN", "inf", "-inf", "-0", "100000000000000000000",
                                      "0.00000015"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f.display_value(i), want[i]);
  // The text is the shortest that identifies the float. Widening 0.1f to double first would show
  // digits such as 0.10000000149.
  EXPECT_EQ(Series<float>("f", {0.1f}).display_value(0), "0.1");
  // An 8-bit value must print as a number; C++ streams would treat it as a character.
  EXPECT_EQ(Series<std::int8_t>("i", {-128}).display_value(0), "-128");
  EXPECT_EQ(Series<std::uint64_t>("u", {std::numeric_limits<std::uint64_t>::max()}).display_value(0),
            "18446744073709551615");
  EXPECT_EQ(Series<std::uint8_t>("b", {0, 1}).display_value(1), "1");
  // An i64 1 and an f64 1.0 display alike: they are the same key to joins.
  EXPECT_EQ(Series<std::int64_t>("i", {1}).display_value(0), Series<double>("f", {1.0}).display_value(0));
}

// Debug text differs from display text: whole floats keep ".0", 1e16 and 1e-5 use an exponent
// while 0.0001 does not, and quotes in the name are escaped. A mask without nulls prints as Some,
// so it can be told from None.
TEST(NumericSeries, DebugText) {
  EXPECT_EQ(Series<double>("a", {1.0, 2.5}).debug(), "Series { name: \"a\", data: [1.0, 2.5], null_mask: None }");
  EXPECT_EQ(Series<double>::with_nulls("a\"", {1e16, 0.00001, 0.0001}, Mask{0, 1, 0}).debug(),
            "Series { name: \"a\\\"\", data: [1e16, 1e-5, 0.0001], null_mask: Some([false, true, false]) }");
  EXPECT_EQ(Series<std::int32_t>("", {}).debug(), "Series { name: \"\", data: [], null_mask: None }");
  EXPECT_EQ(Series<std::uint8_t>::with_nulls("b", {0, 1}, Mask{0, 0}).debug(),
            "Series { name: \"b\", data: [0, 1], null_mask: Some([false, false]) }");
  EXPECT_EQ(Series<float>("f", {0.1f}).debug(), "Series { name: \"f\", data: [0.1], null_mask: None }");
}

// The downcast needs the exact element type. An i32 column holding 1 is not an i64 column, even
// though the value would fit.
TEST(NumericSeries, ExactTypeDowncast) {
  std::unique_ptr<AnySeries> i64 = std::make_unique<Series<std::int64_t>>("a", std::vector<std::int64_t>{1});
  std::unique_ptr<AnySeries> i32 = std::make_unique<Series<std::int32_t>>("a", std::vector<std::int32_t>{1});
  std::unique_ptr<AnySeries> str = std::make_unique<StringSeries>("a", std::vector<std::string>{"1"});
  EXPECT_TRUE(i64->is<Series<std::int64_t>>());
  EXPECT_FALSE(i32->is<Series<std::int64_t>>());
  EXPECT_FALSE(str->is<Series<std::int64_t>>());
  EXPECT_TRUE(str->is<StringSeries>());
  EXPECT_EQ(full_type_name<double>(), "ondrel_frame::series::Series<f64>");
  EXPECT_EQ(full_type_name<std::int64_t>(), "ondrel_frame::series::Series<i64>");
  EXPECT_EQ(full_type_name<std::int32_t>(), "ondrel_frame::series::Series<i32>");
  EXPECT_EQ(kAnySeriesTypeName, "dyn ondrel_frame::series::AnySeries");
}

TEST(NumericSeries, ValuesAreCopiedBitForBit) {
  // A NaN carrying extra bits, so that a copy that replaces it with the default NaN is noticed.
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  const Series<double> s("v", {-0.0, nan_payload});
  const std::vector<std::size_t> idx{1, 0};
  const auto& t = as_series<double>(s.take_indices(idx));
  // Compared as bits because NaN is unequal to itself; the next line tests the sign because -0.0
  // equals 0.0. The indices are reversed, so the NaN is now first.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(t.data[0]), 0x7ff8000000000123u);
  EXPECT_TRUE(std::signbit(t.data[1]));
}

TEST(NumericSeries, LargeFilterMatchesReference) {
  // The compaction kernel is branch-free; check it against the plain rule on
  // irregular masks, including masks longer and shorter than the column.
  std::vector<std::int64_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::int64_t>(i * 7 + 3);
  const Series<std::int64_t> s("v", data);
  // A fixed start value gives the same masks on each run. The state carries over from one length
  // to the next, and its unsigned overflow wraps by definition.
  std::uint32_t state = 12345;
  for (std::size_t len : {0u, 1u, 999u, 1000u, 1500u}) {
    Mask mask(len);
    for (auto& b : mask) {
      state = state * 1664525u + 1013904223u;
      // The top byte decides: if it divides by 3, as 42 does, the entry is 0; otherwise the next
      // byte is used. Entries therefore take many non-zero values, which would expose a kernel
      // that advances its output position by the mask byte instead of by one.
      b = static_cast<std::uint8_t>((state >> 24) % 3 == 0 ? 0 : (state >> 16) & 0xff);
    }
    std::vector<std::int64_t> want;
    // The plain rule for reference: stop at the end of the mask or the data, whichever comes
    // first, and keep rows whose entry is non-zero.
    for (std::size_t p = 0; p < len && p < data.size(); ++p) {
      if (mask[p]) want.push_back(data[p]);
    }
    EXPECT_EQ(as_series<std::int64_t>(s.filter_mask(mask)).data, want) << len;
  }
}
