#include "ondrel_ml/metrics/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/pairs.hpp"

namespace ondrel_ml::metrics::regression {

namespace {

double sum_squared_error(Values t, Values p) {
  double s = 0.0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double d = t[i] - p[i];
    s += d * d;
  }
  return s;
}

struct Sums {
  double residual, total;
};

// The residual and total sums of squares of the values times 2^e, each in
// index order from 0 (the mean first, then the deviations); the residual runs
// over the positions both hold.
Sums squared_sums(Values t, Values p, int e) {
  const double n = static_cast<double>(t.size());
  double sum = 0.0;
  for (double v : t) sum += std::ldexp(v, e);
  const double mean = sum / n;
  Sums s{0.0, 0.0};
  for (std::size_t i = 0; i < std::min(t.size(), p.size()); ++i) {
    const double d = std::ldexp(t[i], e) - std::ldexp(p[i], e);
    s.residual += d * d;
  }
  for (double v : t) {
    const double d = std::ldexp(v, e) - mean;
    s.total += d * d;
  }
  return s;
}

}  // namespace

double mae(Values y_true, Values y_pred) {
  internal::require_pairs(y_true, y_pred);
  double s = 0.0;
  for (std::size_t i = 0; i < y_true.size(); ++i) s += std::fabs(y_true[i] - y_pred[i]);
  return s / static_cast<double>(y_true.size());
}

double mse(Values y_true, Values y_pred) {
  internal::require_pairs(y_true, y_pred);
  return sum_squared_error(y_true, y_pred) / static_cast<double>(y_true.size());
}

double rmse(Values y_true, Values y_pred) {
  internal::require_pairs(y_true, y_pred);
  // Where the squares of the errors could leave the double range, the root of
  // the mean square is formed in units of the largest error's power of two and
  // brought back exactly (the root of 4^-e times a value is 2^-e times its
  // root). An error beyond the range (values of opposite sign near the largest
  // double) takes each value in units of 2^1024.
  const std::size_t n = y_true.size();
  const double fn = static_cast<double>(n);
  double big = 0.0;
  bool overflows = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::fabs(y_true[i] - y_pred[i]);
    big = d > big ? d : big;
    overflows = overflows || (std::isinf(d) && std::isfinite(y_true[i]) && std::isfinite(y_pred[i]));
  }
  constexpr int kPlain = 256;
  const bool finite = big > 0.0 && big <= std::numeric_limits<double>::max();
  const int e = overflows ? std::numeric_limits<double>::max_exponent : finite ? std::ilogb(big) : 0;
  // no error, a NaN or infinite one, or squares well inside the range
  if (!overflows && e >= -kPlain && e < kPlain) return std::sqrt(sum_squared_error(y_true, y_pred) / fn);
  // 2^-e in two exact factors where it is not a double (subnormal errors)
  const double f1 = e < -1023 ? 0x1.0p600 : 1.0;
  const double f2 = std::ldexp(1.0, e < -1023 ? -e - 600 : -e);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = overflows ? y_true[i] * f1 * f2 - y_pred[i] * f1 * f2 : (y_true[i] - y_pred[i]) * f1 * f2;
    s += d * d;
  }
  return std::ldexp(std::sqrt(s / fn), e);
}

double r2_score(Values y_true, Values y_pred) {
  internal::require_pairs(y_true, y_pred);
  return r2_unchecked(y_true, y_pred);
}

double r2_unchecked(Values y_true, Values y_pred) {
  // An empty or constant y_true scores 0; a constant one need not give
  // ss_tot 0, since its mean may round.
  if (std::all_of(y_true.begin(), y_true.end(), [&](double t) { return t == y_true[0]; })) return 0.0;
  Sums s = squared_sums(y_true, y_pred, 0);
  // Values whose squares leave the normal range are summed in units of a
  // power of two near the largest true magnitude: the ratio is unchanged.
  constexpr double kLow = 0x1.0p-969, kHigh = 0x1.0p+968;
  if (!(s.total >= kLow && s.total <= kHigh)) {
    double big = 0.0;
    for (double t : y_true) big = std::fmax(big, std::fabs(t));
    if (big > 0.0 && std::isfinite(big)) s = squared_sums(y_true, y_pred, -(std::ilogb(big) + 1));
  }
  if (s.total == 0.0) return 0.0;
  return 1.0 - s.residual / s.total;
}

}  // namespace ondrel_ml::metrics::regression
