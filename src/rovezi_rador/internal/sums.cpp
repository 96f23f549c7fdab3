#include "rovezi_rador/internal/sums.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::internal {

// The passes below keep several running sums side by side, value i going to
// sum i mod their count, and add them up pairwise at the end: the additions
// of one sum do not wait on those of the others, and the order of every
// addition is the same on every machine. They go through the values a block
// at a time, with a Ctrl-C check between blocks; the inner loops stay free of
// it, so that they vectorise.

double ordered_sum(std::span<const double> values) {
  double s = -0.0;
  base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) s += values[i];
  });
  return s;
}

SumAndLargest ordered_sum_and_largest(std::span<const double> values) {
  constexpr double kMax = std::numeric_limits<double>::max();
  SumAndLargest out;
  base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      out.sum += values[i];
      const double a = std::fabs(values[i]);
      out.largest = a > out.largest && a <= kMax ? a : out.largest;
    }
  });
  return out;
}

double squared_deviations(std::span<const double> values, double m) {
  double s = -0.0;
  base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const double d = values[i] - m;
      s += d * d;
    }
  });
  return s;
}

double pairwise_sum(std::span<const double> values) {
  constexpr std::size_t kRun = 128;
  const std::size_t n = values.size();
  if (n > kRun) {
    // A check per node of a block or more: between two of them lie at most
    // two blocks' worth of additions.
    if (n >= kCancelBlock) base::check_cancel();
    const std::size_t half = n / 2 - n / 2 % 8;
    return pairwise_sum(values.first(half)) + pairwise_sum(values.subspan(half));
  }
  double s[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += values[i + j];
  for (std::size_t j = 0; i < n; ++i, ++j) s[j] += values[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

bool all_equal(std::span<const double> values) noexcept {
  return std::all_of(values.begin(), values.end(), [&](double v) { return v == values.front(); });
}

double largest_magnitude(std::span<const double> values) {
  // Four running maxima, so that the comparisons do not wait on each other.
  // NaN compares false and an infinity fails the test: both count as 0.
  constexpr double kMax = std::numeric_limits<double>::max();
  double big[4] = {0.0, 0.0, 0.0, 0.0};
  base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    std::size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        const double a = std::fabs(values[i + j]);
        big[j] = a > big[j] && a <= kMax ? a : big[j];
      }
    }
    for (; i < i1; ++i) {
      const double a = std::fabs(values[i]);
      big[0] = a > big[0] && a <= kMax ? a : big[0];
    }
  });
  return std::max(std::max(big[0], big[1]), std::max(big[2], big[3]));
}

int unit_exponent(double big) noexcept {
  if (!(big > 0.0)) return 0;
  const int e = std::ilogb(big);
  return e >= -kPlainReach && e < kPlainReach ? 0 : e;
}

InUnit::InUnit(std::span<const double> given, int unit) : values(given), e(unit) {
  if (e == 0) return;
  held = voveve_zida::tensor::buffer::reserved<double>(given.size());
  // A product with a power of two is rounded once, as ldexp is, and vectorises.
  // 2^-e is a double for e >= -1023; below (subnormal data) the values are
  // brought up in two exact steps.
  const std::size_t n = given.size();
  if (e >= -1023) {
    const double f = std::ldexp(1.0, -e);
    base::in_runs(n, kCancelBlock, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) held.push_back(given[i] * f);
    });
  } else {
    const double f1 = 0x1.0p600, f2 = std::ldexp(1.0, -e - 600);
    base::in_runs(n, kCancelBlock, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) held.push_back(given[i] * f1 * f2);
    });
  }
  values = held;
}

InUnit in_own_unit(std::span<const double> values) {
  return InUnit(values, unit_exponent(largest_magnitude(values)));
}

