/*
 * Checks the tensor operations that rearrange, join or reshape data, comparing results with
 * expectations worked out from the row-major order of the elements. Inputs mostly come from a
 * builder that numbers the elements 0, 1, 2 and so on, so a misplaced element shows up as a wrong
 * value. Failures are compared by their full message text, which also pins down which check runs
 * first when an input breaks several rules. The last test uses zero-element tensors with enormous
 * sizes on other axes, where a loop over those sizes would not finish in practical time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "voveve_zida/tensor/reshape.hpp"
#include "tensor_builders.hpp"
#include "../case_names.hpp"

namespace {

using namespace tensor_test;

using voveve_zida::CoreError;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;
using voveve_zida::tensor::compute_strides;

// Elements 0, 1, 2, ... under the given shape.
template <class T = double>
Tensor<T> iota(Shape shape) {
  // Starting from one gives the empty shape a single element, as a scalar needs, while one zero
  // size makes the count zero.
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  std::vector<T> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<T>(i);
  return Tensor<T>::from_vec(std::move(d), std::move(shape));
}

// Runs the callable and hands back the message of the CoreError it throws. Other exception types
// are not caught here and fail the calling test.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e.what();
  }
  return "";
}

// ---- reshape, reshaped, flattened, squeeze, unsqueeze ----

struct ReshapeCase {
  Shape from;
  Shape to;
  // Selects the branch of the test: true when both shapes hold the same number of elements, false
  // when the call must be refused.
  bool ok;
};
class Reshape : public ::testing::TestWithParam<ReshapeCase> {};

// Covers both forms of the operation: `reshaped` borrows its source, while `reshape` is called on
// an rvalue and may take over the buffer.
TEST_P(Reshape, KeepsElementOrderOrRefusesADifferentCount) {
  const auto& c = GetParam();
  const auto src = iota(c.from);
  if (c.ok) {
    const auto a = src.reshaped(c.to);
    EXPECT_EQ(a.shape(), c.to);
    EXPECT_EQ(a.strides(), compute_strides(c.to));
    EXPECT_EQ(values(a), values(src));
    // A second tensor is built because the move consumes it. Its buffer address is read before the
    // move, since the tensor should not be relied on afterwards.
    auto moved = iota(c.from);
    const double* buffer = moved.raw();
    const auto b = std::move(moved).reshape(c.to);
    EXPECT_EQ(b, a);
    // The address is compared only when there are elements; a tensor without elements need not
    // have a meaningful buffer pointer.
    if (b.numel() > 0) {
      EXPECT_EQ(b.raw(), buffer);  // the buffer is reused, not copied
    }
    return;
  }
  // The message names the requested shape, not the source shape, and both forms must produce the
  // same text.
  const std::string want = "invalid shape " + voveve_zida::error::list_form(c.to) +
                           ": new shape has different number of elements";
  EXPECT_EQ(error_text([&] { src.reshaped(c.to); }), want);
  EXPECT_EQ(values(src), values(iota(c.from)));  // the borrowed source is unchanged
  EXPECT_EQ(error_text([&] { iota(c.from).reshape(c.to); }), want);
}

// Needs a 64-bit `std::size_t`: a shift by 33 is not a valid constant expression in a 32-bit type.
constexpr std::size_t k2_33 = std::size_t{1} << 33;
INSTANTIATE_TEST_SUITE_P(Cases, Reshape,
                         ::testing::Values(ReshapeCase{{2, 3}, {3, 2}, true}, ReshapeCase{{2, 3}, {6}, true},
                                           ReshapeCase{{1}, {}, true}, ReshapeCase{{}, {1, 1}, true},
                                           ReshapeCase{{0}, {0, 5}, true}, ReshapeCase{{0}, {5, 0}, true},
                                           ReshapeCase{{0}, {}, false}, ReshapeCase{{2, 3}, {4, 2}, false},
                                           // 2^33 * 2^33 wraps to 0: it must not pass for an empty tensor.
                                           ReshapeCase{{0}, {k2_33, k2_33}, false}),
    case_names::by([](const ReshapeCase& c) { return case_names::dims(c.from) + "_to_" + case_names::dims(c.to); }));

// A scalar gains an axis of size 1, and a zero size on one axis gives a single axis of size 0,
// because the new size is the element count.
TEST(Flatten, AlwaysOneAxis) {
  EXPECT_EQ(Tensor<double>::scalar(3).flattened().shape(), Shape{1});
  EXPECT_EQ(Tensor<double>::zeros({0, 3}).flattened().shape(), Shape{0});
  const auto f = iota({2, 3}).flattened();
  EXPECT_EQ(f.shape(), Shape{6});
  EXPECT_EQ(values(f), values(iota({6})));
}

TEST(Squeeze, DropsSizeOneAxes) {
  struct Case {
    Shape from, to;
  };
  // Only axes of size exactly 1 go: {1, 1} collapses to a scalar shape, whereas the 0 in {0, 1}
  // stays and keeps the tensor empty.
  for (const Case& c : {Case{{1, 3, 1}, {3}}, Case{{1, 1}, {}}, Case{{0, 1}, {0}}, Case{{2, 3}, {2, 3}},
                        Case{{}, {}}}) {
    const auto s = iota(c.from).squeeze();
    EXPECT_EQ(s.shape(), c.to);
    EXPECT_EQ(s.strides(), compute_strides(c.to));
    EXPECT_EQ(values(s), values(iota(c.from)));
  }
}

// The axis may equal the rank, which appends the new axis at the end. For rank 2 that allows 0, 1
// and 2, and 3 is the first value refused.
TEST(Unsqueeze, InsertsBeforeTheAxis) {
  EXPECT_EQ(iota({2, 3}).unsqueeze(0).shape(), (Shape{1, 2, 3}));
  EXPECT_EQ(iota({2, 3}).unsqueeze(1).shape(), (Shape{2, 1, 3}));
  EXPECT_EQ(iota({2, 3}).unsqueeze(2).shape(), (Shape{2, 3, 1}));
  EXPECT_EQ(Tensor<double>::scalar(1).unsqueeze(0).shape(), Shape{1});
  EXPECT_EQ(error_text([] { iota({2, 3}).unsqueeze(3); }), "axis 3 out of bounds for tensor with 2 dimensions");
}

// ---- transpose and permute ----

TEST(Transpose, SwapsTheTwoAxes) {
  // 67 and 131 are odd, so a copy working in even-sized blocks is left with partial blocks on both
  // axes. The other shapes cover a small case and single rows or columns.
  for (const Shape& s : {Shape{2, 3}, Shape{1, 7}, Shape{67, 131}, Shape{40, 1}}) {
    const auto t = iota<std::int32_t>(s);
    const auto r = t.transpose();
    // Must stop the test on failure, because the loops below index the result by these sizes.
    ASSERT_EQ(r.shape(), (Shape{s[1], s[0]}));
    for (std::size_t i = 0; i < s[0]; ++i)
      for (std::size_t j = 0; j < s[1]; ++j) ASSERT_EQ(r.get({j, i}), t.get({i, j}));
  }
  EXPECT_EQ(Tensor<double>::zeros({0, 3}).transpose().shape(), (Shape{3, 0}));
  const std::string want = "invalid argument: transpose() requires a 2-D tensor; use permute() for higher ranks";
  EXPECT_EQ(error_text([] { iota({3}).transpose(); }), want);
  EXPECT_EQ(error_text([] { iota({2, 2, 2}).transpose(); }), want);
}

TEST(Permute, ReordersAxes) {
  const auto t = iota({2, 3, 4});
  // Entry i names the source axis that becomes result axis i. Sizes {2, 3, 4} thus become {4, 2,
  // 3}, and source element (i, j, k) is found at (k, i, j).
  const std::size_t axes[3] = {2, 0, 1};
  const auto p = t.permute(axes);
  ASSERT_EQ(p.shape(), (Shape{4, 2, 3}));
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(p.get({k, i, j}), t.get({i, j, k}));
  // A scalar has no axes, so the empty list is its one valid permutation.
  const auto z = Tensor<double>::scalar(5).permute({});
  EXPECT_EQ(z.shape(), Shape{});
  EXPECT_EQ(values(z), std::vector<double>{5});
}

// Every permutation of a 4-D tensor (sizes chosen to cover the tiled plane,
// unit sizes and the plain row copy) against the definition.
TEST(Permute, AllPermutationsOfFourAxes) {
  for (const Shape& shape : {Shape{3, 5, 37, 41}, Shape{2, 1, 33, 3}, Shape{4, 3, 2, 1}}) {
    const auto t = iota<std::int64_t>(shape);
    // Must start in ascending order: `std::next_permutation` stops after the last ordering, so
    // only a sorted start visits all 24.
    std::vector<std::size_t> axes = {0, 1, 2, 3};
    do {
      const auto p = t.permute(axes);
      Shape ps(4);
      for (std::size_t i = 0; i < 4; ++i) ps[i] = shape[axes[i]];
      ASSERT_EQ(p.shape(), ps);
      // Index of the current element in the result, advanced like an odometer in step with `flat`.
      std::size_t k[4] = {0, 0, 0, 0};
      for (std::size_t flat = 0; flat < p.numel(); ++flat) {
        std::size_t src[4];
        // Maps the result index back to the source. With axes {2, 0, 3, 1} and k = {1, 2, 0, 4},
        // src[2] = 1, src[0] = 2, src[3] = 0 and src[1] = 4, so the source element is (2, 4, 1,
        // 0).
        for (std::size_t i = 0; i < 4; ++i) src[axes[i]] = k[i];
        ASSERT_EQ(p.as_slice()[flat], t.get({src[0], src[1], src[2], src[3]}));
        // Steps the last axis first; an axis that reaches its size returns to 0 and carries into
        // the one before it.
        for (std::size_t i = 4; i-- > 0;) {
          if (++k[i] < ps[i]) break;
          k[i] = 0;
        }
      }
    } while (std::next_permutation(axes.begin(), axes.end()));
  }
}

TEST(Permute, Errors) {
  const auto t = iota({2, 3, 4});
  // `dup` and `far` each hold both a repeated axis and the out-of-range 5. The fault met first
  // from the left decides the message: the second 0 in `dup`, the 5 in `far`.
  const std::size_t dup[3] = {0, 0, 5}, far[3] = {5, 0, 0}, short_[2] = {0, 1};
  EXPECT_EQ(error_text([&] { t.permute(dup); }), "invalid argument: duplicate axis in permutation");
  EXPECT_EQ(error_text([&] { t.permute(far); }), "axis 5 out of bounds for tensor with 3 dimensions");
  EXPECT_EQ(error_text([&] { t.permute(short_); }), "invalid argument: axes length must match tensor rank");
}

// ---- concat and stack ----

TEST(Concat, JoinsAlongAnExistingAxis) {
  const auto a = iota({2, 3});
  // The offset makes this input hold 100 to 111, so its elements can't be mistaken for those of
  // `a`.
  const auto b = iota({4, 3}).add(100);
  const Tensor<double> rows[2] = {a, b};
  const auto r = Tensor<double>::concat(rows, 0);
  EXPECT_EQ(r.shape(), (Shape{6, 3}));
  // Joining on the first axis of row-major data simply places one buffer after the other.
  std::vector<double> want = values(a);
  for (double x : values(b)) want.push_back(x);
  EXPECT_EQ(values(r), want);

  // Holds 50 and 51, one per row, so each lands after the three elements of its own row in `a`.
  const auto c = iota({2, 1}).add(50);
  const Tensor<double> cols[2] = {a, c};
  EXPECT_EQ(values(Tensor<double>::concat(cols, 1)), (std::vector<double>{0, 1, 2, 50, 3, 4, 5, 51}));
  const Tensor<double> one[1] = {a};
  EXPECT_EQ(Tensor<double>::concat(one, 1), a);
  // The joined axis still adds up, 3 + 3 = 6, although neither input has elements.
  const Tensor<double> empties[2] = {Tensor<double>::zeros({0, 3}), Tensor<double>::zeros({0, 3})};
  EXPECT_EQ(Tensor<double>::concat(empties, 1).shape(), (Shape{0, 6}));
}

TEST(Concat, Errors) {
  EXPECT_EQ(error_text([] { Tensor<double>::concat(std::span<const Tensor<double>>{}, 0); }),
            "invalid argument: cannot concatenate zero tensors");
  // The second shape is acceptable for axis 0, where sizes may differ. The third differs on axis
  // 1, and the message quotes the first input as the expected shape.
  const Tensor<double> mismatched[3] = {iota({2, 3}), iota({5, 3}), iota({2, 4})};
  EXPECT_EQ(error_text([&] { Tensor<double>::concat(mismatched, 0); }), "dimension mismatch: expected [2, 3], got [2, 4]");
  // The axis is tested before the shapes.
  EXPECT_EQ(error_text([&] { Tensor<double>::concat(mismatched, 2); }),
            "axis 2 out of bounds for tensor with 2 dimensions");
  const Tensor<double> ranks[2] = {iota({2, 3}), iota({2, 3, 1})};
  EXPECT_EQ(error_text([&] { Tensor<double>::concat(ranks, 1); }), "dimension mismatch: expected [2, 3], got [2, 3, 1]");
  const Tensor<double> scalars[2] = {Tensor<double>::scalar(1), Tensor<double>::scalar(2)};
  EXPECT_EQ(error_text([&] { Tensor<double>::concat(scalars, 0); }), "axis 0 out of bounds for tensor with 0 dimensions");
}

TEST(Stack, JoinsAlongANewAxis) {
  const Tensor<double> v[2] = {Tensor<double>::from_vec({1, 2, 3}, {3}), Tensor<double>::from_vec({4, 5, 6}, {3})};
  const auto r = Tensor<double>::stack(v, 0);
  EXPECT_EQ(r.shape(), (Shape{2, 3}));
  EXPECT_EQ(values(r), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // With the new axis last, elements at the same position become neighbours: 1 and 4, then 2 and
  // 5, then 3 and 6.
  const auto c = Tensor<double>::stack(v, 1);
  EXPECT_EQ(c.shape(), (Shape{3, 2}));
  EXPECT_EQ(values(c), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  const Tensor<double> s[3] = {Tensor<double>::scalar(7), Tensor<double>::scalar(8), Tensor<double>::scalar(9)};
  EXPECT_EQ(values(Tensor<double>::stack(s, 0)), (std::vector<double>{7, 8, 9}));
  // A middle axis of a 3-D result: blocks of the inputs interleave per outer index.
  const Tensor<double> m[2] = {iota({2, 2}), iota({2, 2}).add(10)};
  const auto mid = Tensor<double>::stack(m, 1);
  EXPECT_EQ(mid.shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(values(mid), (std::vector<double>{0, 1, 10, 11, 2, 3, 12, 13}));
}

TEST(Stack, Errors) {
  EXPECT_EQ(error_text([] { Tensor<double>::stack(std::span<const Tensor<double>>{}, 0); }),
            "invalid argument: cannot stack zero tensors");
  const Tensor<double> two[2] = {iota({2, 3}), iota({2, 3})};
  // The axis is checked against the rank of the result, one more than that of the inputs, so 2 is
  // valid here and 3 is not.
  EXPECT_EQ(Tensor<double>::stack(two, 2).shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(error_text([&] { Tensor<double>::stack(two, 3); }), "axis 3 out of bounds for tensor with 3 dimensions");
  // Unlike concatenation, no axis is exempt from the comparison: the shapes must be equal even
  // though both inputs have six elements.
  const Tensor<double> mismatched[2] = {iota({2, 3}), iota({3, 2})};
  EXPECT_EQ(error_text([&] { Tensor<double>::stack(mismatched, 0); }), "dimension mismatch: expected [2, 3], got [3, 2]");
}

}  // namespace

namespace {

// Empty tensors may carry huge sizes on their other axes; every operation must
// answer from the shape alone instead of walking those sizes.
TEST(EmptyWithHugeSizes, AnswerWithoutWalkingTheShape) {
  const std::size_t huge = std::size_t{1} << 40;
  const auto t = Tensor<double>::zeros({huge, huge, 0});
  const std::size_t axes[3] = {2, 0, 1};
  EXPECT_EQ(t.permute(axes).shape(), (Shape{0, huge, huge}));
  EXPECT_EQ(Tensor<double>::zeros({huge, 0}).transpose().shape(), (Shape{0, huge}));
  // Passing pointers lets the same tensor appear twice without building a second one.
  const Tensor<double>* two[2] = {&t, &t};
  EXPECT_EQ(Tensor<double>::concat(std::span<const Tensor<double>* const>(two, 2), 1).shape(),
            (Shape{huge, 2 * huge, 0}));
  EXPECT_EQ(Tensor<double>::stack(std::span<const Tensor<double>* const>(two, 2), 3).shape(),
            (Shape{huge, huge, 0, 2}));
  EXPECT_EQ(t.sort_axis(1).shape(), t.shape());
  EXPECT_EQ(t.flattened().shape(), Shape{0});
  // Removing axis 0 leaves the zero size in place, so the result is still empty.
  EXPECT_EQ(t.sum_axis(0).shape(), (Shape{huge, 0}));
  // A result of 2^80 elements cannot exist: refused, not wrapped.
  EXPECT_THROW(t.sum_axis(2), CoreError);
}

}  // namespace
