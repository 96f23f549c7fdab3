#pragma once
// Least squares with an intercept for the time-series regressions (VAR,
// Granger test, unit-root test). The constant is taken out by centring every
// column on its mean, and each centred column is divided by a power of two near
// its root mean square before the Householder QR solve. Centring keeps the
// digits of series that sit far from zero (a level of 1e7 with a spread of 1);
// the power-of-two scaling is exact, so the fit does not depend on the data's
// scale and no sum of squares overflows or underflows. Ratios of the scaled
// quantities (t and F statistics) are free of units.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::internal {

struct CentredFit {
  // w x k, row-major: the weight of regressor j in the equation of target i at j * k + i.
  std::vector<double> slopes;
  std::vector<double> intercepts;  // k
  // The same fit in the scaled units (regressor j divided by x_scale[j],
  // target i by y_scale[i]): slopes, residual sums of squares and the
  // diagonal of the inverse of the centred design's Gram matrix.
  std::vector<double> scaled_slopes;
  std::vector<double> scaled_rss;
  std::vector<double> scaled_inverse_gram_diagonal;
  std::vector<double> x_scale, y_scale;
};

// x: n rows of w regressors (without the constant), y: n rows of k targets,
// both row-major. StatsError::SingularMatrix when the centred regressors do
// not have full column rank (a constant regressor among them, or NaN).
CentredFit centred_fit(std::span<const double> x, std::size_t w, std::span<const double> y, std::size_t k,
                       std::size_t n);

}  // namespace rovezi_rador::internal
