/*
 * Exercises the dense tensor from buffer to arithmetic and compares the results with values worked
 * out by hand. Parameterized tables drive shape acceptance, flat offsets and mismatched pairs,
 * while plain tests cover ownership of the buffer, casts, wrapping arithmetic and element-wise
 * mapping. Refusals are caught and inspected: a caller's bad shape or index must arrive as a
 * CoreError carrying the offending values, whereas a broken internal promise or a bad integer
 * divisor must arrive as an InternalFault. The tests share constants and case types but no mutable
 * state, so they may run in whatever order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/fault.hpp"
#include "voveve_zida/tensor/tensor.hpp"
#include "../case_names.hpp"

namespace {

using voveve_zida::CoreError;
using base::InternalFault;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;
namespace vt = voveve_zida::tensor;

// Two such sizes multiply to 2^64, one more than the largest 64-bit std::size_t, so the pair is
// the simplest shape whose count overflows.
constexpr std::size_t kTwo32 = std::size_t{1} << 32;

// ---- construction ----

struct FromVecCase {
  // One row of the construction table: a buffer of len elements offered for shape.
  std::size_t len;
  Shape shape;
  bool ok;
  // Read only when ok is true; refused rows leave it empty.
  Shape strides;
};

class FromVec : public ::testing::TestWithParam<FromVecCase> {};

// Runs each row through both from_vec and from_slice, so the two constructors have to agree on
// what they accept and on the error they raise.
TEST_P(FromVec, AcceptsExactlyTheShapeProduct) {
  const FromVecCase& c = GetParam();
  std::vector<double> data(c.len);
  // Each value equals its position, so a reordered or shifted copy shows up in the comparison
  // below.
  for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<double>(i);
  if (c.ok) {
    // Passed without std::move because data is still needed for the comparison and for from_slice.
    const auto t = Tensor<double>::from_vec(data, c.shape);
    EXPECT_EQ(t.shape(), c.shape);
    EXPECT_EQ(t.strides(), c.strides);
    // The hand-written strides pin the values; this second check ties the constructor to the free
    // function, so the two cannot drift apart.
    EXPECT_EQ(t.strides(), vt::compute_strides(c.shape));
    EXPECT_EQ(t.numel(), c.len);
    EXPECT_EQ(std::vector<double>(t.as_slice().begin(), t.as_slice().end()), data);
    const auto s = Tensor<double>::from_slice(data, c.shape);
    EXPECT_EQ(s, t);
  } else {
    for (int by_slice = 0; by_slice < 2; ++by_slice) {
      try {
        if (by_slice) Tensor<double>::from_slice(data, c.shape);
        else Tensor<double>::from_vec(data, c.shape);
        // ADD_FAILURE records the failure and lets the loop go on, so the second constructor is
        // still tried; FAIL would leave the test here.
        ADD_FAILURE() << "accepted a shape that does not match the data";
      } catch (const CoreError& e) {
        // Has to be an ASSERT: the next lines dereference the payload for this kind, which only
        // makes sense once the kind is known.
        ASSERT_EQ(e.kind(), CoreError::Kind::InvalidShape);
        EXPECT_EQ(e.as<CoreError::InvalidShape>()->shape, c.shape);
        EXPECT_EQ(e.as<CoreError::InvalidShape>()->reason, "shape product does not match data length");
      }
    }
  }
}

// The empty shape has product 1, so it takes one element and refuses none. A zero size brings the
// product to 0 and is accepted with an empty buffer: {2, 0, 3} has strides 1, then 3, then 0 * 3 =
// 0, read from the last axis. Names are built from len and shape, so two rows with the same pair
// would clash; Google Test requires unique names.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FromVec,
    ::testing::Values(FromVecCase{1, {}, true, {}}, FromVecCase{0, {}, false, {}},
                      FromVecCase{0, {0}, true, {1}}, FromVecCase{0, {2, 0, 3}, true, {0, 3, 1}},
                      FromVecCase{0, {2, 3}, false, {}}, FromVecCase{6, {3, 2}, true, {2, 1}},
                      FromVecCase{6, {6}, true, {1}}, FromVecCase{6, {4}, false, {}},
                      FromVecCase{24, {2, 3, 4}, true, {12, 4, 1}}, FromVecCase{5, {5}, true, {1}},
                      // The product of these sizes wraps to 0 and 2^32 in 64 bits; a
                      // wrapping count would accept them and promise elements that
                      // do not exist.
                      FromVecCase{0, {kTwo32, kTwo32}, false, {}},
                      FromVecCase{0, {kTwo32, kTwo32, 3}, false, {}}),
    case_names::by([](const FromVecCase& c) { return std::to_string(c.len) + "_into_" + case_names::dims(c.shape); }));

TEST(Tensor, FromVecMovesTheBufferAndItsCapacity) {
  std::vector<float> data;
  data.reserve(100);
  // Three elements fit in the reserved 100, so nothing reallocates afterwards. The pointer has to
  // be taken after this step and before the move for the identity check to mean anything.
  data.assign({1, 2, 3});
  const float* buffer = data.data();
  const auto t = Tensor<float>::from_vec(std::move(data), {3});
  EXPECT_EQ(t.raw(), buffer);
  // Spare capacity surviving shows that the vector itself was handed over, not rebuilt at its
  // exact size.
  EXPECT_EQ(t.data().capacity(), 100u);
}

TEST(Tensor, ShapeOverflowMessage) {
  try {
    Tensor<double>::from_vec({}, {kTwo32, kTwo32});
    FAIL();
  } catch (const CoreError& e) {
    // Pins the whole text, so changing the wording or the way shapes are printed breaks this test.
    EXPECT_STREQ(e.what(), "invalid shape [4294967296, 4294967296]: shape product does not match data length");
  }
  EXPECT_THROW(vt::element_count({kTwo32, kTwo32}), CoreError);
  // The first two sizes overflow on their own, yet the true product is 0. Multiplying left to
  // right and stopping at the first overflow would wrongly refuse this shape.
  EXPECT_EQ(vt::element_count({kTwo32, kTwo32, 0}), 0u);
  EXPECT_EQ(vt::element_count({}), 1u);
}

TEST(Tensor, ComputeStridesWrapsLikeTheElementCount) {
  EXPECT_EQ(vt::compute_strides(Shape{}), Shape{});
  // The last axis has stride 1 whatever its size, even 0.
  EXPECT_EQ(vt::compute_strides(Shape{0}), Shape{1});
  EXPECT_EQ(vt::compute_strides(Shape{2, 0, 3}), (Shape{0, 3, 1}));
}

// Zero dimensions still means one element, the empty product, and it is reached with the empty
// index. A default tensor is therefore a scalar zero, not an empty tensor.
TEST(Tensor, ScalarAndDefaultAreZeroD) {
  const auto s = Tensor<std::int32_t>::scalar(-4);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.numel(), 1u);
  EXPECT_FALSE(s.is_empty());
  EXPECT_TRUE(s.strides().empty());
  EXPECT_EQ(s.get({}), -4);
  const Tensor<double> d;
  EXPECT_EQ(d.shape(), Shape{});
  EXPECT_EQ(d.get({}), 0.0);
}

TEST(Tensor, AccessorsOfAnEmptyTensor) {
  const auto t = Tensor<double>::from_vec({}, {3, 0});
  EXPECT_EQ(t.numel(), 0u);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.ndim(), 2u);
  // The last stride is 1 and the one before it is 1 * 0 = 0; the strides exist although no index
  // is valid.
  EXPECT_EQ(t.strides(), (Shape{0, 1}));
}

// ---- element access ----

struct IndexCase {
  Shape shape;
  Shape index;
  std::ptrdiff_t offset;  // -1: refused
};

class FlatIndex : public ::testing::TestWithParam<IndexCase> {};

// A refusal must report both the index and the shape as the caller gave them.
TEST_P(FlatIndex, OffsetOrIndexOutOfBounds) {
  const IndexCase& c = GetParam();
  const auto t = Tensor<std::int64_t>::zeros(c.shape);
  if (c.offset >= 0) {
    // The offset is signed only to make room for the -1 marker, so it is cast once it is known not
    // to be negative.
    EXPECT_EQ(t.flat_index(c.index), static_cast<std::size_t>(c.offset));
  } else {
    try {
      t.flat_index(c.index);
      FAIL() << "index accepted";
    } catch (const CoreError& e) {
      ASSERT_EQ(e.kind(), CoreError::Kind::IndexOutOfBounds);
      EXPECT_EQ(e.as<CoreError::IndexOutOfBounds>()->index, c.index);
      EXPECT_EQ(e.as<CoreError::IndexOutOfBounds>()->shape, c.shape);
    }
  }
}

// An accepted offset is the sum of index times stride: {1, 2, 3} in {2, 3, 4} gives 1*12 + 2*4 + 3
// = 23. Index {0, 3} in {2, 3} would give 3, which lies inside the six elements, so each axis has
// to be checked against its own size and not just the final offset. The rows also cover too few
// and too many indices, axes of size 0 and the largest std::size_t.
INSTANTIATE_TEST_SUITE_P(
    Indices, FlatIndex,
    ::testing::Values(IndexCase{{}, {}, 0}, IndexCase{{}, {0}, -1}, IndexCase{{2, 3}, {1, 2}, 5},
                      IndexCase{{2, 3}, {0, 0}, 0}, IndexCase{{2, 3}, {0, 3}, -1}, IndexCase{{2, 3}, {2, 0}, -1},
                      IndexCase{{2, 3}, {1}, -1}, IndexCase{{2, 3}, {1, 2, 0}, -1}, IndexCase{{2, 0}, {0, 0}, -1},
                      IndexCase{{2, 0}, {1, 0}, -1}, IndexCase{{2, 3, 4}, {1, 2, 3}, 23},
                      IndexCase{{4}, {std::numeric_limits<std::size_t>::max()}, -1}),
    case_names::by([](const IndexCase& c) { return case_names::dims(c.index) + "_of_" + case_names::dims(c.shape); }));

TEST(Tensor, SetThenGetAndRefusedSetChangesNothing) {
  auto t = Tensor<double>::from_vec({0, 1, 2, 3, 4, 5}, {2, 3});
  t.set({1, 0}, 9.5);
  EXPECT_EQ(t.get({1, 0}), 9.5);
  // A deep copy taken after the valid write, so the comparison below catches a refused set that
  // wrote before it checked.
  const auto before = t;
  // Without a check per axis this would land on offset 3, which is element {1, 0}.
  EXPECT_THROW(t.set({0, 3}, -1.0), CoreError);
  EXPECT_THROW(t.set({1}, -1.0), CoreError);
  EXPECT_EQ(t, before);
  try {
    t.get({1, 5});
  } catch (const CoreError& e) {
    EXPECT_STREQ(e.what(), "index [1, 5] out of bounds for shape [2, 3]");
  }
}

TEST(Tensor, CloneIsIndependent) {
  const auto source = Tensor<std::int32_t>::from_vec({1, 2, 3, 4}, {2, 2});
  auto clone = source;
  // Writing through the copy must not reach the source, which would happen if the two shared one
  // buffer.
  clone.set({0, 1}, 42);
  EXPECT_EQ(source.get({0, 1}), 2);
  EXPECT_EQ(clone.get({0, 1}), 42);
  EXPECT_EQ(clone.shape(), source.shape());
  // The copy is expected to hold exactly its elements, with no spare room.
  EXPECT_EQ(clone.data().capacity(), clone.data().size());
}

TEST(Tensor, GivingAwayTheBufferLeavesNothingToIndex) {
  auto t = Tensor<double>::from_vec({1, 2, 3, 4, 5, 6}, {2, 3});
  // Taken before the buffer leaves the tensor; matching it afterwards shows that the elements were
  // moved out and not copied.
  const double* buffer = t.raw();
  std::vector<double> data = std::move(t).into_data();
  EXPECT_EQ(data.data(), buffer);
  EXPECT_TRUE(t.is_empty());
  // The two indices cover both states the shape could be left in. If it were emptied, {} would
  // look like a valid scalar index; if it were kept, {1, 2} would look in range. Either would read
  // from a buffer that is gone.
  EXPECT_THROW(t.get({}), CoreError);
  EXPECT_THROW(t.get({1, 2}), CoreError);
  auto s = Tensor<double>::scalar(1);
  const Tensor<double> taken = std::move(s);
  EXPECT_EQ(taken.get({}), 1.0);
  // A scalar's shape is {} before and after the move, so comparing index with shape cannot refuse
  // this; the element count has to be consulted too.
  EXPECT_THROW(s.get({}), CoreError);  // NOLINT(bugprone-use-after-move): the husk must stay safe
}

// Same length rule as from_vec, but a mismatch here counts as a bug in the calling code, hence an
// InternalFault instead of a CoreError.
TEST(Tensor, MismatchByConstructionIsAnInternalFault) {
  EXPECT_EQ(Tensor<std::int32_t>::from_vec_or_fault({1, 2}, {2}).numel(), 2u);
  try {
    Tensor<std::int32_t>::from_vec_or_fault({1, 2}, {3});
    FAIL();
  } catch (const InternalFault& f) {
    // Only the end of the message is fixed; the text before it may change.
    EXPECT_TRUE(std::string(f.what()).ends_with("by construction"));
  }
}

// ---- cast and element conversion ----

TEST(Tensor, CastF64ToF32RoundsToNearest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e39 is beyond the largest float, about 3.4e38, so both signs have to become infinities
  // instead of clamping to the largest value.
  const auto t = Tensor<double>::from_vec({0.1, 1e39, -1e39, nan, -0.0}, {5});
  const auto f = t.cast<float>();
  ASSERT_EQ(f.shape(), Shape{5});
  EXPECT_EQ(f.get({0}), 0.1f);
  EXPECT_EQ(f.get({1}), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f.get({2}), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(f.get({3})));
  EXPECT_EQ(f.get({4}), 0.0f);
  // -0.0 == 0.0 holds, so the sign of zero needs a check of its own.
  EXPECT_TRUE(std::signbit(f.get({4})));
  // Just below half an ulp above the largest float rounds down, not to infinity.
  const double below_overflow = 3.4028235677973362e38;  // FLT_MAX + 2^103 - 2^(103-52)
  EXPECT_EQ(vt::to_f32(below_overflow), std::numeric_limits<float>::max());
  // This is the exact midpoint between the largest float and 2^128. Ties go to the even neighbour,
  // which is 2^128, and that overflows to infinity.
  EXPECT_EQ(vt::to_f32(3.4028235677973366e38), std::numeric_limits<float>::infinity());
}

TEST(Tensor, CastF32RoundTripIsExact) {
  // Every float, subnormals included, has an exact double, so widening and narrowing must return
  // each value. The literal 16777217.0f is itself already rounded to 16777216.
  const float values[] = {0.1f, -3.5e-45f, 1.7e38f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), 16777217.0f};
  const auto t = Tensor<float>::from_slice(values, {7});
  const auto back = t.cast<double>().cast<float>();
  for (std::size_t i = 0; i < 7; ++i) {
    // NaN compares unequal even to itself, so it cannot go through EXPECT_EQ.
    if (std::isnan(values[i])) EXPECT_TRUE(std::isnan(back.get({i})));
    else {
      EXPECT_EQ(back.get({i}), values[i]);
      EXPECT_EQ(std::signbit(back.get({i})), std::signbit(values[i]));
    }
  }
}

// Fractions are cut toward zero, values beyond the range stop at the nearest limit and NaN becomes
// 0. So -2.9 gives -2 as int32_t but 0 as uint8_t, and 3e9 stops at INT32_MAX or at 255.
TEST(Tensor, CastToIntegersSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto t = Tensor<double>::from_vec({-inf, -1e300, -2.9, -0.5, 0.9, 3e9, 1e300, inf,
                                           std::numeric_limits<double>::quiet_NaN()},
                                          {9});
  const auto i = t.cast<std::int32_t>();
  const std::vector<std::int32_t> want = {INT32_MIN, INT32_MIN, -2, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, 0};
  EXPECT_EQ(std::vector<std::int32_t>(i.as_slice().begin(), i.as_slice().end()), want);
  const auto u = t.cast<std::uint8_t>();
  const std::vector<std::uint8_t> want_u8 = {0, 0, 0, 0, 0, 255, 255, 255, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(u.as_slice().begin(), u.as_slice().end()), want_u8);
}

// An input and its expected result, typed separately so that the expected integer is written
// exactly and never passes through a floating type.
template <class To, class From>
struct Conv {
  From from;
  To to;
};

TEST(Convert, FloatToIntegerTruncatesAndSaturates) {
  // 2^63 is exact as a double but INT64_MAX, one less, is not and rounds up to it. A range test
  // against the rounded limit with > would let 2^63 through to a cast that is undefined in C++.
  // The largest double below it is 2^63 - 1024, which has to convert exactly.
  constexpr double two63 = 9223372036854775808.0;
  const Conv<std::int64_t, double> i64_cases[] = {
      {two63, INT64_MAX},        {-two63, INT64_MIN},  {-two63 * 2, INT64_MIN}, {9.2233720368547748e18, 9223372036854774784},
      {-1.9, -1},                {1.9, 1},             {std::nan(""), 0},       {-0.0, 0},
  };
  for (const auto& c : i64_cases) EXPECT_EQ(vt::convert<std::int64_t>(c.from), c.to) << c.from;
  // Here the limits are exact doubles, so the fraction matters: 2147483647.9 truncates to
  // INT32_MAX and -2147483648.9 to INT32_MIN without leaving the range.
  const Conv<std::int32_t, double> i32_cases[] = {
      {2147483647.9, INT32_MAX}, {2147483648.0, INT32_MAX}, {-2147483648.9, INT32_MIN}, {-2147483649.0, INT32_MIN},
      {-2147483647.9, -2147483647},
  };
  for (const auto& c : i32_cases) EXPECT_EQ(vt::convert<std::int32_t>(c.from), c.to) << c.from;
  // As a float, INT32_MAX has the same problem as the 64-bit limit: the nearest value is 2^31,
  // already out of range.
  const Conv<std::int32_t, float> f32_cases[] = {{2147483648.0f, INT32_MAX}, {-2147483648.0f, INT32_MIN},
                                                 {std::numeric_limits<float>::infinity(), INT32_MAX}};
  for (const auto& c : f32_cases) EXPECT_EQ(vt::convert<std::int32_t>(c.from), c.to) << c.from;
  // 2^64 saturates, while 2^64 - 2048, the largest double below it, must be kept. Negative inputs,
  // however small, end at 0.
  const Conv<std::uint64_t, double> u64_cases[] = {
      {18446744073709551616.0, UINT64_MAX}, {18446744073709549568.0, 18446744073709549568ULL}, {-1e-300, 0}, {-7.0, 0}};
  for (const auto& c : u64_cases) EXPECT_EQ(vt::convert<std::uint64_t>(c.from), c.to) << c.from;
  EXPECT_EQ(vt::saturate<std::uint8_t>(255.99), 255);
  EXPECT_EQ(vt::saturate<std::uint8_t>(256.0), 255);
  EXPECT_EQ(vt::saturate<std::uint32_t>(-3.0), 0u);
}

TEST(Convert, IntegersWrapAndWidenToNearestFloat) {
  // Narrowing keeps the low bits: 2^32 + 5 leaves 5, and 2^31 read as int32_t is INT32_MIN. Unlike
  // conversions from floating point, integer ones do not saturate.
  EXPECT_EQ(vt::convert<std::int32_t>(std::size_t{kTwo32 + 5}), 5);
  EXPECT_EQ(vt::convert<std::int32_t>(std::int64_t{2147483648}), INT32_MIN);
  EXPECT_EQ(vt::convert<std::uint8_t>(std::int32_t{-1}), 255);
  EXPECT_EQ(vt::convert<std::int64_t>(std::int32_t{-7}), -7);
  EXPECT_EQ(vt::convert<std::uint32_t>(std::uint8_t{200}), 200u);
  EXPECT_EQ(vt::convert<float>(std::size_t{16777217}), 16777216.0f);  // ties to even
  // 2^53 + 1 lies midway between two doubles, and the even one is 2^53.
  EXPECT_EQ(vt::convert<double>(std::size_t{9007199254740993ULL}), 9007199254740992.0);
  EXPECT_EQ(vt::convert<double>(INT64_MIN), -9223372036854775808.0);
}

TEST(Convert, WrappingArithmetic) {
  EXPECT_EQ(vt::wrapping_add<std::int32_t>(INT32_MAX, 1), INT32_MIN);
  // The true result, 2^63, is one past INT64_MAX and wraps back to INT64_MIN.
  EXPECT_EQ(vt::wrapping_sub<std::int64_t>(0, INT64_MIN), INT64_MIN);
  EXPECT_EQ(vt::wrapping_mul<std::int32_t>(INT32_MIN, -1), INT32_MIN);
  // (2^63 - 1)^2 = 2^126 - 2^64 + 1, which leaves 1 modulo 2^64.
  EXPECT_EQ(vt::wrapping_mul<std::int64_t>(INT64_MAX, INT64_MAX), 1);
  // 200 * 200 = 40000 = 156 * 256 + 64, so 64 remains.
  EXPECT_EQ(vt::wrapping_mul<std::uint8_t>(200, 200), 64);
  EXPECT_EQ(vt::wrapping_neg<std::int64_t>(INT64_MIN), INT64_MIN);
  // For floating types the element operations are the plain ones, with no wrapping.
  EXPECT_EQ(vt::element_add<double>(0.1, 0.2), 0.1 + 0.2);
}

TEST(Convert, IntegerDivisionChecksItsDivisor) {
  EXPECT_EQ(vt::element_div<std::int32_t>(7, 2), 3);
  // Division truncates toward zero, so the result is -3 and not the floor, -4.
  EXPECT_EQ(vt::element_div<std::int32_t>(-7, 2), -3);
  // INT64_MIN alone is a valid dividend; only the pairing with -1 overflows, so the check must
  // look at both operands.
  EXPECT_EQ(vt::element_div<std::int64_t>(INT64_MIN, 1), INT64_MIN);
  EXPECT_TRUE(std::isinf(vt::element_div<double>(1.0, 0.0)));
  try {
    vt::element_div<std::int64_t>(1, 0);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "attempt to divide by zero");
  }
  try {
    // The quotient would be 2^31, which int32_t cannot hold. Like division by zero this is
    // undefined in C++, so it has to be caught before dividing.
    vt::element_div<std::int32_t>(INT32_MIN, -1);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "attempt to divide with overflow");
  }
}

TEST(Convert, CheckedSizes) {
  // 2^32 * (2^32 - 1) = 2^64 - 2^32 still fits; raising the second factor by one makes 2^64, which
  // does not.
  EXPECT_EQ(vt::checked_mul(kTwo32, kTwo32 - 1), kTwo32 * (kTwo32 - 1));
  EXPECT_FALSE(vt::checked_mul(kTwo32, kTwo32).has_value());
  EXPECT_FALSE(vt::checked_add(std::numeric_limits<std::size_t>::max(), 1).has_value());
  EXPECT_FALSE(vt::checked_count(Shape{3, kTwo32, kTwo32}).has_value());
  EXPECT_EQ(vt::checked_count(Shape{kTwo32, kTwo32, 0}), 0u);
}

// ---- map and zip_map ----

TEST(Tensor, MapAppliesToEveryElementKeepingShape) {
  const auto t = Tensor<double>::from_vec({1, -2, 3, -4, 5, -6}, {2, 3});
  const auto m = t.map([](double x) { return x * 2; });
  EXPECT_EQ(m, Tensor<double>::from_vec({2, -4, 6, -8, 10, -12}, {2, 3}));
  EXPECT_EQ(m.strides(), t.strides());
  int calls = 0;
  // With no elements the closure must never run, and the shape, zero size included, must still
  // carry over.
  const auto e = Tensor<double>::from_vec({}, {2, 0}).map([&](double x) {
    ++calls;
    return x;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(e.shape(), (Shape{2, 0}));
  EXPECT_EQ(Tensor<float>::scalar(3).map([](float x) { return x + 1; }), Tensor<float>::scalar(4));
}

struct ZipCase {
  Shape left;
  Shape right;
};

class ZipMapMismatch : public ::testing::TestWithParam<ZipCase> {};

// The shapes are compared before any element is visited, and the left operand's shape is reported
// as the expected one.
TEST_P(ZipMapMismatch, ReportsLeftAsExpectedWithoutCallingTheClosure) {
  const ZipCase& c = GetParam();
  const auto a = Tensor<std::int64_t>::zeros(c.left);
  const auto b = Tensor<std::int64_t>::zeros(c.right);
  int calls = 0;
  try {
    a.zip_map(b, [&](std::int64_t x, std::int64_t y) {
      ++calls;
      return x + y;
    });
    FAIL();
  } catch (const CoreError& e) {
    ASSERT_EQ(e.kind(), CoreError::Kind::DimensionMismatch);
    EXPECT_EQ(e.as<CoreError::DimensionMismatch>()->expected, c.left);
    EXPECT_EQ(e.as<CoreError::DimensionMismatch>()->got, c.right);
  }
  EXPECT_EQ(calls, 0);
}

// Several pairs hold equally many elements, such as {6} with {2, 3}, {} with {1}, and {0} with {0,
// 3}. Comparing counts would let them through, and no broadcasting is applied.
INSTANTIATE_TEST_SUITE_P(Shapes, ZipMapMismatch,
                         ::testing::Values(ZipCase{{2, 3}, {3, 2}}, ZipCase{{3, 2}, {2, 3}}, ZipCase{{6}, {2, 3}},
                                           ZipCase{{}, {1}}, ZipCase{{0}, {0, 3}}),
    case_names::by([](const ZipCase& c) { return case_names::dims(c.left) + "_with_" + case_names::dims(c.right); }));

TEST(Tensor, ZipMapPairsElementsLeftFirst) {
  const auto a = Tensor<std::int32_t>::from_vec({10, 20, 30}, {3});
  const auto b = Tensor<std::int32_t>::from_vec({1, 2, 3}, {3});
  // Subtraction shows the argument order: 10 - 1 = 9, where swapped arguments would give -9.
  EXPECT_EQ(a.zip_map(b, [](std::int32_t x, std::int32_t y) { return x - y; }),
            Tensor<std::int32_t>::from_vec({9, 18, 27}, {3}));
  EXPECT_EQ(Tensor<double>::scalar(2).zip_map(Tensor<double>::scalar(3), [](double x, double y) { return x * y; }),
            Tensor<double>::scalar(6));
  const auto e = Tensor<double>::from_vec({}, {0}).zip_map(Tensor<double>::from_vec({}, {0}),
                                                           [](double x, double y) { return x + y; });
  EXPECT_EQ(e.shape(), Shape{0});
}

}  // namespace
