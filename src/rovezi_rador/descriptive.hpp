#pragma once
// One-sample summaries of a slice of f64. Sums start at -0.0 and add in slice
// order; sorting is the stable ascending order in which a value precedes
// another only if it is less. Data holding NaN has NaN for every summary, the
// order statistics included. Nothing here changes its input.
#include <cstddef>
#include <span>

namespace rovezi_rador::descriptive {

// EmptyInput for no values.
double mean(std::span<const double> values);
// Sum of squared deviations from the mean divided by n - ddof;
// InsufficientData {need: ddof + 1, got: n} unless n > ddof (need is the
// largest size for the largest ddof).
double variance_ddof(std::span<const double> values, std::size_t ddof);
// The square root of variance_ddof, with its checks.
double std_dev_ddof(std::span<const double> values, std::size_t ddof);
// Sample variance (divisor n - 1) and its square root; InsufficientData
// below two values.
double variance(std::span<const double> values);
double std_dev(std::span<const double> values);
// skewness, kurtosis and describe form their moments in the unit of the
// largest finite magnitude (a power of two), so that data near 1e300 or
// 1e-300 give the moments of the same data near 1.

// (1/n) * sum(((x - m) / s)^3) with s the n - 1 standard deviation; 0 for
// zero variance; InsufficientData below three values.
double skewness(std::span<const double> values);
// (1/n) * sum(((x - m) / s)^4) - 3; 0 for zero variance; InsufficientData
// below four values.
double kurtosis(std::span<const double> values);
// EmptyInput for no values; NaN when two or more values hold a NaN.
double median(std::span<const double> values);
// Linear interpolation between the order statistics around q * (n - 1).
// EmptyInput first, then InvalidParameter "q" outside [0, 1] (NaN passes and
// gives NaN for two or more values, as does a NaN among them).
double quantile(std::span<const double> values, double q);

struct Summary {
  std::size_t count;
  double mean;
  double std;
  double min;
  double q25;
  double median;
  double q75;
  double max;
  double skewness;
  double kurtosis;
};

// All summaries of one sample; EmptyInput for no values. Small samples give 0
// for the statistics they are too short for (std below two values, skewness
// below three, kurtosis below four). With a NaN among two or more values the
// extremes and quantiles are NaN too. A standard deviation of finite values
// beyond the double range is refused.
Summary describe(std::span<const double> values);

}  // namespace rovezi_rador::descriptive
