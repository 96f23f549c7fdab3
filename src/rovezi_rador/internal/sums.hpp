#pragma once
// The sums of the summaries and correlations: each starts at -0.0 and adds in
// slice order, so results are reproducible to the bit.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::internal {

// Values between two questions to the host (Ctrl-C) in the passes below: a
// pass over a billion values takes seconds. A multiple of every count of
// running sums, so value i still goes to sum i mod their count.
inline constexpr std::size_t kCancelBlock = std::size_t{1} << 16;

double ordered_sum(std::span<const double> values);

// Sum of (x - m) * (x - m) over the values.
double squared_deviations(std::span<const double> values, double m);

inline double as_f64(std::size_t n) noexcept { return static_cast<double>(n); }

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

// Values in the unit 2^e: the given ones for e = 0, otherwise a copy times
// 2^-e (NaN and infinities as they are). Moves keep `values` valid.
struct InUnit {
  std::vector<double> held;
  std::span<const double> values;

  InUnit(std::span<const double> given, int e);
  InUnit(InUnit&&) noexcept = default;
  InUnit(const InUnit&) = delete;
  InUnit& operator=(const InUnit&) = delete;
  InUnit& operator=(InUnit&&) = delete;
};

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

// The sums of squares of a one-way layout: between the group means, within
// the groups and, when asked, of all values about the grand mean. The caller
// has checked that no group is empty; n is the number of values.
struct OneWaySums {
  double between = -0.0, within = -0.0, total = -0.0;
};
OneWaySums one_way_sums(const std::vector<InUnit>& groups, std::size_t n, bool with_total);

}  // namespace rovezi_rador::internal
