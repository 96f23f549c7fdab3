#include "rovezi_rador/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/distributions/student_t.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/hypothesis.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::regression {

using voveve_zida::tensor::Tensor;
using Qr = voveve_zida::linalg::decomp::qr::QrDecomposition<double>;
namespace blas = voveve_zida::linalg::blas;

Tensor<double> with_intercept(const Tensor<double>& x) {
  const std::size_t n = x.shape()[0], p = x.shape()[1], k = p + 1;
  // Appended row by row, with no zero-fill pass before it, and a Ctrl-C check every run of rows.
  std::vector<double> design = voveve_zida::tensor::buffer::reserved<double>(n * k);
  const double* src = x.data().data();
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(k);
    design.push_back(1.0);
    design.insert(design.end(), src + i * p, src + i * p + p);
  }
  return Tensor<double>::from_vec_or_fault(std::move(design), {n, k});
}

std::vector<double> inverse_gram_diagonal(const Qr& factors) {
  const std::size_t k = factors.n();
  const double* r = factors.qr().data();  // R's entries above the diagonal, row stride k
  const double* d = factors.rdiag().data();
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(k);
  out.resize(k, 0.0);
  std::vector<double> column = voveve_zida::tensor::buffer::reserved<double>(k);
  column.resize(k, 0.0);
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < k; ++j) {
    cancel.add(j * j / 2 + 1);
    // Column j of R⁻¹ by back substitution on e_j; its rows past j are 0.
    column[j] = 1.0 / d[j];
    for (std::size_t i = j; i-- > 0;) {
      double sum = 0.0;
      for (std::size_t l = i + 1; l <= j; ++l) sum += r[i * k + l] * column[l];
      column[i] = -sum / d[i];
    }
    for (std::size_t i = 0; i <= j; ++i) out[i] += column[i] * column[i];
  }
  return out;
}

namespace {

// Sums of squares of data within 2^±256 of 1 neither overflow nor underflow.
constexpr int kPlainExponent = 256;

OlsResult ols_fit(const Tensor<double>& x, std::span<const double> y);

}  // namespace

void require_finite(std::span<const double> values, const char* name) {
  base::CancelCounter cancel;
  for (const double v : values) {
    cancel.add();
    if (!std::isfinite(v)) throw StatsError::invalid_parameter(name, "must not contain NaN or infinity");
  }
}

int largest_exponent(const double* v, std::size_t n, std::size_t stride) {
  double big = 0.0;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    const double a = std::fabs(v[i * stride]);
    if (std::isfinite(a)) big = std::max(big, a);
  }
  return big > 0.0 ? std::ilogb(big) : 0;
}

// Data far from unit scale (entries of 1e-300 or 1e300, whose squares leave
// the double range) is fitted with y and every column divided by a power of
// two near its largest magnitude, which changes no digit, and the coefficients,
// standard errors and residuals are brought back; R², t, p and F do not depend
// on the units. Other data is fitted as it is.
OlsResult ols(const Tensor<double>& x, std::span<const double> y) {
  if (x.shape().size() != 2) throw StatsError::invalid_parameter("x", "must be a 2-D tensor");
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  if (y.size() != n) throw StatsError::length_mismatch(n, y.size());
  if (n < p + 2) throw StatsError::insufficient_data(p + 2, n);
  require_finite(x.data(), "x");
  require_finite(y, "y");
  const double* src = x.data().data();
  const int ey = largest_exponent(y.data(), n, 1);
  std::vector<int> ex(p);
  bool plain = std::abs(ey) <= kPlainExponent;
  for (std::size_t j = 0; j < p; ++j) {
    base::check_cancel();
    ex[j] = largest_exponent(src + j, n, p);
    plain = plain && std::abs(ex[j]) <= kPlainExponent;
  }
  if (plain) return ols_fit(x, y);

  base::require_memory(base::bytes_for(n, (p + 1) * sizeof(double)), "the regression data in unit scale");
  std::vector<double> xs(src, src + n * p), ys(y.begin(), y.end());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    ys[i] = std::ldexp(ys[i], -ey);
    for (std::size_t j = 0; j < p; ++j) xs[i * p + j] = std::ldexp(xs[i * p + j], -ex[j]);
  }
  OlsResult r = ols_fit(Tensor<double>::from_vec_or_fault(std::move(xs), {n, p}), ys);
  for (std::size_t j = 0; j <= p; ++j) {
    const int e = j == 0 ? ey : ey - ex[j - 1];
    r.coefficients[j] = std::ldexp(r.coefficients[j], e);
    r.std_errors[j] = std::ldexp(r.std_errors[j], e);
  }
  for (double& v : r.residuals) v = std::ldexp(v, ey);
  return r;
}

