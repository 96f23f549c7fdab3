#pragma once
// The sums of the summaries and correlations: each starts at -0.0 and adds in
// slice order, so results are reproducible to the bit.
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace rovezi_rador::internal {

// Values between two questions to the host (Ctrl-C) in the passes below: a
// pass over a billion values takes seconds. A multiple of every count of
// running sums, so value i still goes to sum i mod their count.
inline constexpr std::size_t kCancelBlock = std::size_t{1} << 16;

double ordered_sum(std::span<const double> values);

// ordered_sum and largest_magnitude in one pass: the comparisons ride along
// the chain of additions, which sets the pace.
struct SumAndLargest {
  double sum = -0.0;
  double largest = 0.0;
};
SumAndLargest ordered_sum_and_largest(std::span<const double> values);

// Sum of (x - m) * (x - m) over the values.
double squared_deviations(std::span<const double> values, double m);

inline double as_f64(std::size_t n) noexcept { return static_cast<double>(n); }

// Equal values have no spread, but the mean formed by a running sum of n of
// them can differ from their value by rounding, and their squared deviations
// about it then leave a sliver of at most about n^3 2^-104 mean^2 (the
// spread of constant 0.1s read as 1e-15). Only below that are the values
// compared; a spread there among values that are all equal is 0.
inline double rounding_sliver(std::size_t n) noexcept {
  const double f = as_f64(n);
  return f * f * f * 0x1.0p-100;
}
bool all_equal(std::span<const double> values) noexcept;
// Whether squared deviations `squares` of the values about their computed
// mean m are only the rounding of m: the values are all equal (and finite).
inline bool spread_is_rounding(std::span<const double> values, double m, double squares) noexcept {
  return squares <= rounding_sliver(values.size()) * (m * m) && all_equal(values);
}

// Statistics that do not depend on the units of the data (t, F, d, r, the
// standardised moments) are formed from the values divided by the power of two
// of their largest finite magnitude where their squares could leave the double
// range (values near 1e300 or 1e-300 would otherwise read as "no spread" or "no
// effect"). Dividing by a power of two changes no digit: nearer 1 the values
// are taken as they are, which gives the same bits.

// The largest finite magnitude among the values (0 when there is none).
double largest_magnitude(std::span<const double> values);
// The exponent e of the unit 2^e for data whose largest finite magnitude is
// `big`: 0 where the values' squares stay well inside the double range
// (2^-256 <= big < 2^256), otherwise ilogb(big).
int unit_exponent(double big) noexcept;

// Values whose largest magnitude lies within 2^±kPlainReach keep their squares
// (and those of deviations far below them) inside the normal double range.
inline constexpr int kPlainReach = 256;

// The magnitude below which values lie so far below the unit 2^e that their
// squares lose their digits there: below the range that unit_exponent leaves
// as it is. A window of ordinary values beside one huge value lies there.
inline double far_below_unit(int e) noexcept { return std::ldexp(1.0, e - kPlainReach); }

// Values in the unit 2^e: the given ones for e = 0, otherwise a copy times
// 2^-e (NaN and infinities as they are). Moves keep `values` valid.
struct InUnit {
  std::vector<double> held;
  std::span<const double> values;
  int e = 0;

  InUnit(std::span<const double> given, int unit);
  InUnit(InUnit&&) noexcept = default;
  InUnit(const InUnit&) = delete;
  InUnit& operator=(const InUnit&) = delete;
  InUnit& operator=(InUnit&&) = delete;
};

// The values in the unit of their own largest finite magnitude.
InUnit in_own_unit(std::span<const double> values);

// m * 2^e, for what one sample's unit or two samples' different units could
// take beyond the double range: a sum of squares of data near 1e300 beside one
// near 1e-300, a difference of means far apart. The exponent is held apart
// and ldexp applies it once, at the end.
struct Scaled {
  double m = 0.0;
  int e = 0;
};

// The exponent of |m| 2^e as ilogb gives it; m must not be 0.
inline int exponent_of(const Scaled& s) noexcept { return std::ilogb(s.m) + s.e; }

// The sum of terms >= 0 (variances, sums of squares). Terms in one unit add
// as they are. Otherwise each is brought to the unit of the largest, rounded
// down to an even exponent so that a square root halves it exactly; a term
// that then underflows lies more than 2^1000 below the sum.
Scaled sum_of_nonnegative(std::span<const Scaled> terms);

// a / sqrt(b) for b > 0 with an even exponent (a difference over a standard
// error), brought back to the double range: 0 or an infinity beyond it.
double over_root(const Scaled& a, const Scaled& b) noexcept;

// The mantissas of a and b in one unit (that of the larger where they differ),
// for sums and differences of the two.
std::pair<double, double> in_one_unit(const Scaled& a, const Scaled& b) noexcept;

// The deviations from a mean, for the tests, intervals and effect sizes. On
// data that share many leading digits (1000000000000.4, 1000000000000.3, ...)
// a plain running sum puts the mean off by more than the spread, and the
// squares carry that error. Here the mean comes from a pairwise sum, close to
// the data, so that x - base is exact there, and the mean of those residuals
// corrects it.

// Pairwise sum: runs of up to 128 values in eight running sums, runs joined by
// halving. Its error grows with log n where a running sum's grows with n.
double pairwise_sum(std::span<const double> values);

// A mean held as base + offset; a deviation (x - base) - offset keeps every
// digit the values carry beyond their common leading ones.
struct Centre {
  double base = 0.0;
  double offset = 0.0;

  // Without an offset the base as it is, so that the mean of zeros keeps their sign.
  double value() const noexcept { return offset == 0.0 ? base : base + offset; }
  double deviation(double x) const noexcept { return (x - base) - offset; }
};

// a - b, the two bases subtracted first: between close means that is exact.
inline double difference(const Centre& a, const Centre& b) noexcept {
  return (a.base - b.base) + (a.offset - b.offset);
}

// The mean of at least one value and the sum of squared deviations from it,
// in two passes: the pairwise sum, then the residuals about its mean and their
// squares together.
struct Spread {
  Centre centre;
  double squares = -0.0;
};
Spread spread_of(std::span<const double> values);

// Sum of the squared deviations from the centre c.
double squared_deviations(std::span<const double> values, const Centre& c);

// Samples whose spreads are combined (two samples, the groups of a layout),
// each in a unit: one shared unit, that of their joint largest finite
// magnitude, where every sample's spread keeps its digits in it (its largest
// magnitude at most 2^400 below that unit, so that squares of deviations down
// to 2^-52 of it stay normal); otherwise each in its own, and the statistics
// combine spreads held in different units. The shared unit gives the same
// bits whatever the data's scale; a sample near 1e300 beside one near 1e-300
// keeps both spreads.
std::vector<InUnit> in_units(std::span<const std::span<const double>> samples);

inline std::vector<std::span<const double>> spans_of(const std::vector<std::vector<double>>& groups) {
  return {groups.begin(), groups.end()};
}

// The difference of two means held in the units 2^ea and 2^eb. In one unit it
// is the plain difference; otherwise both are brought to the unit of the
// larger mean, where the smaller loses only digits far below the difference.
Scaled centre_gap(const Centre& a, int ea, const Centre& b, int eb);

// The sums of squares of a one-way layout: between the group means, within
// the groups and, when asked, of all values about the grand mean, each in the
// units 2^e_between, 2^e_within, 2^e_total. The groups are in the units
// in_units gives them; where they all share one, the three sums share its
// square. The caller has checked that no group is empty; n is the number of
// values.
struct OneWaySums {
  double between = -0.0, within = -0.0, total = -0.0;
  int e_between = 0, e_within = 0, e_total = 0;
};
OneWaySums one_way_sums(const std::vector<InUnit>& groups, std::size_t n, bool with_total);

}  // namespace rovezi_rador::internal
