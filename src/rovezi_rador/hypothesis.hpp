#pragma once
// Classical hypothesis tests on plain f64 samples. Every test copies what it
// sorts, keeps no state and returns one TestResult or throws StatsError.
#include <optional>
#include <span>
#include <vector>

namespace rovezi_rador::hypothesis {

struct TestResult {
  double statistic;
  double p_value;
  std::optional<double> df;  // absent for the rank and distance tests
};

// The t tests and the analysis of variance refuse a NaN or an infinity among
// the values (InvalidParameter {name of the input, "must not contain NaN or
// infinity"}) and form their statistics in the unit of the largest magnitude,
// which they do not depend on: data times any power of two give the same t,
// F and p. The rank and distribution tests refuse a NaN (InvalidParameter
// {name, "must not contain NaN"}), which has no place in their order.

// Welch's two-sample t test (no pooled variant). Both variances 0: t = 0, p = 1.
TestResult t_test_two_sample(std::span<const double> x, std::span<const double> y);
// One-sample t test of mean == mu (a NaN mu is refused). Zero variance: t = 0,
// p = 1, whatever mu is.
TestResult t_test_one_sample(std::span<const double> data, double mu);
// Pearson's goodness of fit; df = k - 1. Counts and expectations must be
// finite (InvalidParameter {"observed" or "expected", "must not contain NaN or
// infinity"}).
TestResult chi_square_test(std::span<const double> observed, std::span<const double> expected);
// Two-sample Kolmogorov-Smirnov with the asymptotic p-value; a value tied
// across the samples is passed in both before the gap is measured.
TestResult ks_test_two_sample(std::span<const double> x, std::span<const double> y);
// One-way analysis of variance; df = number of groups - 1.
TestResult anova_oneway(const std::vector<std::vector<double>>& groups);
// Mann-Whitney U of the first sample, normal approximation without tie correction.
TestResult mann_whitney_u(std::span<const double> x, std::span<const double> y);

// The p-values below are formed from the upper tail itself, never as 1 minus
// a cdf, so that they keep their digits below 1e-16.

// Two-sided normal p-value of z >= 0 through the Abramowitz–Stegun 7.1.26 erf
// (0.999999999 at z = 0, not 1).
double two_sided_normal_p(double z) noexcept;
// P(|T| >= |t|) under Student's t with df degrees of freedom (InvalidParameter
// "df" unless df > 0; ConvergenceFailure where the t cdf has none).
double two_sided_t_p(double t, double df);
// P(X >= statistic) under chi-square with df degrees of freedom: 1 for a
// statistic not above 0, and where the incomplete Gamma function fails; NaN
// for a NaN statistic.
double chi_square_upper(double df, double statistic);
// P(F >= f) under F(d1, d2): 1 for f <= 0, 0 for f = +infinity;
// ConvergenceFailure where the incomplete Beta function has none (a NaN f).
double f_upper(double f, double d1, double d2);

}  // namespace rovezi_rador::hypothesis
