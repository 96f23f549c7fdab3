#include "ondrel_ml/metrics/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

double rmse(Values y_true, Values y_pred) { return std::sqrt(mse(y_true, y_pred)); }

double r2_score(Values y_true, Values y_pred) {
  internal::require_pairs(y_true, y_pred);
  const double n = static_cast<double>(y_true.size());
  double sum = 0.0;
  for (double t : y_true) sum += t;
  const double mean = sum / n;
  const double ss_res = sum_squared_error(y_true, y_pred);
  double ss_tot = 0.0;
  for (double t : y_true) ss_tot += (t - mean) * (t - mean);
  // A constant y_true need not give ss_tot 0 (its mean may round), and a
  // y_true so small that its squares underflow gives 0 however it varies.
  const bool constant = std::all_of(y_true.begin(), y_true.end(), [&](double t) { return t == y_true[0]; });
  if (constant || ss_tot == 0.0) return 0.0;
  return 1.0 - ss_res / ss_tot;
}

}  // namespace ondrel_ml::metrics::regression
