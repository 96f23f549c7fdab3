// The sample sizes the one-sample summaries need, and describe's zeros for
// the statistics a small sample is too short for.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "rovezi_rador/descriptive.hpp"
#include "rovezi_rador/error.hpp"

namespace {

namespace desc = rovezi_rador::descriptive;
using rovezi_rador::StatsError;

// Returns the error's message, or "no error" when nothing is thrown, so a missing check shows up
// as a plain text mismatch.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const StatsError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Descriptive, SampleSizeChecks) {
  const std::vector<double> three{1.0, 2.0, 4.0};
  const std::span<const double> none;
  EXPECT_EQ(failure([&] { desc::mean(none); }), "input is empty");
  // first(1) views the leading value only; the samples in these checks are too short for the
  // statistic asked for.
  EXPECT_EQ(failure([&] { desc::variance(std::span(three).first(1)); }), "insufficient data: need at least 2, got 1");
  EXPECT_EQ(failure([&] { desc::std_dev(none); }), "insufficient data: need at least 2, got 0");
  EXPECT_EQ(failure([&] { desc::skewness(std::span(three).first(2)); }), "insufficient data: need at least 3, got 2");
  EXPECT_EQ(failure([&] { desc::kurtosis(three); }), "insufficient data: need at least 4, got 3");
  // The divisor is n - ddof, which would be 0 for three values and ddof 3, hence the need for ddof
  // + 1 = 4.
  EXPECT_EQ(failure([&] { desc::variance_ddof(three, 3); }), "insufficient data: need at least 4, got 3");
  // ddof + 1 does not fit in a size: the largest size is named instead.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Computed plainly, max + 1 wraps to 0, and a minimum of 0 would let every sample through.
  EXPECT_EQ(failure([&] { desc::std_dev_ddof(three, max); }),
            "insufficient data: need at least " + std::to_string(max) + ", got 3");
  // The squared deviations sum to 14/3, divided by 1 here and by 2 in variance. Doubling is exact
  // in binary, so the results can be compared with ==.
  EXPECT_EQ(desc::variance_ddof(three, 2), desc::variance(three) * 2.0);
  EXPECT_EQ(desc::std_dev_ddof(three, 1), desc::std_dev(three));
  // Dividing by a zero spread would give NaN; the result is defined as 0 instead.
  EXPECT_EQ(desc::skewness(std::vector<double>{5.0, 5.0, 5.0}), 0.0);  // zero variance
}

TEST(Descriptive, DescribeKeepsZerosForShortSamples) {
  const std::vector<double> one{3.5};
  // describe does not throw where std_dev, skewness and kurtosis would; those fields stay 0.
  const desc::Summary s = desc::describe(one);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.mean, 3.5);
  EXPECT_EQ(s.std, 0.0);
  EXPECT_EQ(s.skewness, 0.0);
  EXPECT_EQ(s.kurtosis, 0.0);
  const std::vector<double> two{1.0, 4.0};
  // Two values are enough for the deviation, which must then match std_dev bit for bit.
  EXPECT_EQ(desc::describe(two).std, desc::std_dev(two));
}

}  // namespace
