#include "ondrel_ml/internal/projection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace ondrel_ml::internal {

namespace {

// ilogb of the largest finite magnitude among n values; 0 when none is nonzero.
int largest_exponent(const double* v, std::size_t n) {
  double big = 0.0;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    const double a = std::fabs(v[i]);
    if (std::isfinite(a)) big = std::max(big, a);
  }
  return big > 0.0 ? std::ilogb(big) : 0;
}

// Values below 2^(e+1): a column's sum stays below 2^(e+1+bit_width(n)),
// a centred value below 2^(e+2), and the lengths the SVD forms below
// 2^(e+2+bit_width(n)+bit_width(p)).
bool sums_in_range(int e, std::size_t n, std::size_t p) {
  return e + 2 + std::bit_width(n) + std::bit_width(p) < std::numeric_limits<double>::max_exponent;
}

}  // namespace

Centred centred_columns(const double* x, std::size_t n, std::size_t p) {
  Centred c;
  c.mean.assign(p, 0.0);
  // A column whose sum could overflow (values near the largest double) is
  // summed, and centred, in units of the power of two at or below its
  // largest magnitude; the others as they are.
  std::vector<double> big(p, 0.0);
  // A column of one value is centred to exact zeros, with that value as its
  // mean: the mean of n copies may round away from it, and near the top of
  // the range the rounding alone would square beyond it.
  std::vector<char> varies(p, 0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      const double a = std::fabs(x[i * p + j]);
      if (std::isfinite(a)) big[j] = std::max(big[j], a);
      varies[j] |= static_cast<char>(x[i * p + j] != x[j]);
    }
  }
  std::vector<int> unit(p, 0);
  for (std::size_t j = 0; j < p; ++j) {
    const int e = big[j] > 0.0 ? std::ilogb(big[j]) : 0;
    if (e + 1 + std::bit_width(n) >= std::numeric_limits<double>::max_exponent) unit[j] = e;
  }
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      const double v = x[i * p + j];
      c.mean[j] += unit[j] == 0 ? v : std::ldexp(v, -unit[j]);
    }
  }
  for (std::size_t j = 0; j < p; ++j)
    c.mean[j] = varies[j] ? c.mean[j] / static_cast<double>(n) : unit[j] == 0 ? x[j] : std::ldexp(x[j], -unit[j]);
  c.values = voveve_zida::tensor::buffer::reserved<double>(n * p);
  bool overflowed = false;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      const double v = x[i * p + j];
      const double d = unit[j] == 0 ? v - c.mean[j] : std::ldexp(std::ldexp(v, -unit[j]) - c.mean[j], unit[j]);
      overflowed = overflowed || (std::isinf(d) && std::isfinite(v));
      c.values.push_back(d);
    }
  }
  // A mean is at most its column's largest magnitude, so it comes back in range.
  for (std::size_t j = 0; j < p; ++j) c.mean[j] = std::ldexp(c.mean[j], unit[j]);
  if (!overflowed) return c;
  // Some value less its column's mean lies beyond the double range (a
  // column spanning it from one end to the other): every value is centred in
  // units of the power of two at or below the largest magnitude.
  c.exponent = largest_exponent(x, n * p);
  c.values.clear();
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j)
      c.values.push_back(std::ldexp(x[i * p + j], -c.exponent) - std::ldexp(c.mean[j], -c.exponent));
  }
  return c;
}

Axes leading_axes(std::vector<double> a, std::size_t n, std::size_t p, std::size_t k, int unit_exponent) {
  using Svd = voveve_zida::linalg::decomp::svd::SvdDecomposition<double>;
  // Data near the largest double (uncentred) is decomposed in units of its
  // largest magnitude, so that its variances are refused below rather than
  // a singular value by the decomposition.
  const int top = largest_exponent(a.data(), a.size());
  if (!sums_in_range(top, n, p)) {
    base::CancelCounter cancel;
    for (double& v : a) {
      cancel.add();
      v = std::ldexp(v, -top);
    }
    unit_exponent += top;
  }
  auto f = base::error::rewrap<MlError>([&] {
    return Svd::right_factors(Tensor<double>::from_vec(std::move(a), {n, p}));
  });
  const double d = n >= 2 ? static_cast<double>(n - 1) : 1.0;
  Axes out;
  out.components.assign(f.vt.begin(), f.vt.begin() + static_cast<std::ptrdiff_t>(k * p));
  out.singular_values.reserve(k);
  for (std::size_t j = 0; j < k; ++j) out.singular_values.push_back(std::ldexp(f.s[j], unit_exponent));
  out.explained_variance.reserve(k);
  // The variances are formed from the singular values divided by the power
  // of two at or below the largest, and scaled back by its square at the
  // end (with the data's own unit): data scaled by 2^e gives variances
  // scaled by exactly 2^(2e) wherever they exist, even where a singular
  // value's square alone would not.
  const int e = !f.s.empty() && std::isfinite(f.s.front()) && f.s.front() > 0.0 ? std::ilogb(f.s.front()) : 0;
  const int back = 2 * (e + unit_exponent);
  for (std::size_t j = 0; j < f.s.size(); ++j) {
    const double u = std::ldexp(f.s[j], -e);
    const double v = u * u / d;
    out.total_variance += v;
    if (j < k) out.explained_variance.push_back(std::ldexp(v, back));
  }
  const double unit_total = out.total_variance;
  out.total_variance = std::ldexp(unit_total, back);
  // Beyond the double range the variances, and below its normal numbers the
  // total and so every ratio, would be silently wrong.
  if (std::isfinite(unit_total) &&
      (std::isinf(out.total_variance) ||
       (unit_total > 0.0 && out.total_variance < std::numeric_limits<double>::min())))
    throw MlError::refused("the variances of the data lie beyond the double range");
  return out;
}

namespace {

// A row (and centre) of finite values whose projection overflowed on the
// way, in a difference, a term or a partial sum: each difference is at most
// twice the largest double and each component a unit vector, so with every
// value divided by 2^(2 + bit_width(p)) no sum of p terms overflows, and only
// values below 2^-950 or so lose digits. The projection is brought back, and
// refused where it lies beyond the double range itself.
void project_in_units(const double* row, const double* centre, const std::vector<double>& comp, std::size_t p,
                      std::size_t k, double* out) {
  const int e = 2 + std::bit_width(p);
  std::vector<double> d(p);
  for (std::size_t j = 0; j < p; ++j) d[j] = std::ldexp(row[j], -e) - (centre ? std::ldexp(centre[j], -e) : 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    double acc = 0.0;
    for (std::size_t j = 0; j < p; ++j) acc += d[j] * comp[c * p + j];
    out[c] = std::ldexp(acc, e);
    if (!std::isfinite(out[c])) throw MlError::refused("the projection of the data lies beyond the double range");
  }
}

}  // namespace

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
  for (std::size_t i = 0; i < m; ++i)
    if (!std::all_of(out.begin() + static_cast<std::ptrdiff_t>(i * k),
                     out.begin() + static_cast<std::ptrdiff_t>((i + 1) * k), [](double v) { return std::isfinite(v); }))
      project_in_units(in + i * p, centre, comp, p, k, out.data() + i * k);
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
