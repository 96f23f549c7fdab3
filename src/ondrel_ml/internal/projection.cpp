#include "ondrel_ml/internal/projection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace ondrel_ml::internal {

namespace {

// Below this a total variance would make the ratios blow up (zero-variance data).
constexpr double kVarianceFloor = 1e-15;

}  // namespace

Axes leading_axes(std::vector<double> a, std::size_t n, std::size_t p, std::size_t k) {
  using Svd = voveve_zida::linalg::decomp::svd::SvdDecomposition<double>;
  auto f = error::from_core([&] {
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
  // The axes transposed to [p, k] let each output row gather its k sums
  // side by side, one feature at a time, so the sums keep their ascending
  // feature order while the loop over components vectorises.
  std::vector<double> ct(p * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < p; ++j) ct[j * k + c] = comp[c * p + j];
  const double* in = x.raw();
  std::vector<double> out = rows_filled(m, k, [&](std::size_t i, double* o) {
    const double* row = in + i * p;
    std::fill(o, o + k, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      const double v = centre ? row[j] - centre[j] : row[j];
      const double* cj = ct.data() + j * k;
      for (std::size_t c = 0; c < k; ++c) o[c] += v * cj[c];
    }
  });
  return error::from_core([&] { return Tensor<double>::from_vec(std::move(out), {m, k}); });
}

std::vector<double> variance_ratio(const std::vector<double>& ev, double total) {
  // a NaN total fails the comparison and is floored too
  const double t = total >= kVarianceFloor ? total : kVarianceFloor;
  std::vector<double> r(ev.size());
  for (std::size_t i = 0; i < ev.size(); ++i) r[i] = ev[i] / t;
  return r;
}

}  // namespace ondrel_ml::internal
