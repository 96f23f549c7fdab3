#include "ondrel_ml/internal/projection.hpp"

#include <algorithm>
#include <cmath>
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
  for (std::size_t j = 0; j < f.s.size(); ++j) {
    const double v = f.s[j] * f.s[j] / d;
    out.total_variance += v;
    if (j < k) out.explained_variance.push_back(v);
  }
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
  // Only data without any variance has a total of 0, and then every ev is 0
  // too: its ratios are 0. Any other total, however small, is divided by.
  const double t = total == 0.0 ? 1.0 : total;
  std::vector<double> r(ev.size());
  for (std::size_t i = 0; i < ev.size(); ++i) r[i] = ev[i] / t;
  return r;
}

}  // namespace ondrel_ml::internal