namespace {

OlsResult ols_fit(const Tensor<double>& x, std::span<const double> y) {
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::size_t k = p + 1;

  const Tensor<double> design = with_intercept(x);
  const Tensor<double> response = Tensor<double>::from_slice(y, {n});
  OlsResult r;
  const Qr factors = base::error::rewrap<StatsError>([&] { return Qr::decompose(design); });
  r.coefficients = base::error::rewrap<StatsError>([&] { return factors.solve(response); }).data();
  const Tensor<double> beta = Tensor<double>::from_slice(r.coefficients, {k});
  const Tensor<double> fitted = base::error::rewrap<StatsError>([&] { return blas::matvec(design, beta); });

  r.residuals.resize(n);
  double ssr = 0.0, sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    r.residuals[i] = y[i] - fitted.data()[i];
    ssr += r.residuals[i] * r.residuals[i];
    sum += y[i];
  }
  const double mean = sum / static_cast<double>(n);
  double sst = 0.0;
  for (std::size_t i = 0; i < n; ++i) sst += (y[i] - mean) * (y[i] - mean);

  const double fn = static_cast<double>(n), df = static_cast<double>(n - p - 1);
  if (sst > 0.0) {
    r.r_squared = 1.0 - ssr / sst;
    r.r_squared_adj = 1.0 - (fn - 1.0) * (1.0 - r.r_squared) / (fn - static_cast<double>(k));
  } else {
    r.r_squared = r.r_squared_adj = 1.0;
  }

  // solve() refused a design without full column rank, so R is invertible.
  const std::vector<double> inverse = inverse_gram_diagonal(factors);
  const double sigma2 = ssr / df;
  const distributions::student_t::StudentT t_dist(df);
  for (std::size_t j = 0; j < k; ++j) {
    const double v = sigma2 * inverse[j];
    const double se = v > 0.0 ? std::sqrt(v) : 0.0;
    r.std_errors.push_back(se);
    if (se > 0.0) {
      const double t = r.coefficients[j] / se;
      r.t_statistics.push_back(t);
      // 2 (1 - F(|t|)) as 2 F(-|t|): the lower tail keeps its digits.
      r.p_values.push_back(2.0 * t_dist.cdf(-std::fabs(t)));
    } else {
      r.t_statistics.push_back(0.0);
      r.p_values.push_back(1.0);
    }
  }

  r.f_statistic = 0.0;
  r.f_p_value = 1.0;
  if (p >= 1 && sst > 0.0) {
    const double fp = static_cast<double>(p);
    r.f_statistic = (r.r_squared / fp) / ((1.0 - r.r_squared) / df);
    if (std::isinf(r.f_statistic)) {
      // A perfect fit: the upper tail of an infinite F is 0.
      r.f_p_value = 0.0;
    } else {
      r.f_p_value = hypothesis::f_upper(r.f_statistic, fp, df);
    }
  }
  r.n_obs = n;
  r.df_resid = n - p - 1;
  return r;
}

}  // namespace

}  // namespace rovezi_rador::regression
