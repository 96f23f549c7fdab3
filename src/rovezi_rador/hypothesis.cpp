#include "rovezi_rador/hypothesis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "rovezi_rador/distributions/student_t.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/order.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/gamma_beta.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::hypothesis {

using internal::as_f64;
using internal::Centre;
using internal::difference;
using internal::require_no_nan;
using internal::Spread;
using internal::spread_of;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double sample_variance(const Spread& s, double n) { return s.squares / (n - 1.0); }

// An ascending copy of NaN-free values.
std::vector<double> sorted_copy(std::span<const double> v) {
  std::vector<double> out = voveve_zida::tensor::buffer::copied(v);
  internal::sort_interruptible(out);
  return out;
}

}  // namespace

double two_sided_normal_p(double z) noexcept {
  const double u = z / std::sqrt(2.0);
  const double t = 1.0 / (1.0 + 0.3275911 * u);
  const double poly = 0.254829592 * t - 0.284496736 * t * t + 1.421413741 * t * t * t -
                      1.453152027 * t * t * t * t + 1.061405429 * t * t * t * t * t;
  // 2 (1 - Phi) with Phi = (1 + erf)/2 and erf = 1 - poly e^(-u^2) is the
  // term poly e^(-u^2) itself, taken as it is rather than through 1 - erf.
  return poly * std::exp(-u * u);
}

double two_sided_t_p(double t, double df) {
  const distributions::student_t::StudentT dist(df);
  // By symmetry 2 (1 - F(|t|)) = 2 F(-|t|), and the lower tail keeps its digits.
  return 2.0 * dist.cdf(-std::fabs(t));
}

double chi_square_upper(double df, double statistic) {
  if (std::isnan(statistic)) return statistic;
  if (statistic <= 0.0) return 1.0;
  // A gamma function that fails to converge leaves p at 1 rather than failing the test.
  try {
    return gamma_beta::regularized_gamma_tails(df / 2.0, statistic / 2.0).upper;
  } catch (const StatsError&) {
    return 1.0;
  }
}

double f_upper(double f, double d1, double d2) {
  if (f <= 0.0) return 1.0;
  if (f == std::numeric_limits<double>::infinity()) return 0.0;
  // 1 - I_x(a, b) with x = f d1 / (f d1 + d2), and y = 1 - x formed from its
  // own numerator. Above the mean of x it is I_y(b, a), taken with y first so
  // that y itself, not 1 - x, enters the continued fraction.
  const double den = f * d1 + d2;
  if (den == std::numeric_limits<double>::infinity()) return 0.0;
  const double x = f * d1 / den, y = d2 / den;
  const double a = d1 / 2.0, b = d2 / 2.0;
  if (x > (a + 1.0) / (a + b + 2.0)) return gamma_beta::regularized_beta_tails(y, x, b, a).lower;
  return gamma_beta::regularized_beta_tails(x, y, a, b).upper;
}

TestResult t_test_two_sample(std::span<const double> x_given, std::span<const double> y_given) {
  if (x_given.size() < 2) throw StatsError::insufficient_data(2, x_given.size());
  if (y_given.size() < 2) throw StatsError::insufficient_data(2, y_given.size());
  regression::require_finite(x_given, "x");
  regression::require_finite(y_given, "y");
  // The samples in the units in_units gives: t and df do not depend on them.
  const std::span<const double> given[2] = {x_given, y_given};
  const std::vector<internal::InUnit> unit = internal::in_units(given);
  const Spread sx = spread_of(unit[0].values), sy = spread_of(unit[1].values);
  const double nx = as_f64(x_given.size()), ny = as_f64(y_given.size());
  const internal::Scaled terms[2] = {{sample_variance(sx, nx) / nx, 2 * unit[0].e},
                                     {sample_variance(sy, ny) / ny, 2 * unit[1].e}};
  const internal::Scaled v = internal::sum_of_nonnegative(terms);
  if (v.m == 0.0) return {0.0, 1.0, nx + ny - 2.0};
  // The Welch–Satterthwaite degrees of freedom with the variances divided by
  // the power of two at or below their sum, so that no square overflows or
  // underflows however far apart the two variances are; a power of two
  // changes none of its bits where the squares fit anyway. The ratio lies
  // between the smaller sample's n - 1 and nx + ny - 2.
  const int ev = internal::exponent_of(v);
  const double sx2 = std::ldexp(terms[0].m, terms[0].e - ev), sy2 = std::ldexp(terms[1].m, terms[1].e - ev);
  const double sv = std::ldexp(v.m, v.e - ev);
  const double df = sv * sv / (sx2 * sx2 / (nx - 1.0) + sy2 * sy2 / (ny - 1.0));
  const double t = internal::over_root(internal::centre_gap(sx.centre, unit[0].e, sy.centre, unit[1].e), v);
  return {t, two_sided_t_p(t, df), df};
}

