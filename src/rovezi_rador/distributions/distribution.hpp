#pragma once
// What the seventeen distributions share: the interface every one of them
// implements (resolved statically), the range checks of the quantile argument
// and the bisection inverse of a cdf.
//
// Conventions: a density is 0 outside the support, a cdf 0 below and 1 above
// it; only ppf fails, with InvalidParameter "p" for an argument outside its
// range. Moments that do not exist are numbers (NaN or +infinity). A NaN
// argument gives NaN from pdf, cdf and ppf alike.
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string_view>

#include "rovezi_rador/error.hpp"
#include "voveve_zida/random/rng.hpp"

namespace rovezi_rador::distributions {

using voveve_zida::random::Rng;

template <class D>
concept Distribution = requires(const D& d, double x, Rng& rng) {
  { d.pdf(x) } -> std::same_as<double>;
  { d.cdf(x) } -> std::same_as<double>;
  { d.ppf(x) } -> std::same_as<double>;
  { d.sample(rng) } -> std::same_as<double>;
  { d.mean() } -> std::same_as<double>;
  { d.variance() } -> std::same_as<double>;
};

// A parameter that must be a finite number: NaN and the infinities are
// refused before any range check, with this reason.
inline void require_finite(double v, std::string_view name) {
  if (!std::isfinite(v)) throw StatsError::invalid_parameter(name, "must be finite");
}

// The accepted ranges of the quantile argument. Only values that compare
// outside are refused, so NaN passes (and each ppf returns it).
inline void require_p_open(double p) {
  if (p <= 0.0 || p >= 1.0) throw StatsError::invalid_parameter("p", "must be in (0, 1)");
}
inline void require_p_upper_open(double p) {
  if (p < 0.0 || p >= 1.0) throw StatsError::invalid_parameter("p", "must be in [0, 1)");
}
inline void require_p_closed(double p) {
  if (p < 0.0 || p > 1.0) throw StatsError::invalid_parameter("p", "must be in [0, 1]");
}

inline constexpr int kBisectionSteps = 200;
// The most terms a summed cdf or quantile search adds (a fraction of a second).
inline constexpr std::uint64_t kMaxSummedTerms = 10'000'000;
inline constexpr double kBisectionWidth = 1e-12;

// Whether x lies below the p-quantile, cdf(x) < p: 1 or 0, NaN where the cdf
// cannot be computed. Above the median, for p < 1, a distribution with an
// upper tail `sf` decides by sf(x) > 1 - p instead: 1 - p is exact there,
// while cdf values near 1 have lost the digits that tell them apart.
template <class D>
double below_quantile(const D& dist, double p, double x) {
  if constexpr (requires { dist.sf(x); }) {
    if (p > 0.5 && p < 1.0) {
      const double s = dist.sf(x);
      if (std::isnan(s)) return s;
      return s > 1.0 - p ? 1.0 : 0.0;
    }
  }
  const double c = dist.cdf(x);
  if (std::isnan(c)) return c;
  return p > c ? 1.0 : 0.0;
}

// Inverts dist.cdf on [lo, hi], each step deciding by below_quantile: the
// midpoint of the last bracket after the width falls below 1e-12 or 200
// evaluations. A p beyond cdf(hi) (or below
// cdf(lo)) converges to hi (or lo); neither p nor the bracket is checked.
// A cdf that cannot be computed (NaN) makes the quantile NaN rather than
// steering the search.
// The midpoint is formed without overflow: a bracket doubled out to the
// largest doubles would make lo + hi infinite.
template <class D>
double ppf_bisection(const D& dist, double p, double lo, double hi) {
  for (int i = 0; i < kBisectionSteps; ++i) {
    const double mid = std::midpoint(lo, hi);
    if (std::fabs(hi - lo) < kBisectionWidth) return mid;
    const double below = below_quantile(dist, p, mid);
    if (std::isnan(below)) return below;
    if (below == 1.0) lo = mid;
    else hi = mid;
  }
  return std::midpoint(lo, hi);
}

// The top of a bracket [.., hi] of the p-quantile: hi itself, or hi doubled
// until the cdf there reaches p (+infinity when it does not within the
// doubles). A quantile outside the bracket would otherwise come back as hi,
// a value whose cdf is below p.
template <class D>
double widened_top(const D& dist, double p, double hi) {
  for (int i = 0; i < 1100 && hi < std::numeric_limits<double>::infinity(); ++i) {
    const double below = below_quantile(dist, p, hi);
    if (!(below == 1.0)) return hi;
    hi *= 2.0;
  }
  const double largest = std::numeric_limits<double>::max();
  return below_quantile(dist, p, largest) == 1.0 ? std::numeric_limits<double>::infinity() : largest;
}

// A quantile of a distribution on (0, ...) that the bisection put below 1e-3,
// where its absolute width 1e-12 leaves few digits or none: the bracket
// [smallest double, mid + 1e-12] is halved again on a log scale until its ends
// agree to 1e-15 (relative), and its midpoint returned. p = 0 keeps the
// bisection's midpoint; a quantile below the smallest positive double (the
// cdf there already reaches p) is 0.
template <class D>
double refine_small_quantile(const D& dist, double p, double mid) {
  if (!(p > 0.0) || !(mid < 1e-3)) return mid;
  double lo = std::numeric_limits<double>::denorm_min(), hi = mid + kBisectionWidth;
  const double below_lowest = below_quantile(dist, p, lo);
  if (std::isnan(below_lowest)) return below_lowest;
  if (below_lowest == 0.0) return 0.0;
  for (int i = 0; i < kBisectionSteps && hi - lo > 1e-15 * hi; ++i) {
    const double m = std::sqrt(lo) * std::sqrt(hi);
    if (!(m > lo && m < hi)) break;
    const double below = below_quantile(dist, p, m);
    if (std::isnan(below)) return below;
    if (below == 1.0) lo = m;
    else hi = m;
  }
  return lo + (hi - lo) / 2.0;
}

// A quantile that the bisection put at mid, refined within mid -+ 1e-12
// (clipped to [lo, hi]) until its bracket's ends are neighbouring doubles:
// near 1 the width 1e-12 is thousands of steps of the doubles.
template <class D>
double refine_to_neighbours(const D& dist, double p, double mid, double lo, double hi) {
  lo = std::max(lo, mid - kBisectionWidth);
  hi = std::min(hi, mid + kBisectionWidth);
  for (int i = 0; i < kBisectionSteps; ++i) {
    const double m = std::midpoint(lo, hi);
    if (!(m > lo && m < hi)) break;
    const double below = below_quantile(dist, p, m);
    if (std::isnan(below)) return below;
    if (below == 1.0) lo = m;
    else hi = m;
  }
  return std::midpoint(lo, hi);
}

// The smallest integer k with p <= cdf(k), from a bisection midpoint that lies
// within 1e-12 of it on either side.
template <class D>
double integer_from_midpoint(const D& dist, double p, double mid) {
  const double k = std::floor(mid);
  return below_quantile(dist, p, k) == 0.0 ? k : k + 1.0;
}

}  // namespace rovezi_rador::distributions