Scaled sum_of_nonnegative(std::span<const Scaled> terms) {
  bool one_unit = true, finite = true;
  for (const Scaled& t : terms) {
    one_unit = one_unit && t.e == terms.front().e;
    finite = finite && std::isfinite(t.m);
  }
  double sum = -0.0;
  if (one_unit || !finite) {
    // An infinity or NaN has no exponent; it is the sum whatever the units.
    for (const Scaled& t : terms) sum += t.m;
    return {sum, one_unit ? terms.front().e : 0};
  }
  int top = std::numeric_limits<int>::min();
  for (const Scaled& t : terms)
    if (t.m != 0.0) top = std::max(top, exponent_of(t));
  if (top == std::numeric_limits<int>::min()) return {0.0, 0};
  top -= top & 1;
  for (const Scaled& t : terms) sum += std::ldexp(t.m, t.e - top);
  return {sum, top};
}

double over_root(const Scaled& a, const Scaled& b) noexcept {
  return std::ldexp(a.m / std::sqrt(b.m), a.e - b.e / 2);
}

std::pair<double, double> in_one_unit(const Scaled& a, const Scaled& b) noexcept {
  if (a.e == b.e || !std::isfinite(a.m) || !std::isfinite(b.m)) return {a.m, b.m};
  // A zero is zero in the other's unit.
  if (a.m == 0.0 || b.m == 0.0) return {a.m, b.m};
  const int top = std::max(exponent_of(a), exponent_of(b));
  return {std::ldexp(a.m, a.e - top), std::ldexp(b.m, b.e - top)};
}

Spread spread_of(std::span<const double> values) {
  const double n = as_f64(values.size());
  Spread out;
  const double base = out.centre.base = pairwise_sum(values) / n;
  double r[4] = {-0.0, -0.0, -0.0, -0.0}, q[4] = {-0.0, -0.0, -0.0, -0.0};
  ::base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    std::size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        const double d = values[i + j] - base;
        r[j] += d;
        q[j] += d * d;
      }
    }
    for (std::size_t j = 0; i < i1; ++i, ++j) {
      const double d = values[i] - base;
      r[j] += d;
      q[j] += d * d;
    }
  });
  const double residual = (r[0] + r[1]) + (r[2] + r[3]);
  out.squares = (q[0] + q[1]) + (q[2] + q[3]);
  // With an infinite or NaN mean the residuals are NaN: the mean stays as it
  // is, as a plain mean would.
  if (!std::isfinite(base)) return out;
  out.centre.offset = residual / n;
  // The squares about the base exceed those about the mean by n offset²,
  // a sliver of them: the base is within a few units in the last place of
  // the mean. Rounding must not take a spread of (nearly) equal values below 0.
  out.squares -= residual * out.centre.offset;
  if (out.squares < 0.0) out.squares = 0.0;
  return out;
}

double squared_deviations(std::span<const double> values, const Centre& c) {
  double q[4] = {-0.0, -0.0, -0.0, -0.0};
  base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    std::size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        const double d = c.deviation(values[i + j]);
        q[j] += d * d;
      }
    }
    for (std::size_t j = 0; i < i1; ++i, ++j) {
      const double d = c.deviation(values[i]);
      q[j] += d * d;
    }
  });
  return (q[0] + q[1]) + (q[2] + q[3]);
}

std::vector<InUnit> in_units(std::span<const std::span<const double>> samples) {
  constexpr int kSharedReach = 400;
  std::vector<double> big = voveve_zida::tensor::buffer::reserved<double>(samples.size());
  double top = 0.0;
  for (const std::span<const double> s : samples) {
    big.push_back(largest_magnitude(s));
    top = std::max(top, big.back());
  }
  const int shared = unit_exponent(top);
  bool one_unit = true;
  for (const double b : big) one_unit = one_unit && (b == 0.0 || std::ilogb(b) - shared >= -kSharedReach);
  std::vector<InUnit> out;
  out.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out.emplace_back(samples[i], one_unit ? shared : unit_exponent(big[i]));
  return out;
}