TestResult t_test_one_sample(std::span<const double> given, double mu) {
  if (given.size() < 2) throw StatsError::insufficient_data(2, given.size());
  regression::require_finite(given, "data");
  if (std::isnan(mu)) throw StatsError::invalid_parameter("mu", "must not be NaN");
  // The data in the unit of its largest magnitude, mu with it (a mu beyond
  // the range of that unit gives an infinite t).
  const internal::InUnit data = internal::in_own_unit(given);
  const int e = data.e;
  const double n = as_f64(given.size());
  const Spread s = spread_of(data.values);
  const double v = sample_variance(s, n) / n;
  if (v == 0.0) return {0.0, 1.0, n - 1.0};
  const double t = difference(s.centre, Centre{std::ldexp(mu, -e), 0.0}) / std::sqrt(v);
  return {t, two_sided_t_p(t, n - 1.0), n - 1.0};
}

TestResult chi_square_test(std::span<const double> observed, std::span<const double> expected) {
  if (observed.size() != expected.size()) throw StatsError::length_mismatch(observed.size(), expected.size());
  if (observed.size() < 2) throw StatsError::insufficient_data(2, observed.size());
  // Counts and expectations are finite numbers; an infinite expectation would
  // make its cell inf / inf.
  regression::require_finite(observed, "observed");
  regression::require_finite(expected, "expected");
  double stat = -0.0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const double e = expected[i];
    if (!(e > 0.0)) throw StatsError::invalid_parameter("expected", "all values must be positive");
    const double d = observed[i] - e;
    stat += d * d / e;
  }
  const double df = as_f64(observed.size()) - 1.0;
  return {stat, chi_square_upper(df, stat), df};
}

TestResult ks_test_two_sample(std::span<const double> xs, std::span<const double> ys) {
  if (xs.empty() || ys.empty()) throw StatsError::empty_input();
  require_no_nan(xs, "x");
  require_no_nan(ys, "y");
  const std::vector<double> x = sorted_copy(xs), y = sorted_copy(ys);
  const std::size_t nx = x.size(), ny = y.size();
  const double fx = as_f64(nx), fy = as_f64(ny);
  std::size_t i = 0, j = 0;
  double d = 0.0;
  base::CancelCounter cancel;
  // Each step passes the smaller next value in both samples at once, so the
  // gap is measured only between values, where both empirical distribution
  // functions are defined: identical samples give D = 0. The step always
  // moves at least one element.
  while (i < nx && j < ny) {
    cancel.add();
    const double v = x[i] <= y[j] ? x[i] : y[j];
    if (x[i] <= y[j]) ++i;
    else ++j;
    for (; i < nx && x[i] == v; ++i) cancel.add();
    for (; j < ny && y[j] == v; ++j) cancel.add();
    d = std::max(d, std::fabs(as_f64(i) / fx - as_f64(j) / fy));
  }
  // The rest of the longer walk moves against a fully used-up sample.
  while (i < nx) {
    cancel.add();
    ++i;
    d = std::max(d, std::fabs(as_f64(i) / fx - 1.0));
  }
  while (j < ny) {
    cancel.add();
    ++j;
    d = std::max(d, std::fabs(1.0 - as_f64(j) / fy));
  }
  const double e = std::sqrt(fx * fy / (fx + fy));
  const double lambda = (e + 0.12 + 0.11 / e) * d;
  // Below lambda = 0.5 the Kolmogorov tail Q exceeds 1/2 (its median is near
  // 0.83), so 2Q clamps to 1; there the alternating series is left unsummed, as
  // near 0 (identical samples, D = 0) a hundred of its terms cancel to 0.
  if (lambda < 0.5) return {d, 1.0, std::nullopt};
  double q = 0.0;
  for (int k = 1; k <= 100; ++k) {
    const double kk = static_cast<double>(k);
    const double term = (k % 2 == 1 ? 1.0 : -1.0) * std::exp(-2.0 * lambda * lambda * kk * kk);
    q += term;
    if (std::fabs(term) < 1e-15) break;
  }
  double p = 2.0 * q;
  if (std::isnan(p)) p = 0.0;
  p = std::clamp(p, 0.0, 1.0);
  return {d, p, std::nullopt};
}

