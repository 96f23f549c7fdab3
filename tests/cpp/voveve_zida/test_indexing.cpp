/*
 * Checks slice, select, index_select and masked_select, mostly on a 2×3 grid whose elements equal
 * their storage position, so expected values read as offsets. Failures are compared by display
 * text through error_text, which also pins which check reports first when several would fail.
 * Random slices are compared with plain nested loops over get(). Further cases use empty tensors
 * with huge extents and steps near the top of the size range, where careless products or index
 * sums would wrap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "voveve_zida/tensor/indexing.hpp"
#include "tensor_builders.hpp"
#include "../case_names.hpp"

namespace {

using namespace tensor_test;

using voveve_zida::CoreError;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::SliceRange;
using voveve_zida::tensor::Tensor;

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// Element (i, j) holds 3·i + j. Each call builds a new tensor, so no case can affect another.
Tensor<double> grid() { return Tensor<double>::from_vec({0, 1, 2, 3, 4, 5}, {2, 3}); }

// The display text of the CoreError f throws, or "" when it returns.
template <class F>
std::string error_text(F&& f) {
  // Only CoreError is turned into text; another exception type passes through and fails the test.
  try {
    f();
  } catch (const CoreError& e) {
    return e.what();
  }
  return "";
}

// ---- slice ----

struct SliceCase {
  // One {start, end, step} per axis, with end exclusive.
  std::vector<SliceRange> ranges;
  Shape shape;                  // expected result shape when it succeeds
  std::vector<double> values;   // expected elements
  std::string error;            // expected display text when it fails
};

class Slice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(Slice, OnTheTwoByThreeGrid) {
  const SliceCase& c = GetParam();
  // A non-empty error text selects the failure path, and shape and values are then ignored.
  if (!c.error.empty()) {
    EXPECT_EQ(error_text([&] { grid().slice(c.ranges); }), c.error);
    return;
  }
  const auto r = grid().slice(c.ranges);
  EXPECT_EQ(r.shape(), c.shape);
  // The strides must fit the result's own shape and not be carried over from the grid.
  EXPECT_EQ(r.strides(), voveve_zida::tensor::compute_strides(c.shape));
  EXPECT_EQ(values(r), c.values);
}

// Columns {0, 3, 2} pick 0 and 2, hence 0, 2, 3, 5. With a step of kMaxSize, 1 + step wraps to 0,
// so a loop that only tests index < end would start over. The error rows fix the order of checks:
// axis by axis, and within an axis the end before the step, so {0, 9, 0} reports index 9 while a
// zero step on axis 0 hides a bad end on axis 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Slice,
    ::testing::Values(
        SliceCase{{{0, 2, 1}, {1, 3, 1}}, {2, 2}, {1, 2, 4, 5}, ""},
        SliceCase{{{0, 2, 1}, {0, 3, 2}}, {2, 2}, {0, 2, 3, 5}, ""},
        SliceCase{{{1, 1, 1}, {0, 3, 1}}, {0, 3}, {}, ""},
        SliceCase{{{5, 2, 1}, {0, 3, 1}}, {0, 3}, {}, ""},  // a start beyond the axis selects nothing
        SliceCase{{{1, 2, 1}, {2, 3, 5}}, {1, 1}, {5}, ""},
        SliceCase{{{0, 2, 3}, {0, 3, 1}}, {1, 3}, {0, 1, 2}, ""},
        // Steps so large that start + step wraps around the size range.
        SliceCase{{{1, 2, kMaxSize}, {0, 3, kMaxSize}}, {1, 1}, {3}, ""},
        SliceCase{{{0, 2, kMaxSize - 1}, {2, 3, std::size_t{1} << 63}}, {1, 1}, {2}, ""},
        SliceCase{{{0, 3, 1}, {0, 3, 1}}, {}, {}, "index [3] out of bounds for shape [2, 3]"},
        SliceCase{{{0, 2, 1}, {0, 4, 1}}, {}, {}, "index [4] out of bounds for shape [2, 3]"},
        SliceCase{{{0, 2, 0}, {0, 9, 1}}, {}, {}, "invalid argument: slice step must be > 0"},
        SliceCase{{{0, 9, 0}, {0, 3, 1}}, {}, {}, "index [9] out of bounds for shape [2, 3]"},
        SliceCase{{{0, 2, 1}}, {}, {}, "invalid argument: number of slice ranges must match tensor rank"}),
    case_names::by([](const SliceCase& c) {
      std::string text;
      for (const auto& r : c.ranges) text += std::to_string(r.start) + "_" + std::to_string(r.end) + "_" + std::to_string(r.step) + "_";
      return text;
    }));

TEST(SliceEdges, ZeroDimensionalAndWholeAxis) {
  // A scalar has no axes, so its only valid range list is the empty one, and it keeps its single
  // element.
  const auto s = Tensor<double>::scalar(7).slice(std::span<const SliceRange>{});
  EXPECT_EQ(s.shape(), Shape{});
  EXPECT_EQ(values(s), std::vector<double>{7});
  // A step longer than the axis still selects the start.
  const SliceRange whole[1] = {{0, 5, 10}};
  const auto v = Tensor<std::int32_t>::from_vec({9, 8, 7, 6, 5}, {5}).slice(whole);
  EXPECT_EQ(values(v), std::vector<std::int32_t>{9});
  // The image code crops byte tensors.
  const SliceRange crop[3] = {{1, 3, 1}, {0, 2, 1}, {0, 1, 1}};
  // Element (r, c, k) has offset 4·r + 2·c + k; rows 1 and 2 with k = 0 give offsets 4, 6, 8, 10
  // and so the values 5, 7, 9, 11.
  const auto img = Tensor<std::uint8_t>::from_vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 2, 2}).slice(crop);
  EXPECT_EQ(img.shape(), (Shape{2, 2, 1}));
  EXPECT_EQ(values(img), (std::vector<std::uint8_t>{5, 7, 9, 11}));
}

// Random boxes of a 3-D tensor against a direct reading of the definition.
TEST(SliceEdges, MatchesTheDefinitionOnRandomBoxes) {
  const Shape shape{5, 6, 7};
  // 210 is 5·6·7, and each value equals its offset, so a wrong element is recognised by its value.
  std::vector<std::int64_t> d(210);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::int64_t>(i);
  const auto t = Tensor<std::int64_t>::from_vec(d, shape);
  std::mt19937_64 g(17);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<SliceRange> r(3);
    for (std::size_t k = 0; k < 3; ++k) {
      // The end stays within the axis, so no trial throws. The start may pass both the end and the
      // axis, which yields empty results, and the step runs from 1 to 4 because zero would be
      // refused.
      r[k].end = g() % (shape[k] + 1);
      r[k].start = g() % (shape[k] + 2);
      r[k].step = 1 + g() % 4;
    }
    const auto s = t.slice(r);
    std::vector<std::int64_t> want;
    for (std::size_t i = r[0].start; i < r[0].end; i += r[0].step)
      for (std::size_t j = r[1].start; j < r[1].end; j += r[1].step)
        for (std::size_t k = r[2].start; k < r[2].end; k += r[2].step) want.push_back(t.get({i, j, k}));
    // ASSERT stops at the first bad box instead of reporting up to 500.
    ASSERT_EQ(values(s), want);
    ASSERT_EQ(s.numel(), want.size());
  }
}

// ---- select and index_select ----

TEST(Select, RemovesTheAxis) {
  const auto c = grid().select(1, 2);
  EXPECT_EQ(c.shape(), Shape{2});
  EXPECT_EQ(values(c), (std::vector<double>{2, 5}));
  const auto r = grid().select(0, 1);
  EXPECT_EQ(values(r), (std::vector<double>{3, 4, 5}));
  // Selecting from a vector leaves no axes: shape and strides are empty, yet one element remains.
  const auto e = Tensor<double>::from_vec({7, 8}, {2}).select(0, 1);
  EXPECT_EQ(e.shape(), Shape{});
  EXPECT_EQ(e.strides(), Shape{});
  EXPECT_EQ(values(e), std::vector<double>{8});
  EXPECT_EQ(Tensor<float>::zeros({0, 3}).select(1, 2).shape(), Shape{0});
  // Empty tensors with huge sizes on their other axes return at once.
  const std::size_t huge = std::size_t{1} << 40;
  // Here huge·huge is 2^80, beyond 64 bits, while the zero extent makes the true element count 0.
  // Walking the outer axes would take practically forever.
  EXPECT_EQ(Tensor<double>::zeros({huge, huge, 0}).select(1, 5).shape(), (Shape{huge, 0}));
  const std::size_t rows[2] = {1, 2};
  EXPECT_EQ(Tensor<double>::zeros({huge, huge, 0}).index_select(1, rows).shape(), (Shape{huge, 2, 0}));
  const SliceRange box[3] = {{0, huge, 1}, {0, huge, 3}, {0, 0, 1}};
  // The middle extent is huge/3 rounded up; an axis of 7 with step 3 likewise gives (7 - 1)/3 + 1
  // = 3 positions: 0, 3, 6.
  EXPECT_EQ(Tensor<double>::zeros({huge, huge, 0}).slice(box).shape(), (Shape{huge, (huge - 1) / 3 + 1, 0}));
}

TEST(Select, Errors) {
  EXPECT_EQ(error_text([] { grid().select(1, 3); }), "index [3] out of bounds for shape [2, 3]");
  EXPECT_EQ(error_text([] { grid().select(2, 0); }), "axis 2 out of bounds for tensor with 2 dimensions");
  EXPECT_EQ(error_text([] { Tensor<double>::scalar(1).select(0, 0); }),
            "axis 0 out of bounds for tensor with 0 dimensions");
}

TEST(IndexSelect, GathersInListOrder) {
  // Indices may repeat and need not be sorted; the result follows the list.
  const std::size_t rows[3] = {1, 1, 0};
  const auto r = grid().index_select(0, rows);
  EXPECT_EQ(r.shape(), (Shape{3, 3}));
  EXPECT_EQ(values(r), (std::vector<double>{3, 4, 5, 3, 4, 5, 0, 1, 2}));
  const std::size_t cols[4] = {2, 0, 2, 1};
  EXPECT_EQ(values(grid().index_select(1, cols)), (std::vector<double>{2, 0, 2, 1, 5, 3, 5, 4}));
  // An empty list is valid and leaves an axis of extent 0.
  const auto none = grid().index_select(0, {});
  EXPECT_EQ(none.shape(), (Shape{0, 3}));
  EXPECT_TRUE(none.is_empty());
}

TEST(IndexSelect, Errors) {
  const std::size_t bad[3] = {0, 7, 9};
  // Both 7 and 9 are out of range; the first in list order is reported.
  EXPECT_EQ(error_text([&] { grid().index_select(0, bad); }), "index [7] out of bounds for shape [2, 3]");
  // The list is bad here as well, so this shows the axis is checked before the indices.
  EXPECT_EQ(error_text([&] { grid().index_select(3, bad); }), "axis 3 out of bounds for tensor with 2 dimensions");
}

// ---- masked_select ----

TEST(MaskedSelect, KeepsMarkedElementsInStorageOrder) {
  const auto t = Tensor<std::int64_t>::from_vec({1, 2, 3, 4}, {2, 2});
  // The mask is flat, with one flag per element whatever the rank, and the result is always 1-D:
  // flags 0 and 3 keep 1 and 4.
  const auto r = t.masked_select({true, false, false, true});
  EXPECT_EQ(r.shape(), Shape{2});
  EXPECT_EQ(values(r), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(t.masked_select({false, false, false, false}).shape(), Shape{0});
  EXPECT_EQ(values(Tensor<double>::scalar(2.5).masked_select({true})), std::vector<double>{2.5});
  EXPECT_EQ(error_text([&] { t.masked_select({true, false, true}); }),
            "invalid argument: mask length must equal tensor element count");
}

}  // namespace
