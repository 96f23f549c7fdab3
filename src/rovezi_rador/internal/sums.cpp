#include "rovezi_rador/internal/sums.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
  constexpr int kPlain = 256;
  if (!(big > 0.0)) return 0;
  const int e = std::ilogb(big);
  return e >= -kPlain && e < kPlain ? 0 : e;
}

InUnit::InUnit(std::span<const double> given, int e) : values(given) {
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

OneWaySums one_way_sums(const std::vector<InUnit>& groups, std::size_t n, bool with_total) {
  std::vector<Spread> spreads = voveve_zida::tensor::buffer::reserved<Spread>(groups.size());
  // The grand mean as the weighted mean of the group bases (which lies among
  // the data), corrected by the groups' own residual means.
  double weighted = -0.0;
  for (const InUnit& g : groups) {
    spreads.push_back(spread_of(g.values));
    weighted += as_f64(g.values.size()) * spreads.back().centre.base;
  }
  Centre grand{weighted / as_f64(n), 0.0};
  if (std::isfinite(grand.base)) {
    double residual = -0.0;
    for (std::size_t i = 0; i < groups.size(); ++i)
      residual += as_f64(groups[i].values.size()) * difference(spreads[i].centre, Centre{grand.base, 0.0});
    grand.offset = residual / as_f64(n);
  }
  OneWaySums s;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const double gap = difference(spreads[i].centre, grand);
    s.between += as_f64(groups[i].values.size()) * gap * gap;
    s.within += spreads[i].squares;
  }
  if (with_total)
    for (const InUnit& g : groups) s.total += squared_deviations(g.values, grand);
  return s;
}

}  // namespace rovezi_rador::internal