TestResult anova_oneway(const std::vector<std::vector<double>>& groups) {
  const std::size_t k = groups.size();
  if (k < 2) throw StatsError::insufficient_data(2, k);
  std::size_t total = 0;
  for (const auto& g : groups) total += g.size();
  if (total <= k) throw StatsError::insufficient_data(k + 1, total);
  for (const auto& g : groups)
    if (g.empty()) throw StatsError::empty_input();
  for (const auto& g : groups) regression::require_finite(g, "groups");
  // F does not depend on the units of the groups.
  const internal::OneWaySums sums = internal::one_way_sums(internal::in_units(internal::spans_of(groups)), total, false);
  const double d1 = as_f64(k) - 1.0, d2 = as_f64(total - k);
  const double ms_within = sums.within / d2;
  if (ms_within == 0.0) {
    // Constant groups: equal means carry no evidence either way (0/0), distinct
    // means are infinitely significant.
    if (sums.between == 0.0) return {kNaN, kNaN, d1};
    return {std::numeric_limits<double>::infinity(), 0.0, d1};
  }
  const double f = std::ldexp((sums.between / d1) / ms_within, sums.e_between - sums.e_within);
  return {f, f_upper(f, d1, d2), d1};
}

TestResult mann_whitney_u(std::span<const double> x, std::span<const double> y) {
  if (x.empty() || y.empty()) throw StatsError::empty_input();
  require_no_nan(x, "x");
  require_no_nan(y, "y");
  const std::size_t nx = x.size(), ny = y.size(), n = nx + ny;
  // The pooled sample in ascending order, each value tagged with its sample. A
  // run of ties gets one mid-rank whatever order its members take, so the
  // samples are sorted apart and merged.
  auto pooled = voveve_zida::tensor::buffer::reserved<std::pair<double, bool>>(n);
  const std::vector<double> sx = sorted_copy(x), sy = sorted_copy(y);
  std::size_t a = 0, b = 0;
  base::CancelCounter cancel;
  while (a < nx && b < ny) {
    cancel.add();
    if (sy[b] < sx[a]) pooled.emplace_back(sy[b++], false);
    else pooled.emplace_back(sx[a++], true);
  }
  for (; a < nx; cancel.add()) pooled.emplace_back(sx[a++], true);
  for (; b < ny; cancel.add()) pooled.emplace_back(sy[b++], false);
  double rank_x = -0.0;
  for (std::size_t i = 0; i < n;) {
    cancel.add();
    std::size_t j = i;
    for (; j + 1 < n && pooled[j + 1].first == pooled[j].first; ++j) cancel.add();
    const double mid_rank = (as_f64(i) + as_f64(j)) / 2.0 + 1.0;
    std::size_t from_x = 0;
    for (std::size_t r = i; r <= j; ++r) from_x += pooled[r].second ? 1 : 0;
    rank_x += mid_rank * as_f64(from_x);
    i = j + 1;
  }
  const double fx = as_f64(nx), fy = as_f64(ny);
  const double u = rank_x - fx * (fx + 1.0) / 2.0;
  const double sigma = std::sqrt(fx * fy * (fx + fy + 1.0) / 12.0);
  const double z = std::fabs(u - fx * fy / 2.0) / sigma;
  return {u, two_sided_normal_p(z), std::nullopt};
}

}  // namespace rovezi_rador::hypothesis
