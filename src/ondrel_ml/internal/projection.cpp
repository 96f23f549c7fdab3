#include "ondrel_ml/internal/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace ondrel_ml::internal {

Axes leading_axes(std::vector<double> a, std::size_t n, std::size_t p, std::size_t k) {
  using Svd = voveve_zida::linalg::decomp::svd::SvdDecomposition<double>;
  auto f = base::error::rewrap<MlError>([&] {
    return Svd::right_factors(Tensor<double>::from_vec(std::move(a), {n, p}));
  });
  const double d = n >= 2 ? static_cast<double>(n - 1) : 1.0;
  Axes out;
  out.components.assign(f.vt.begin(), f.vt.begin() + static_cast<std::ptrdiff_t>(k * p));
  out.singular_values.assign(f.s.begin(), f.s.begin() + static_cast<std::ptrdiff_t>(k));
  out.explained_variance.reserve(k);
  // The variances are formed from the singular values divided by the power
  // of two at or below the largest, and scaled back by its square at the
  // end: data scaled by 2^e gives variances scaled by exactly 2^(2e)
  // wherever they exist, even where a singular value's square alone would
  // not.
  const int e = !f.s.empty() && std::isfinite(f.s.front()) && f.s.front() > 0.0 ? std::ilogb(f.s.front()) : 0;
  for (std::size_t j = 0; j < f.s.size(); ++j) {
    const double u = std::ldexp(f.s[j], -e);
    const double v = u * u / d;
    out.total_variance += v;
    if (j < k) out.explained_variance.push_back(std::ldexp(v, 2 * e));
  }
  const double unit_total = out.total_variance;
  out.total_variance = std::ldexp(unit_total, 2 * e);
  // Beyond the double range the variances, and below its normal numbers the
  // total and so every ratio, would be silently wrong.
  if (std::isfinite(unit_total) &&
      (std::isinf(out.total_variance) ||
       (unit_total > 0.0 && out.total_variance < std::numeric_limits<double>::min())))
    throw MlError::refused("the variances of the data lie beyond the double range");
  return out;
}

Tensor<double> project(const Tensor<double>& x, const double* centre, const std::vector<double>& comp,
                       std::size_t k) {
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  // A block of rows is centred and transposed to [p, kBlock] so that each
  // component's sums run side by side over the block's rows: every sum keeps
  // its ascending feature order while the loop over rows vectorises.
  constexpr std::size_t kBlock = 32;
  std::vector<double> out(m * k);
  std::vector<double> bt(p * kBlock);
  const double* in = x.raw();
  for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
    const std::size_t rows = std::min(kBlock, m - i0);
    for (std::size_t r = 0; r < rows; ++r) {
      const double* row = in + (i0 + r) * p;
      for (std::size_t j = 0; j < p; ++j) bt[j * kBlock + r] = centre ? row[j] - centre[j] : row[j];
    }
    for (std::size_t c = 0; c < k; ++c) {
      const double* cc = comp.data() + c * p;
      double acc[kBlock] = {};
      for (std::size_t j = 0; j < p; ++j) {
        const double w = cc[j];
        const double* col = bt.data() + j * kBlock;
        for (std::size_t r = 0; r < kBlock; ++r) acc[r] += col[r] * w;
      }
      for (std::size_t r = 0; r < rows; ++r) out[(i0 + r) * k + c] = acc[r];
    }
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m, k}); });
}

std::vector<double> variance_ratio(const std::vector<double>& ev, double total) {
  // Data without variance explains none of it; the ratios of any other,
  // however small its variance, are those of the same data scaled up.
  std::vector<double> r(ev.size());
  for (std::size_t i = 0; i < ev.size(); ++i) r[i] = total == 0.0 ? 0.0 : ev[i] / total;
  return r;
}

}  // namespace ondrel_ml::internal
