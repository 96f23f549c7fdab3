// The shared helpers of the library that Python does not reach directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace {

namespace mi = ondrel_ml::internal;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(SaturatingU64, TruncatesAndSaturates) {
  // NaN and negative values have no unsigned counterpart and a plain cast of them would be
  // undefined, so both must come out as 0.
  EXPECT_EQ(mi::saturating_u64(kNan), 0u);
  EXPECT_EQ(mi::saturating_u64(-3.5), 0u);
  EXPECT_EQ(mi::saturating_u64(42.9), 42u);
  // 2^53 passes through exactly. The next line's 2^64 is one more than the largest result and must
  // be clamped to it.
  EXPECT_EQ(mi::saturating_u64(9007199254740992.0), 9007199254740992u);
  EXPECT_EQ(mi::saturating_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(mi::saturating_u64(kInf), std::numeric_limits<std::uint64_t>::max());
}

TEST(DrawRow, FloorOfScaledUniformStaysInRange) {
  EXPECT_EQ(mi::draw_row(0.0, 7), 0u);
  // 0.5 * 7 = 3.5, floored to 3.
  EXPECT_EQ(mi::draw_row(0.5, 7), 3u);
  // With the largest double below 1 the product is 3 - 0.75 * 2^-51, which rounds to 3 - 2^-51 and
  // not to 3, so the floor is 2.
  EXPECT_EQ(mi::draw_row(std::nextafter(1.0, 0.0), 3), 2u);
  // n itself rounds up to 2^64 as a double: the draw still stays below n
  const std::uint64_t n = std::numeric_limits<std::uint64_t>::max();
  // The product is 2^64 - 2^11, which is still below n = 2^64 - 1.
  EXPECT_LT(mi::draw_row(std::nextafter(1.0, 0.0), n), n);
}

TEST(LabelSet, FirstOccurrenceAscendingNanLast) {
  // Eight labels give six classes: the second 3.0 and the 0.0 join earlier ones. The 1e-15 is too
  // far from 1e-17 to join it.
  const std::vector<double> labels = {3.0, kNan, 1e-17, 0.0, 1e-15, -2.0, kNan, 3.0};
  const std::vector<double> classes = mi::label_set(labels);
  ASSERT_EQ(classes.size(), 6u);
  EXPECT_EQ(classes[0], -2.0);
  EXPECT_EQ(classes[1], 1e-17);  // 0.0 came later and joined it
  EXPECT_EQ(classes[2], 1e-15);
  EXPECT_EQ(classes[3], 3.0);
  // NaN is not within any distance of another value, itself included, so each NaN label stays a
  // class of its own.
  EXPECT_TRUE(std::isnan(classes[4]) && std::isnan(classes[5]));
}

TEST(FindClass, FirstClassWithinTolerance) {
  // 0 and 3e-16 are two classes; 1.5e-16 lies within the tolerance of both
  const std::vector<double> classes = {0.0, 3e-16, 1.0};
  // Both candidates are 1.5e-16 away, so the lower index wins. The next value, 3.5e-16, is out of
  // reach of class 0 and only 5e-17 from class 1.
  EXPECT_EQ(mi::find_class(classes, 1.5e-16), 0u);
  EXPECT_EQ(mi::find_class(classes, 3.5e-16), 1u);
  EXPECT_EQ(mi::find_class(classes, 1.0), 2u);
  EXPECT_EQ(mi::find_class(classes, 0.5), mi::npos);
  // NaN matches nothing, even though a label set may contain it.
  EXPECT_EQ(mi::find_class(classes, kNan), mi::npos);
}

TEST(InputChecks, TargetsAreOneValuePerRow) {
  using voveve_zida::Tensor;
  // Turns the outcome into text, so acceptance and refusal can be compared alike. An exception of
  // another type escapes and fails the test.
  const auto mismatch = [](const Tensor<double>& y, std::size_t n) {
    try {
      mi::require_targets(y, n);
    } catch (const ondrel_ml::MlError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(mismatch(Tensor<double>::zeros({3}), 3), "accepted");
  EXPECT_EQ(mismatch(Tensor<double>::zeros({2}), 3), "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(mismatch(Tensor<double>::zeros({3, 1}), 3), "accepted");
  // The shape is judged before the count: this tensor holds 6 values, yet the message names its
  // shape. The next one holds the right 3 values and is still refused for having three dimensions.
  EXPECT_EQ(mismatch(Tensor<double>::zeros({3, 2}), 3), "y must be one-dimensional or one column, got shape [3, 2]");
  EXPECT_EQ(mismatch(Tensor<double>::zeros({3, 1, 1}), 3),
            "y must be one-dimensional or one column, got shape [3, 1, 1]");
  EXPECT_EQ(mismatch(Tensor<double>::zeros({2, 1}), 3), "dimension mismatch: expected 3, got 2");
  // A scalar has no row dimension, so it is reported as 0 targets instead of a wrong shape.
  EXPECT_EQ(mismatch(Tensor<double>::scalar(1.0), 3), "dimension mismatch: expected 3, got 0");
}

// The text a check refuses with, or "accepted".
template <class Check>
std::string refusal(Check&& check) {
  try {
    check();
  } catch (const ondrel_ml::MlError& e) {
    return e.what();
  }
  return "accepted";
}

// A [rows, 3] matrix of ones with `v` at flat position `at`.
voveve_zida::Tensor<double> ones_with(std::size_t rows, std::size_t at, double v) {
  // The caller keeps at below rows * 3; nothing here checks it.
  std::vector<double> d(rows * 3, 1.0);
  d[at] = v;
  return voveve_zida::Tensor<double>::from_vec(std::move(d), {rows, 3});
}

TEST(InputChecks, NonFiniteValuesNamedAtTheirFirstPlaceAcrossBlocks) {
  // the scan tests 4096 values at a time: positions on both sides of a block edge
  for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{9000}}) {
    // Rows have three columns: 4095 is row 1365, column 0, and 4096 is row 1365, column 1. An
    // index counted from the start of a block would give other numbers.
    const std::string where = "at row " + std::to_string(at / 3) + ", column " + std::to_string(at % 3);
    EXPECT_EQ(refusal([&] { mi::require_finite(ones_with(3001, at, kNan)); }), "X contains NaN " + where);
    EXPECT_EQ(refusal([&] { mi::require_finite(ones_with(3001, at, -kInf)); }), "X contains infinity " + where);
    EXPECT_EQ(refusal([&] { mi::require_no_infinity(ones_with(3001, at, kInf)); }), "X contains infinity " + where);
    // This check is for input where NaN is allowed, so only infinity may stop it.
    EXPECT_EQ(refusal([&] { mi::require_no_infinity(ones_with(3001, at, kNan)); }), "accepted");
    // As many targets as x has values, 3001 * 3 = 9003, so the same positions hit the same block
    // edges; here the flat position is the row itself.
    std::vector<double> y(9003, 2.0);
    y[at] = kNan;
    EXPECT_EQ(refusal([&] { mi::require_finite_targets(y); }), "y contains NaN at row " + std::to_string(at));
    y[at] = kInf;
    EXPECT_EQ(refusal([&] { mi::require_finite_targets(y); }), "y contains infinity at row " + std::to_string(at));
  }
  // The largest double is finite and must pass. It sits in the last place, in a final block of
  // only 9003 - 8192 = 811 values.
  EXPECT_EQ(refusal([&] { mi::require_finite(ones_with(3001, 9002, std::numeric_limits<double>::max())); }),
            "accepted");
}

TEST(InputChecks, RefusalsOfDerivedDataNameTheCallersX) {
  // x: NaN at (1, 2), infinity at (2, 0)
  const voveve_zida::Tensor<double> x = voveve_zida::Tensor<double>::from_vec(
      {1.0, 1.0, 1.0, 1.0, 1.0, kNan, kInf, 1.0, 1.0}, {3, 3});
  // Throws the given error from inside the wrapped call, as a model working on derived data would,
  // and returns the text that reaches the caller.
  const auto through = [&](ondrel_ml::MlError refused) {
    return refusal([&] { mi::naming_callers_x(x, [&] { throw refused; }); });
  };
  // the first value of the refused kind, wherever the model met it
  EXPECT_EQ(through(ondrel_ml::MlError::non_finite_x(false, 0, 7)), "X contains NaN at row 1, column 2");
  // The thrown position (5, 0) does not exist in this 3 by 3 matrix; the reported one is flat
  // index 6, that is 6 / 3 = 2 and 6 % 3 = 0.
  EXPECT_EQ(through(ondrel_ml::MlError::non_finite_x(true, 5, 0)), "X contains infinity at row 2, column 0");
  // y and every other error pass unchanged
  EXPECT_EQ(through(ondrel_ml::MlError::non_finite_y(false, 4)), "y contains NaN at row 4");
  EXPECT_EQ(through(ondrel_ml::MlError::singular_matrix()), "singular matrix");
  // a kind x does not hold: its first non-finite value; a finite x: unchanged
  const voveve_zida::Tensor<double> only_inf = ones_with(2, 4, -kInf);
  EXPECT_EQ(refusal([&] { mi::naming_callers_x(only_inf, [] { throw ondrel_ml::MlError::non_finite_x(false, 1, 9); }); }),
            "X contains infinity at row 1, column 1");
  const voveve_zida::Tensor<double> finite = ones_with(2, 4, 3.0);
  // With no non-finite value in x there is no better place to name, so even column 9 of a
  // three-column matrix is kept.
  EXPECT_EQ(refusal([&] { mi::naming_callers_x(finite, [] { throw ondrel_ml::MlError::non_finite_x(true, 1, 9); }); }),
            "X contains infinity at row 1, column 9");
  // Without an error the wrapper hands back the callable's own result.
  EXPECT_EQ(mi::naming_callers_x(finite, [] { return 7; }), 7);
}

TEST(Holdable, RefusesWhatCannotBeHeld) {
  // Half the size range times 8 does not fit in a size_t, so the check must not rely on a product
  // that has wrapped around.
  EXPECT_THROW(mi::require_holdable(std::numeric_limits<std::size_t>::max() / 2, 8), base::MemoryLimit);
  EXPECT_NO_THROW(mi::require_holdable(1024, 8));
}

}  // namespace
