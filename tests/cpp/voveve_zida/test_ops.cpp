/*
 * Runs the tensor element-wise operations, mathematical functions and reductions on small
 * hand-made inputs and on random ones, and compares each outcome with literals or with a plain
 * scalar loop. Inputs are built by make and vec, pass through a Tensor member or a free function
 * in ops, and come back as flat vectors through values. Floating-point results mostly go through
 * expect_same_bits, where signed zeros count, and integer division errors through
 * division_fault_of, which turns an exception into a kind to compare. Every test builds its own
 * tensors, and the random ones use fixed seeds, so no test depends on another or on the order of
 * running.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../refusals.hpp"
#include "base/fault.hpp"
#include "tensor_builders.hpp"
#include "voveve_zida/tensor/ops.hpp"
#include "voveve_zida/tensor/tensor.hpp"
#include "../case_names.hpp"

namespace {

using namespace tensor_test;

using voveve_zida::CoreError;
using base::InternalFault;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;
namespace ops = voveve_zida::tensor::ops;
using DivKind = ops::DivisionFault::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Bit-exact comparison, so that -0.0 differs from 0.0 and NaNs match NaNs.
template <class T>
void expect_same_bits(const std::vector<T>& got, const std::vector<T>& want) {
  // A fatal assertion returns from this helper only, so a length mismatch skips the loop, which
  // would index past the shorter vector, while the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Any NaN matches any other, whatever its sign or payload. Widening a float to double is exact
    // and keeps the sign of zero, so one 64-bit comparison serves both element types.
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
    else EXPECT_EQ(std::bit_cast<std::uint64_t>(static_cast<double>(got[i])),
                   std::bit_cast<std::uint64_t>(static_cast<double>(want[i])))
        << "at " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Runs f and hands back the kind of division fault it threw, checking on the way that the message
// agrees with the kind. Other exception types are not caught here and fail the calling test.
template <class F>
DivKind division_fault_of(F&& f) {
  try {
    f();
  } catch (const ops::DivisionFault& e) {
    EXPECT_STREQ(e.what(), e.kind() == DivKind::DivideByZero ? "attempt to divide by zero"
                                                               : "attempt to divide with overflow");
    return e.kind();
  }
  // Reached when f returned normally. The recorded failure is what fails the test; the value
  // returned next merely satisfies the signature and may even equal the kind the caller expects.
  ADD_FAILURE() << "no division fault";
  return DivKind::DivideByZero;
}

// ---- map and zip_map ----

TEST(Map, EmptyTensorsNeverCallTheClosureAndKeepTheirShape) {
  // Shape {2, 0} has a non-zero dimension but still a product of zero, so emptiness must be judged
  // from the element count and not from the first dimension.
  for (const Shape& shape : {Shape{0}, Shape{2, 0}}) {
    int calls = 0;
    const auto t = make<double>({}, shape);
    const auto m = t.map([&](double x) { ++calls; return x; });
    const auto z = t.zip_map(t, [&](double a, double) { ++calls; return a; });
    EXPECT_EQ(m.shape(), shape);
    EXPECT_EQ(z.shape(), shape);
    EXPECT_EQ(m.strides(), t.strides());
    EXPECT_EQ(calls, 0);
  }
}

// An empty shape has the empty product, one, as its element count, so the closure runs once here,
// unlike for shape {0}.
TEST(Map, ZeroDimensionalTensorMapsItsOneElement) {
  const auto t = Tensor<double>::scalar(3.0).map([](double x) { return x * 2; });
  EXPECT_EQ(t.shape(), Shape{});
  EXPECT_EQ(values(t), std::vector<double>{6.0});
}

// One pair of operand shapes; ok tells whether zip_map must accept them.
struct ZipShapes {
  Shape a;
  Shape b;
  bool ok;
};
class ZipMapShapes : public ::testing::TestWithParam<ZipShapes> {};

// The refused pairs hold equally many elements, such as 6 for {2, 3}, {3, 2} and {6}, 1 for {} and
// {1}, and 0 for {0} and {0, 3}. A check on counts alone would let them all through.
TEST_P(ZipMapShapes, RequireIdenticalShapesNotEqualCounts) {
  const auto& c = GetParam();
  const auto a = Tensor<double>::zeros(c.a);
  const auto b = Tensor<double>::zeros(c.b);
  if (c.ok) {
    EXPECT_EQ(a.zip_map(b, [](double x, double y) { return x + y; }).shape(), c.a);
    // Accepted pairs must leave here, because everything below expects a refusal.
    return;
  }
  // Set by the closure and read after the try block, to show that the shapes are compared before
  // the first element is visited.
  bool called = false;
  try {
    a.zip_map(b, [&](double x, double) { called = true; return x; });
    ADD_FAILURE() << "shapes accepted";
  } catch (const CoreError& e) {
    // This has to be a fatal assertion: the next lines dereference the result of as, which is
    // meaningful for this kind of error. The left operand supplies expected and the argument
    // supplies got.
    ASSERT_EQ(e.kind(), CoreError::Kind::DimensionMismatch);
    EXPECT_EQ(e.as<CoreError::DimensionMismatch>()->expected, c.a);
    EXPECT_EQ(e.as<CoreError::DimensionMismatch>()->got, c.b);
  }
  EXPECT_FALSE(called);
  // The error-returning arithmetic helpers share the check.
  EXPECT_THROW(ops::zip_add(a, b), CoreError);
  EXPECT_THROW(ops::zip_mul(a, b), CoreError);
  EXPECT_THROW(a.div_elementwise(b), CoreError);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipMapShapes,
                         ::testing::Values(ZipShapes{{2, 3}, {3, 2}, false}, ZipShapes{{3, 2}, {2, 3}, false},
                                           ZipShapes{{6}, {2, 3}, false}, ZipShapes{{}, {1}, false},
                                           ZipShapes{{0}, {0, 3}, false}, ZipShapes{{}, {}, true},
                                           ZipShapes{{0}, {0}, true}, ZipShapes{{2, 3}, {2, 3}, true}),
    case_names::by([](const ZipShapes& c) { return case_names::dims(c.a) + "_with_" + case_names::dims(c.b); }));

// ---- integer quotients ----

TEST(IntegerQuotient, TruncatesTowardZero) {
  // -7 / 2 is -3.5, which truncates to -3; rounding down would give -4.
  EXPECT_EQ(values(vec<std::int64_t>({7, -7}).div_elementwise(vec<std::int64_t>({2, 2}))),
            (std::vector<std::int64_t>{3, -3}));
  EXPECT_EQ(values(vec<std::int32_t>({7, -7}).div(2)), (std::vector<std::int32_t>{3, -3}));
  // rdiv takes the scalar as the dividend and the elements as divisors: 6 / 4 gives 1 and 6 / -4
  // gives -1.
  EXPECT_EQ(values(ops::rdiv<std::int32_t>(6, vec<std::int32_t>({4, -4}))), (std::vector<std::int32_t>{1, -1}));
  EXPECT_EQ(values(ops::rdiv<std::int64_t>(10, vec<std::int64_t>({3, -3}))), (std::vector<std::int64_t>{3, -3}));
}

TEST(IntegerQuotient, FaultsOnZeroDivisorAndMinOverMinusOne) {
  using V64 = std::vector<std::int64_t>;
  EXPECT_EQ(division_fault_of([] { vec<std::int64_t>({1, 2}).div_elementwise(vec<std::int64_t>({1, 0})); }),
            DivKind::DivideByZero);
  // The quotient would be 2^63, one more than the largest 64-bit signed value, so it has no
  // representation.
  EXPECT_EQ(division_fault_of([] { vec<std::int64_t>({kMin64}).div_elementwise(vec<std::int64_t>({-1})); }),
            DivKind::Overflow);
  // The first offending pair in storage order decides.
  EXPECT_EQ(division_fault_of([] { vec<std::int64_t>({kMin64, 1}).div_elementwise(vec<std::int64_t>({-1, 0})); }),
            DivKind::Overflow);
  EXPECT_EQ(division_fault_of([] { vec<std::int64_t>({1, kMin64}).div_elementwise(vec<std::int64_t>({0, -1})); }),
            DivKind::DivideByZero);
  EXPECT_EQ(division_fault_of([] { vec<std::int32_t>({7, -7}).div(0); }), DivKind::DivideByZero);
  // A divisor of -1 is not wrong in itself, as 1 / -1 is fine. The fault depends on the dividend,
  // so the scalar cannot be judged without looking at the elements.
  EXPECT_EQ(division_fault_of([] { vec<std::int32_t>({1, kMin32}).div(-1); }), DivKind::Overflow);
  EXPECT_EQ(division_fault_of([] { ops::rdiv<std::int32_t>(1, vec<std::int32_t>({3, 0, 1})); }),
            DivKind::DivideByZero);
  EXPECT_EQ(division_fault_of([] { ops::rdiv<std::int32_t>(kMin32, vec<std::int32_t>({2, -1})); }),
            DivKind::Overflow);
  // Division faults are internal faults for callers that do not tell them apart.
  EXPECT_THROW(vec<std::int64_t>({1}).div(0), InternalFault);
  // A shape error is reported before any divisor is looked at.
  EXPECT_THROW(vec<std::int64_t>({1, 2}).div_elementwise(vec<std::int64_t>({0, 0, 0})), CoreError);
  // Nothing to divide, nothing to fault.
  EXPECT_EQ(make<std::int32_t>({}, {0}).div(0).shape(), Shape{0});
  EXPECT_EQ(values(make<std::int64_t>({}, {0, 3}).div(0)), V64{});
}

// 32-bit quotients are computed through double division; compare them with
// the integer instruction over random and extreme operands.
template <class I>
void check_narrow_quotients() {
  // The fixed seed gives the same operands on every run, so a failing pair can be reproduced.
  std::mt19937_64 g(7);
  std::vector<I> a, b;
  const I lo = std::numeric_limits<I>::min(), hi = std::numeric_limits<I>::max();
  // For an unsigned type lo is 0 and the last entry is 0 too; such zeros stay useful as dividends
  // and are dropped as divisors below. For a signed type the last entry is -1.
  const std::vector<I> extremes = {lo, static_cast<I>(lo + 1), hi, static_cast<I>(hi - 1), 0, 1, 2, 3,
                                   static_cast<I>(hi / 2), static_cast<I>(-1 * (std::is_signed_v<I> ? 1 : 0))};
  for (I x : extremes)
    for (I y : extremes) {
      // These pairs have no quotient: the tensor division would fault on them, and the plain
      // division used as the reference would be undefined behaviour.
      if (y == 0 || (std::is_signed_v<I> && x == lo && y == static_cast<I>(-1))) continue;
      a.push_back(x);
      b.push_back(y);
    }
  for (int i = 0; i < 100000; ++i) {
    const I x = static_cast<I>(g());
    I y = static_cast<I>(g() >> (g() % 32));
    // The divisor is replaced instead of skipped, so the random part keeps exactly 100000 pairs.
    if (y == 0 || (std::is_signed_v<I> && x == lo && y == static_cast<I>(-1))) y = 3;
    a.push_back(x);
    b.push_back(y);
  }
  const auto q = vec(a).div_elementwise(vec(b));
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(q.as_slice()[i], static_cast<I>(a[i] / b[i])) << a[i] << " / " << b[i];
  // The same dividends now go through division by a scalar. The four divisors are positive in both
  // signed and unsigned types, so neither a zero divisor nor lo / -1 can arise.
  for (I s : {I{3}, I{7}, hi, static_cast<I>(hi - 1)}) {
    const auto d = vec(a).div(s);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(d.as_slice()[i], static_cast<I>(a[i] / s));
  }
}

// 64-bit quotients by one divisor use a multiply-high; compare with the
// division instruction for divisors of every kind (1, powers of two, others,
// both signs, the extremes) over extreme and random dividends.
TEST(IntegerQuotient, SixtyFourBitQuotientsByOneDivisorMatchIntegerDivision) {
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 g(21);
  std::vector<std::int64_t> a = {kMin64, kMin64 + 1, kMax64, kMax64 - 1, 0, 1, -1, 2, -2, 7, -7, 1000000007};
  // A shift of 0 to 63 bits spreads the magnitudes from full words down to single bits, where
  // unshifted draws would nearly all be huge.
  for (int i = 0; i < 20000; ++i) a.push_back(static_cast<std::int64_t>(g() >> (g() % 64)) * (g() & 1 ? 1 : -1));
  std::vector<std::int64_t> divisors = {1, -1, 2, -2, 3, -3, 5, 6, 7, -7, 10, 64, -64, 641, 1000000007,
                                        kMax64, kMax64 - 1, kMin64, kMin64 + 1, std::int64_t{1} << 62,
                                        -(std::int64_t{1} << 62), 3037000499, -3037000499};
  for (int i = 0; i < 200; ++i) {
    const auto d = static_cast<std::int64_t>(g() >> (g() % 63));
    // A large shift can leave zero, which is no divisor, so this loop may add fewer than 200
    // entries.
    if (d != 0) divisors.push_back(g() & 1 ? d : -d);
  }
  for (const std::int64_t d : divisors) {
    // The dividends are rebuilt for each divisor because the smallest value has to be left out for
    // -1 alone; with every other divisor it is a case worth testing.
    std::vector<std::int64_t> dividends;
    for (const std::int64_t x : a)
      if (!(d == -1 && x == kMin64)) dividends.push_back(x);
    const auto q = vec(dividends).div(d);
    for (std::size_t i = 0; i < dividends.size(); ++i)
      ASSERT_EQ(q.as_slice()[i], dividends[i] / d) << dividends[i] << " / " << d;
  }
}

TEST(IntegerQuotient, ThirtyTwoBitQuotientsMatchIntegerDivision) {
  check_narrow_quotients<std::int32_t>();
  check_narrow_quotients<std::uint32_t>();
}

// ---- wrapping and IEEE arithmetic ----

TEST(Arithmetic, IntegersWrapAround) {
  // Element-wise arithmetic wraps modulo 2^32 or 2^64, whereas ops::sum and ops::product report an
  // overflow. The largest value plus 1 therefore becomes the smallest.
  EXPECT_EQ(values(ops::zip_add(vec<std::int32_t>({kMax32}), vec<std::int32_t>({1}))),
            std::vector<std::int32_t>{kMin32});
  // rsub computes the scalar minus the element. 0 - (-2^63) is 2^63, which wraps back to -2^63.
  EXPECT_EQ(values(ops::rsub<std::int64_t>(0, vec<std::int64_t>({kMin64}))), std::vector<std::int64_t>{kMin64});
  EXPECT_EQ(values(vec<std::int64_t>({std::numeric_limits<std::int64_t>::max()}).add(1)),
            std::vector<std::int64_t>{kMin64});
  EXPECT_EQ(values(vec<std::int32_t>({kMin32}).mul(-1)), std::vector<std::int32_t>{kMin32});
  // 65536 * 65536 is 2^32, whose low 32 bits are all zero.
  EXPECT_EQ(values(vec<std::int32_t>({65536}).mul(65536)), std::vector<std::int32_t>{0});
  EXPECT_EQ(values(ops::zip_mul(vec<std::int64_t>({kMin64}), vec<std::int64_t>({-1}))),
            std::vector<std::int64_t>{kMin64});
  EXPECT_EQ(values(vec<std::int32_t>({kMin32}).sub(1)), std::vector<std::int32_t>{kMax32});
}

TEST(Arithmetic, ScalarOperatorsKeepTheTensorOnTheLeft) {
  const auto t = make<double>({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(values(t - 1.0), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(values(t / 2.0), (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3}));
  EXPECT_EQ(values(t * 3.0), (std::vector<double>{3, 6, 9, 12, 15, 18}));
  EXPECT_EQ((t + 1.0).shape(), t.shape());
  // The reversed form: each element is taken away from 10, so 1 gives 9 and 6 gives 4.
  EXPECT_EQ(values(ops::rsub(10.0, t)), (std::vector<double>{9, 8, 7, 6, 5, 4}));
  // Floating-point division by zero is no fault, unlike integer division. It follows IEEE 754: 1 /
  // 0 is infinity, -1 / 0 is minus infinity and 0 / 0 is NaN.
  expect_same_bits(values(vec<double>({1.0, -1.0, 0.0}) / 0.0), {kInf, -kInf, kNaN});
  expect_same_bits(values(vec<double>({1.0, -1.0, 0.0}).div_elementwise(vec<double>({0.0, 0.0, 0.0}))),
                   {kInf, -kInf, kNaN});
  expect_same_bits(values(ops::rdiv(1.0, vec<double>({0.0, -0.0}))), {kInf, -kInf});
  // Shape {} still holds one element, and 0 / 0 turns it into NaN, so these checks look at shape
  // and count and not at values.
  for (const Shape& s : {Shape{0}, Shape{0, 3}, Shape{}}) {
    const auto z = Tensor<float>::zeros(s);
    EXPECT_EQ((z + 1.0f).shape(), s);
    EXPECT_EQ((z / 0.0f).numel(), z.numel());
  }
}

TEST(Arithmetic, NegationFlipsOnlyTheSignBit) {
  // Negation cannot be done as 0 - x: 0.0 - 0.0 is +0.0, and the first element would lose its
  // expected minus sign.
  expect_same_bits(values(-vec<double>({0.0, 1.5, -0.0, kInf})), {-0.0, -1.5, 0.0, -kInf});
  const auto n = -vec<double>({kNaN});
  EXPECT_TRUE(std::isnan(n.as_slice()[0]));
  // The sign is read directly because expect_same_bits treats all NaNs as equal.
  EXPECT_TRUE(std::signbit(n.as_slice()[0]));
  expect_same_bits(values(-vec<float>({0.0f, 2.0f})), {-0.0f, -2.0f});
}

// The + and - operators report unequal shapes as an InternalFault with a message, where zip_add
// and zip_mul throw a CoreError. A caller that handles one does not thereby handle the other.
TEST(Arithmetic, TensorOperatorsFaultOnUnequalShapes) {
  const auto a = Tensor<double>::zeros({2, 3});
  const auto b = Tensor<double>::zeros({3, 2});
  const auto c = Tensor<double>::zeros({6});
  // Returns the fault's text, or a fixed phrase when nothing was thrown, so that a missing fault
  // shows up as an ordinary string mismatch.
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const InternalFault& e) {
      return e.what();
    }
    return "no fault";
  };
  EXPECT_EQ(message([&] { return a + b; }), "shape mismatch in element-wise add: [2, 3] vs [3, 2]");
  EXPECT_EQ(message([&] { return a - b; }), "shape mismatch in element-wise sub: [2, 3] vs [3, 2]");
  EXPECT_EQ(message([&] { return c + a; }), "shape mismatch in element-wise add: [6] vs [2, 3]");
  EXPECT_EQ(values(make<double>({1, 2}, {2}) - make<double>({5, 7}, {2})), (std::vector<double>{-4, -5}));
  EXPECT_EQ(values(make<double>({1, 2}, {2}) + make<double>({5, 7}, {2})), (std::vector<double>{6, 9}));
}

// ---- the mathematical closures ----

struct MathCase {
  // Pairs a whole-tensor operation with the scalar function that must give the same bits for each
  // element; the name labels failures.
  const char* name;
  std::function<Tensor<double>(const Tensor<double>&)> apply;
  std::function<double(double)> reference;
};

// (exp, the logarithms and powf run their own vector kernels, tested with them.)
TEST(Math, EachFunctionIsItsCLibraryCounterpart) {
  const std::vector<MathCase> cases = {
      {"abs", [](auto& t) { return ops::abs(t); }, [](double x) { return std::fabs(x); }},
      {"sqrt", [](auto& t) { return ops::sqrt(t); }, [](double x) { return std::sqrt(x); }},
      {"sin", [](auto& t) { return ops::sin(t); }, [](double x) { return std::sin(x); }},
      {"cos", [](auto& t) { return ops::cos(t); }, [](double x) { return std::cos(x); }},
      {"tan", [](auto& t) { return ops::tan(t); }, [](double x) { return std::tan(x); }},
      {"floor", [](auto& t) { return ops::floor(t); }, [](double x) { return std::floor(x); }},
      {"ceil", [](auto& t) { return ops::ceil(t); }, [](double x) { return std::ceil(x); }},
      {"round", [](auto& t) { return ops::round(t); }, [](double x) { return std::round(x); }},
  };
  // Specials, values around halves and integers, then random magnitudes; an
  // odd count exercises the vector loops' tails.
  std::vector<double> xs = {0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -2.5, -0.4, 0.49999999999999994, -1.0,
                            kInf, -kInf, kNaN, 4503599627370495.5, 4503599627370497.0, 1e300, -1e-300};
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(-50, 50);
  // Two draws in three stay within -50 to 50; the third is scaled by a power of two from 2^-60 to
  // 2^59, to reach tiny and very large arguments.
  for (int i = 0; i < 2001; ++i) xs.push_back(i % 3 ? u(g) : std::ldexp(u(g), static_cast<int>(g() % 120) - 60));
  const auto t = vec(xs);
  // All functions see the same inputs, including ones outside their domain, such as sqrt of -1,
  // where both sides give NaN. For round, 0.49999999999999994 must give 0, though adding 0.5 and
  // taking the floor would give 1, as the addition rounds up.
  for (const MathCase& c : cases) {
    // Comparison failures are reported from inside expect_same_bits, so the trace is what tells
    // which function was running.
    SCOPED_TRACE(c.name);
    const auto r = c.apply(t);
    std::vector<double> want;
    for (double x : xs) want.push_back(c.reference(x));
    expect_same_bits(values(r), want);
  }
}

TEST(Math, SinglePrecisionUsesTheSinglePrecisionFunctions) {
  std::vector<float> xs;
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(-20, 20);
  for (int i = 0; i < 1003; ++i) xs.push_back(u(g));
  // sqrt keeps the sign of negative zero and gives NaN for -1, and round keeps both values as they
  // are.
  xs.push_back(-0.0f);
  xs.push_back(-1.0f);
  const auto t = vec(xs);
  std::vector<float> want_sqrt, want_round;
  // With a float argument the standard library picks its float overloads, so the reference is not
  // worked out in double and then narrowed.
  for (float x : xs) {
    want_sqrt.push_back(std::sqrt(x));
    want_round.push_back(std::round(x));
  }
  expect_same_bits(values(ops::sqrt(t)), want_sqrt);
  expect_same_bits(values(ops::round(t)), want_round);
}

TEST(Math, RoundTakesHalvesAwayFromZero) {
  // 2.5 goes to 3, where rounding to even would give 2, and -0.4 goes to -0.0, not +0.0.
  expect_same_bits(values(ops::round(vec<double>({0.5, 1.5, 2.5, -0.5, -2.5, -0.4}))), {1, 2, 3, -1, -3, -0.0});
  expect_same_bits(values(ops::ceil(vec<double>({-0.5, kNaN}))), {-0.0, kNaN});
  expect_same_bits(values(ops::floor(vec<double>({kNaN, -0.0}))), {kNaN, -0.0});
}

TEST(Math, ClampReplacesOnlyStrictlyBeyondItsBounds) {
  // NaN takes the lower bound, while -0.0 stays as it is because it compares equal to the bound
  // 0.0 and is not below it.
  expect_same_bits(values(ops::clamp(vec<double>({kNaN, -0.0, 2.0, -3.0}), 0.0, 1.0)), {0.0, -0.0, 1.0, 0.0});
  // With crossed bounds the upper one wins, as when the lower is applied first: -5 and NaN become
  // 1, which lies above 0 and becomes 0.
  expect_same_bits(values(ops::clamp(vec<double>({5.0, -5.0, kNaN}), 1.0, 0.0)), {0.0, 0.0, 0.0});
  // A NaN bound limits nothing: -5 passes the NaN lower bound unchanged, and 5 is still cut to 1.
  expect_same_bits(values(ops::clamp(vec<double>({5.0, -5.0}), kNaN, 1.0)), {1.0, -5.0});
  expect_same_bits(values(ops::clamp(vec<double>({5.0, -5.0, kNaN}), -1.0, kNaN)), {5.0, -1.0, -1.0});
  expect_same_bits(values(ops::clamp(vec<float>({3.0f, -0.5f}), -0.25f, 2.0f)), {2.0f, -0.25f});
}

TEST(Math, PowiIsBinaryExponentiation) {
  // An exponent of 0 gives 1 for every base, even NaN, since no factor is ever multiplied in.
  expect_same_bits(values(ops::powi(vec<double>({kNaN, 0.0, kInf}), 0)), {1, 1, 1});
  expect_same_bits(values(ops::powi(vec<double>({2.0}), -2)), {0.25});
  // The reciprocal keeps the sign of zero, so -0.0 gives minus infinity.
  expect_same_bits(values(ops::powi(vec<double>({0.0, -0.0}), -1)), {kInf, -kInf});
  expect_same_bits(values(ops::powi(vec<double>({1.5, -3.0}), 1)), {1.5, -3.0});
  // Squaring from the lowest exponent bit fixes the rounding: x^5 = x * (x^2)^2.
  const double x = 1.1;
  // 5 is 101 in binary, so x and x^4 are multiplied together and x^2 is only squared. For a
  // negative exponent the finished power is inverted; raising 1 / x instead could round
  // differently.
  const double x2 = x * x, x4 = x2 * x2;
  expect_same_bits(values(ops::powi(vec<double>({x}), 5)), {x * x4});
  expect_same_bits(values(ops::powi(vec<double>({x}), -5)), {1.0 / (x * x4)});
  // |n| of the most negative exponent is 2^31: 1 raised to it is 1, 2 to it overflows.
  expect_same_bits(values(ops::powi(vec<double>({1.0, 2.0}), kMin32)), {1.0, 0.0});
}

// ---- sums ----

TEST(Sum, RunsInStorageOrderFromNegativeZero) {
  // f32 adds in an f64 accumulator, rounded once: 2^24 + 1 + 1 keeps both ones.
  EXPECT_EQ(ops::sum(vec<float>({16777216.0f, 1.0f, 1.0f})), 16777218.0f);
  // The empty sum is -0.0 because that is the true neutral element: -0.0 + x is x for every x,
  // while starting from +0.0 would turn a sum of negative zeros into +0.0.
  EXPECT_TRUE(std::signbit(ops::sum(make<float>({}, {0}))));
  EXPECT_TRUE(std::signbit(ops::sum(make<double>({}, {0}))));
  EXPECT_TRUE(std::signbit(ops::sum(vec<double>({-0.0, -0.0}))));
  // The grouping matters: adding from the left gives 0.6000000000000001, whereas 0.1 + (0.2 + 0.3)
  // gives 0.6.
  EXPECT_EQ(ops::sum(vec<double>({0.1, 0.2, 0.3})), (0.1 + 0.2) + 0.3);
  // Integers add exactly; a total beyond the type is refused, never wrapped.
  EXPECT_EQ(ops::sum(vec<std::int32_t>({kMax32, 1, -1})), kMax32);
  // Each lambda has its own type, so std::function gives the list a common one. The product case
  // is -2^63 * -1, which is 2^63 and just out of range.
  for (const auto& overflow : {std::function<void()>([] { ops::sum(vec<std::int32_t>({kMax32, 1})); }),
                               std::function<void()>([] { ops::sum(vec<std::int64_t>({std::numeric_limits<std::int64_t>::max(), 1})); }),
                               std::function<void()>([] { ops::product(vec<std::int64_t>({kMin64, -1})); })}) {
    try {
      overflow();
      ADD_FAILURE() << "no overflow reported";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), CoreError::Kind::IntegerOverflow);
    }
  }
}

TEST(SumAxis, ReducesOneAxis) {
  // The rows are {1, 2, 3} and {4, 5, 6}. Reducing axis 0 adds down the columns, 1 + 4 = 5, and
  // reducing axis 1 adds along the rows, 1 + 2 + 3 = 6.
  const auto t = make<double>({1, 2, 3, 4, 5, 6}, {2, 3});
  const auto s0 = t.sum_axis(0);
  EXPECT_EQ(s0.shape(), Shape{3});
  EXPECT_EQ(values(s0), (std::vector<double>{5, 7, 9}));
  const auto s1 = t.sum_axis(1);
  EXPECT_EQ(s1.shape(), Shape{2});
  EXPECT_EQ(values(s1), (std::vector<double>{6, 15}));

  // Most of these values are inexact in binary, so adding them in another order could round to
  // another result, and the exact comparisons below would notice.
  std::vector<double> d(24);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<double>(i * i) * 0.1;
  const auto r = make(d, {2, 3, 4}).sum_axis(1);
  ASSERT_EQ(r.shape(), (Shape{2, 4}));
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t c = 0; c < 4; ++c) {
      double s = 0.0;
      // In storage order the strides of shape {2, 3, 4} are 12, 4 and 1, so stepping b moves 4
      // elements at a time.
      for (std::size_t b = 0; b < 3; ++b) s += d[a * 12 + b * 4 + c];
      EXPECT_EQ(r.get({a, c}), s);
    }
  const auto last = make(d, {2, 3, 4}).sum_axis(2);
  ASSERT_EQ(last.shape(), (Shape{2, 3}));
  // Lane {1, 2} starts at 1 * 12 + 2 * 4 = 20.
  EXPECT_EQ(last.get({1, 2}), ((((0.0 + d[20]) + d[21]) + d[22]) + d[23]));

  // The columns are {kMax32, -5} and {1, 6}, both of which fit. In the check after it the single
  // column is kMax32 + 1, which is refused just as in ops::sum.
  const auto i32 = make<std::int32_t>({kMax32, 1, -5, 6}, {2, 2}).sum_axis(0);
  EXPECT_EQ(values(i32), (std::vector<std::int32_t>{kMax32 - 5, 7}));
  EXPECT_THROW(make<std::int32_t>({kMax32, 1}, {2, 1}).sum_axis(0), CoreError);
}

// Lanes along the last axis are summed several at a time; each must still be
// the in-order sum of its own lane, whatever the number of lanes.
TEST(SumAxis, LastAxisSumsEachLaneInOrder) {
  std::mt19937_64 g(4);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  // The row counts lie below, on and above multiples of eight, so both full groups of lanes and
  // leftovers occur.
  for (std::size_t rows : {1u, 7u, 8u, 9u, 19u}) {
    const std::size_t cols = 37;
    std::vector<double> d(rows * cols);
    // Scaling by 2^-30 up to 2^29 mixes magnitudes within a lane, which makes the rounded sum
    // sensitive to the order of the additions.
    for (auto& v : d) v = u(g) * std::ldexp(1.0, static_cast<int>(g() % 60) - 30);
    const auto r = make(d, {rows, cols}).sum_axis(1);
    ASSERT_EQ(r.shape(), Shape{rows});
    for (std::size_t i = 0; i < rows; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < cols; ++k) s += d[i * cols + k];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.as_slice()[i]), std::bit_cast<std::uint64_t>(s)) << "row " << i;
    }
  }
}

TEST(SumAxis, EdgeShapes) {
  const auto v = vec<double>({1.0, 2.0}).sum_axis(0);
  EXPECT_EQ(v.shape(), Shape{});
  EXPECT_EQ(v.as_slice()[0], 3.0);
  // The only axis is also the last one, and an empty lane there gives -0.0, as ops::sum does.
  const auto e = make<double>({}, {0}).sum_axis(0);
  EXPECT_EQ(e.shape(), Shape{});
  EXPECT_TRUE(std::signbit(e.as_slice()[0]));
  // Here the reduced axis has length zero but is not the last: three lanes remain, each empty, and
  // each gives +0.0. Reducing axis 1 of the same shape leaves no lanes at all.
  const auto z = make<double>({}, {0, 3}).sum_axis(0);
  EXPECT_EQ(z.shape(), Shape{3});
  expect_same_bits(values(z), {0.0, 0.0, 0.0});
  EXPECT_EQ(make<double>({}, {0, 3}).sum_axis(1).shape(), Shape{0});
  // Lanes of -0.0 along a non-final axis start from +0.0.
  expect_same_bits(values(make<double>({-0.0, -0.0}, {1, 2}).sum_axis(0)), {0.0, 0.0});
}

TEST(SumAxis, RefusesAxesBeyondTheRank) {
  struct Case {
    Shape shape;
    std::size_t axis;
  };
  // Axes count from 0, so the rank itself is already out of range; a tensor of rank 0 has no axis
  // that could be reduced.
  for (const Case& c : {Case{{2, 3}, 2}, Case{{}, 0}, Case{{4}, 7}}) {
    try {
      Tensor<double>::zeros(c.shape).sum_axis(c.axis);
      ADD_FAILURE() << "axis accepted";
    } catch (const CoreError& e) {
      ASSERT_EQ(e.kind(), CoreError::Kind::AxisOutOfBounds);
      EXPECT_EQ(e.as<CoreError::AxisOutOfBounds>()->axis, c.axis);
      EXPECT_EQ(e.as<CoreError::AxisOutOfBounds>()->ndim, c.shape.size());
    }
  }
}

TEST(Extremes, EmptyTensorRefused) {
  const auto empty = vec<double>({});
  // Unlike a sum, a minimum or maximum has no neutral value to return for no elements, so the call
  // must be refused.
  refusals::expect_refused<CoreError>({{[&] { ops::min_element(empty); }, "empty tensor"},
                                       {[&] { ops::max_element(empty); }, "empty tensor"}});
  EXPECT_EQ(ops::max_element(vec<std::int32_t>({3, 7, -1})), 7);
}

}  // namespace