namespace {

// The exponent of |c| in units of 2^e, or INT_MIN for a zero or non-finite centre.
int centre_exponent(const Centre& c, int e) {
  const double m = std::fabs(c.value());
  return m > 0.0 && m <= std::numeric_limits<double>::max() ? std::ilogb(m) + e
                                                             : std::numeric_limits<int>::min();
}

Centre rescaled(const Centre& c, int by) { return {std::ldexp(c.base, by), std::ldexp(c.offset, by)}; }

}  // namespace

Scaled centre_gap(const Centre& a, int ea, const Centre& b, int eb) {
  if (ea == eb) return {difference(a, b), ea};
  int top = std::max(centre_exponent(a, ea), centre_exponent(b, eb));
  // Both zero, or one not finite: the difference is 0, an infinity or NaN in any unit.
  if (top == std::numeric_limits<int>::min()) top = std::max(ea, eb);
  return {difference(rescaled(a, ea - top), rescaled(b, eb - top)), top};
}

OneWaySums one_way_sums(const std::vector<InUnit>& groups, std::size_t n, bool with_total) {
  const std::size_t k = groups.size();
  std::vector<Spread> spreads = voveve_zida::tensor::buffer::reserved<Spread>(k);
  bool one_unit = true;
  for (const InUnit& g : groups) {
    spreads.push_back(spread_of(g.values));
    one_unit = one_unit && g.e == groups.front().e;
  }
  // The means in one unit: the groups' own where they share it, otherwise that
  // of the largest mean, beside which a mean that underflows is negligible.
  int em = groups.front().e;
  if (!one_unit) {
    em = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < k; ++i) em = std::max(em, centre_exponent(spreads[i].centre, groups[i].e));
    if (em == std::numeric_limits<int>::min()) em = groups.front().e;
    for (std::size_t i = 0; i < k; ++i) spreads[i].centre = rescaled(spreads[i].centre, groups[i].e - em);
  }
  // The grand mean as the weighted mean of the group bases (which lies among
  // the data), corrected by the groups' own residual means.
  double weighted = -0.0;
  for (std::size_t i = 0; i < k; ++i) weighted += as_f64(groups[i].values.size()) * spreads[i].centre.base;
  Centre grand{weighted / as_f64(n), 0.0};
  if (std::isfinite(grand.base)) {
    double residual = -0.0;
    for (std::size_t i = 0; i < groups.size(); ++i)
      residual += as_f64(groups[i].values.size()) * difference(spreads[i].centre, Centre{grand.base, 0.0});
    grand.offset = residual / as_f64(n);
  }
  OneWaySums s;
  for (std::size_t i = 0; i < k; ++i) {
    const double gap = difference(spreads[i].centre, grand);
    s.between += as_f64(groups[i].values.size()) * gap * gap;
  }
  s.e_between = 2 * em;
  if (one_unit) {
    for (const Spread& sp : spreads) s.within += sp.squares;
    if (with_total)
      for (const InUnit& g : groups) s.total += squared_deviations(g.values, grand);
    s.e_within = s.e_total = 2 * em;
    return s;
  }
  // Groups in units of their own: the within sum adds each group's squares in
  // its unit, and the total is between + within, both sums of squares, so no
  // group's values need to meet a grand mean far outside their range.
  std::vector<Scaled> squares = voveve_zida::tensor::buffer::reserved<Scaled>(k);
  for (std::size_t i = 0; i < k; ++i) squares.push_back({spreads[i].squares, 2 * groups[i].e});
  const Scaled within = sum_of_nonnegative(squares);
  s.within = within.m;
  s.e_within = within.e;
  if (with_total) {
    const Scaled parts[2] = {{s.between, s.e_between}, within};
    const Scaled total = sum_of_nonnegative(parts);
    s.total = total.m;
    s.e_total = total.e;
  }
  return s;
}

}  // namespace rovezi_rador::internal
