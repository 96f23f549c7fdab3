#include "rovezi_rador/effect_size.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"

namespace rovezi_rador::effect_size {

using internal::as_f64;
using internal::Spread;
using internal::spread_of;

namespace {

// The sums of squares of a one-way layout after the checks both eta² and ω² make.
struct Layout {
  internal::OneWaySums ss;
  std::size_t n = 0, k = 0;
};

Layout one_way(const std::vector<std::vector<double>>& groups) {
  Layout l;
  l.k = groups.size();
  if (l.k < 2) throw StatsError::insufficient_data(2, l.k);
  for (const auto& g : groups) l.n += g.size();
  if (l.n == 0) throw StatsError::empty_input();
  for (const auto& g : groups)
    if (g.empty()) throw StatsError::empty_input();
  // The ratios of the sums of squares do not depend on the units of the groups.
  l.ss = internal::one_way_sums(internal::in_units(internal::spans_of(groups)), l.n, true);
  return l;
}

// Two samples in the units in_units gives, and the difference of their means.
struct TwoSamples {
  Spread a, b;
  int ea = 0, eb = 0;
  internal::Scaled gap;
};

TwoSamples spreads_of(std::span<const double> a, std::span<const double> b) {
  const std::span<const double> given[2] = {a, b};
  const std::vector<internal::InUnit> unit = internal::in_units(given);
  TwoSamples s{spread_of(unit[0].values), spread_of(unit[1].values), unit[0].e, unit[1].e, {}};
  s.gap = internal::centre_gap(s.a.centre, s.ea, s.b.centre, s.eb);
  return s;
}

}  // namespace

double cohens_d(std::span<const double> group1, std::span<const double> group2) {
  if (group1.size() < 2) throw StatsError::insufficient_data(2, group1.size());
  if (group2.size() < 2) throw StatsError::insufficient_data(2, group2.size());
  const TwoSamples s = spreads_of(group1, group2);
  const double na = as_f64(group1.size()), nb = as_f64(group2.size());
  const double va = s.a.squares / (na - 1.0), vb = s.b.squares / (nb - 1.0);
  const internal::Scaled terms[2] = {{(na - 1.0) * va, 2 * s.ea}, {(nb - 1.0) * vb, 2 * s.eb}};
  internal::Scaled pooled = internal::sum_of_nonnegative(terms);
  pooled.m /= na + nb - 2.0;
  if (pooled.m == 0.0) return 0.0;
  return internal::over_root(s.gap, pooled);
}

double hedges_g(std::span<const double> group1, std::span<const double> group2) {
  const double d = cohens_d(group1, group2);
  const double n = as_f64(group1.size() + group2.size());
  return d * (1.0 - 3.0 / (4.0 * n - 9.0));
}

double glass_delta(std::span<const double> treatment, std::span<const double> control) {
  if (treatment.size() < 2) throw StatsError::insufficient_data(2, treatment.size());
  if (control.size() < 2) throw StatsError::insufficient_data(2, control.size());
  const TwoSamples s = spreads_of(treatment, control);
  const internal::Scaled vc{s.b.squares / (as_f64(control.size()) - 1.0), 2 * s.eb};
  if (vc.m == 0.0) return 0.0;
  return internal::over_root(s.gap, vc);
}

double eta_squared(const std::vector<std::vector<double>>& groups) {
  const Layout l = one_way(groups);
  if (l.ss.total == 0.0) return 0.0;
  // The between sum is part of the total: a ratio above 1 is rounding.
  return std::min(std::ldexp(l.ss.between / l.ss.total, l.ss.e_between - l.ss.e_total), 1.0);
}

double omega_squared(const std::vector<std::vector<double>>& groups) {
  const Layout l = one_way(groups);
  if (l.n == l.k) return 0.0;
  const auto [between, within] =
      internal::in_one_unit({l.ss.between, l.ss.e_between}, {l.ss.within, l.ss.e_within});
  const double ms_within = within / as_f64(l.n - l.k);
  const double denominator = between + within + ms_within;
  if (denominator == 0.0) return 0.0;
  return (between - (as_f64(l.k) - 1.0) * ms_within) / denominator;
}

double point_biserial(std::span<const std::uint8_t> flags, std::span<const double> given) {
  if (flags.size() != given.size()) throw StatsError::length_mismatch(flags.size(), given.size());
  const std::size_t n = given.size();
  if (n < 2) throw StatsError::insufficient_data(2, n);
  std::size_t n1 = 0;
  for (std::size_t i = 0; i < n; ++i) n1 += flags[i] ? 1 : 0;
  const std::size_t n0 = n - n1;
  if (n1 == 0 || n0 == 0) throw StatsError::insufficient_data(1, 0);
  // r does not depend on the unit of the values; in that of their largest
  // magnitude the variance stays inside the double range.
  const internal::InUnit unit = internal::in_own_unit(given);
  const std::span<const double> values = unit.values;
  const double fn = as_f64(n);
  const Spread all = spread_of(values);
  const internal::Centre& m = all.centre;
  const double var = all.squares / fn;
  if (var == 0.0) return 0.0;
  // The two group means as deviations from the overall mean, which keep the
  // digits the values share.
  double s1 = -0.0, s0 = -0.0;
  for (std::size_t i = 0; i < n; ++i) (flags[i] ? s1 : s0) += m.deviation(values[i]);
  const double gap = s1 / as_f64(n1) - s0 / as_f64(n0);
  return gap / std::sqrt(var) * std::sqrt(as_f64(n1) * as_f64(n0) / (fn * fn));
}

double cramers_v(const std::vector<std::vector<double>>& rows, std::size_t n_rows, std::size_t n_cols) {
  if (rows.size() != n_rows) throw StatsError::length_mismatch(n_rows, rows.size());
  for (const auto& r : rows) {
    if (r.size() != n_cols) throw StatsError::length_mismatch(n_cols, r.size());
  }
  if (n_rows < 2 || n_cols < 2) throw StatsError::insufficient_data(2, std::min(n_rows, n_cols));
  // The table in the unit of its largest count, which V does not depend on:
  // the squares of the chi-square stay inside the double range.
  double big = 0.0;
  for (const auto& r : rows) big = std::max(big, internal::largest_magnitude(r));
  const int e = internal::unit_exponent(big);
  std::vector<internal::InUnit> table;
  table.reserve(n_rows);
  for (const auto& r : rows) table.emplace_back(r, e);
  std::vector<double> row_total(n_rows, -0.0), col_total(n_cols, -0.0);
  double total = -0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t j = 0; j < n_cols; ++j) {
      const double c = table[i].values[j];
      row_total[i] += c;
      col_total[j] += c;
      total += c;
    }
  }
  if (total == 0.0) throw StatsError::empty_input();
  double chi2 = -0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t j = 0; j < n_cols; ++j) {
      const double expected = row_total[i] * col_total[j] / total;
      if (expected == 0.0) continue;
      const double d = table[i].values[j] - expected;
      chi2 += d * d / expected;
    }
  }
  const double q = as_f64(std::min(n_rows, n_cols) - 1);
  const double tq = total * q;
  if (tq == 0.0) return 0.0;
  return std::sqrt(chi2 / tq);
}

double cohens_w(std::span<const double> observed_given, std::span<const double> expected_given) {
  if (observed_given.size() != expected_given.size())
    throw StatsError::length_mismatch(expected_given.size(), observed_given.size());
  if (observed_given.empty()) throw StatsError::empty_input();
  // Both in the unit of their largest count, which w does not depend on.
  const int e = internal::unit_exponent(
      std::max(internal::largest_magnitude(observed_given), internal::largest_magnitude(expected_given)));
  const internal::InUnit observed_unit(observed_given, e), expected_unit(expected_given, e);
  const std::span<const double> observed = observed_unit.values, expected = expected_unit.values;
  double chi2 = -0.0, total = -0.0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const double e = expected[i];
    if (e == 0.0) continue;
    const double d = observed[i] - e;
    chi2 += d * d / e;
    total += observed[i];
  }
  if (total == 0.0) return 0.0;
  return std::sqrt(chi2 / total);
}

}  // namespace rovezi_rador::effect_size
