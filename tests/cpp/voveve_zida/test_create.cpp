/*
 * Checks the tensor constructors that need no data from the caller: constant fills, the identity,
 * index ranges and evenly spaced values. Fills and linspace run over tables of cases, where each
 * row carries its expected result, and the remaining tests cover special values and refusals.
 * Elements are read back in storage order through values() and mostly compared exactly, so a
 * change in how a value is rounded shows up as a failure. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"
#include "tensor_builders.hpp"
#include "../case_names.hpp"

namespace {

using namespace tensor_test;

using voveve_zida::CoreError;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;

// count is the product of the sizes, and strides are the expected row-major steps, counted in
// elements.
struct FillCase {
  Shape shape;
  std::size_t count;
  Shape strides;
};

class Filled : public ::testing::TestWithParam<FillCase> {};

TEST_P(Filled, ZerosOnesFullHoldCountCopies) {
  const FillCase& c = GetParam();
  const auto z = Tensor<double>::zeros(c.shape);
  const auto o = Tensor<std::int32_t>::ones(c.shape);
  const auto f = Tensor<float>::full(c.shape, 7.0f);
  // Four element types run through one shape, since the layout must not depend on the type.
  const auto u = Tensor<std::uint8_t>::zeros(c.shape);
  EXPECT_EQ(values(z), std::vector<double>(c.count, 0.0));
  EXPECT_EQ(values(o), std::vector<std::int32_t>(c.count, 1));
  EXPECT_EQ(values(f), std::vector<float>(c.count, 7.0f));
  EXPECT_EQ(values(u), std::vector<std::uint8_t>(c.count, 0));
  for (const auto* shape : {&z.shape(), &o.shape(), &f.shape(), &u.shape()}) EXPECT_EQ(*shape, c.shape);
  EXPECT_EQ(z.strides(), c.strides);
  EXPECT_EQ(f.strides(), c.strides);
  // The buffer is allocated for exactly the elements it holds, with no spare room.
  EXPECT_EQ(z.data().capacity(), c.count);
}

// The last stride is 1 and an earlier one is the next size times the next stride: {4, 1, 5} gives
// 1, then 5 * 1 = 5, then 1 * 5 = 5. A zero size follows the same rule, so {3, 0} gives {0, 1}.
// The empty shape is a scalar, whose empty product makes one element.
INSTANTIATE_TEST_SUITE_P(Shapes, Filled,
                         ::testing::Values(FillCase{{}, 1, {}}, FillCase{{0}, 0, {1}}, FillCase{{3, 0}, 0, {0, 1}},
                                           FillCase{{2, 0, 4}, 0, {0, 4, 1}}, FillCase{{2, 3}, 6, {3, 1}},
                                           FillCase{{4, 1, 5}, 20, {5, 5, 1}}),
    case_names::by([](const FillCase& c) { return case_names::dims(c.shape); }));

TEST(Create, ZerosArePositiveAndFullKeepsSpecialValues) {
  // 0.0 and -0.0 compare equal, so the sign bit has to be read to tell them apart.
  for (double x : values(Tensor<double>::zeros({4}))) EXPECT_FALSE(std::signbit(x));
  for (double x : values(Tensor<double>::full({2}, -0.0))) {
    EXPECT_EQ(x, 0.0);
    EXPECT_TRUE(std::signbit(x));
  }
  for (double x : values(Tensor<double>::full({2}, std::nan("")))) EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(values(Tensor<std::int64_t>::full({3}, INT64_MIN)), std::vector<std::int64_t>(3, INT64_MIN));
}

TEST(Create, Eye) {
  const auto e0 = Tensor<double>::eye(0);
  EXPECT_EQ(e0.shape(), (Shape{0, 0}));
  // An empty identity still follows the stride rule: 1 for the last axis, then 0 * 1 = 0.
  EXPECT_EQ(e0.strides(), (Shape{0, 1}));
  EXPECT_TRUE(e0.is_empty());
  EXPECT_EQ(Tensor<double>::eye(1), Tensor<double>::from_vec({1}, {1, 1}));
  EXPECT_EQ(Tensor<std::int32_t>::eye(3), Tensor<std::int32_t>::from_vec({1, 0, 0, 0, 1, 0, 0, 0, 1}, {3, 3}));
  const auto e5 = Tensor<float>::eye(5);
  // Reads through get({i, j}), which checks the diagonal by index and not by storage position.
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(e5.get({i, j}), i == j ? 1.0f : 0.0f);
}

TEST(Create, Arange) {
  const auto a0 = Tensor<double>::arange(0);
  EXPECT_EQ(a0.shape(), Shape{0});
  EXPECT_TRUE(a0.is_empty());
  EXPECT_EQ(values(Tensor<double>::arange(5)), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(values(Tensor<std::int32_t>::arange(4)), (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(Tensor<std::int64_t>::arange(3).strides(), Shape{1});
}

// Each index converted as convert<T> does, beyond 2^23 too, where f32 rounds.
TEST(Create, ArangeHoldsEachIndexConverted) {
  constexpr std::size_t two23 = std::size_t{1} << 23;
  const auto check = [](const auto& t) {
    using T = typename std::decay_t<decltype(t)>::value_type;
    // Mismatches are counted and asserted once, since the largest ranges hold over eight million
    // elements and an assertion for every one would be slow and could flood the log.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < t.numel(); ++i) wrong += t.raw()[i] != voveve_zida::tensor::convert<T>(i);
    EXPECT_EQ(wrong, 0u) << t.numel();
  };
  check(Tensor<float>::arange(two23));
  check(Tensor<float>::arange(two23 + 3));  // 2^23 + 1 rounds to even
  check(Tensor<double>::arange(4099));
  check(Tensor<std::uint8_t>::arange(300));  // wraps past 255
}

struct LinspaceCase {
  double start;
  double end;
  std::size_t n;
  std::vector<double> want;
};

class Linspace : public ::testing::TestWithParam<LinspaceCase> {};

// The values are compared exactly, so the order of operations matters: index times step, then plus
// start.
TEST_P(Linspace, ValuesAreIndexTimesStepPlusStart) {
  const LinspaceCase& c = GetParam();
  const auto t = Tensor<double>::linspace(c.start, c.end, c.n);
  EXPECT_EQ(t.shape(), Shape{c.n});
  EXPECT_EQ(values(t), c.want);
}

// The last value is computed like the others and not set to end: from 0.2 to 0.9 in two points it
// comes out as 0.8999999999999999. Equal ends give a step of 0, and a start above the end gives a
// negative step.
INSTANTIATE_TEST_SUITE_P(Cases, Linspace,
                         ::testing::Values(LinspaceCase{0, 1, 5, {0, 0.25, 0.5, 0.75, 1}},
                                           LinspaceCase{1, 0, 3, {1, 0.5, 0}}, LinspaceCase{2, 2, 3, {2, 2, 2}},
                                           LinspaceCase{0.2, 0.9, 2, {0.2, 0.8999999999999999}}),
    case_names::by([](const LinspaceCase& c) { return std::to_string(c.n) + "_points"; }));

TEST(Create, LinspaceRunsInSinglePrecisionForF32) {
  // Single-precision steps end at 1.1000001f; computing in double and
  // rounding once would give 1.1f.
  const auto t = Tensor<float>::linspace(0.3f, 1.1f, 4);
  EXPECT_EQ(t.get({3}), 1.1000001f);
  EXPECT_EQ(t.get({0}), 0.3f);
  // The step is infinite here. The first value is 0 * inf, which is NaN, so even the start is not
  // copied through; the second is 1 * inf.
  const auto inf = Tensor<double>::linspace(0, std::numeric_limits<double>::infinity(), 3);
  EXPECT_TRUE(std::isnan(inf.get({0})));  // 0 * inf
  EXPECT_TRUE(std::isinf(inf.get({1})));
}

TEST(Create, LinspaceNeedsTwoPoints) {
  // The step divides by the n - 1 gaps, as 5 points from 0 to 1 give 0.25. One point would leave
  // no gap to divide by.
  for (std::size_t n : {0, 1}) {
    try {
      Tensor<float>::linspace(0, 1, n);
      // Reached when nothing was thrown; FAIL records the failure and returns from the whole test.
      FAIL();
    } catch (const CoreError& e) {
      EXPECT_STREQ(e.what(), "invalid argument: linspace requires n >= 2");
    }
  }
}

TEST(Create, SizesBeyond64BitsAreRefused) {
  constexpr std::size_t two32 = std::size_t{1} << 32;
  try {
    // 2^32 * 2^32 is 2^64, which wraps to 0 in a 64-bit size, so an unchecked product would pass
    // for an empty tensor. The error keeps the requested shape.
    Tensor<double>::zeros({two32, two32});
    FAIL();
  } catch (const CoreError& e) {
    // The kind is asserted first because the next line dereferences the pointer from as().
    ASSERT_EQ(e.kind(), CoreError::Kind::InvalidShape);
    EXPECT_EQ(e.as<CoreError::InvalidShape>()->shape, (Shape{two32, two32}));
  }
  // This product wraps to 2^32, a plausible count and not 0, so checking for a zero result would
  // not catch it.
  EXPECT_THROW(Tensor<std::int32_t>::ones({two32, two32 + 1}), CoreError);
  EXPECT_THROW(Tensor<float>::full({2, two32, two32}, 1.0f), CoreError);
  try {
    Tensor<double>::eye(two32);
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.as<CoreError::InvalidShape>()->shape, (Shape{two32, two32}));
  }
  // A zero size makes the count 0 whatever the other sizes.
  EXPECT_TRUE(Tensor<double>::zeros({two32, two32, 0}).is_empty());
}

}  // namespace
