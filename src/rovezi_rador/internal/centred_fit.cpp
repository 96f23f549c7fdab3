#include "rovezi_rador/internal/centred_fit.hpp"

#include <cmath>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::internal {

using voveve_zida::tensor::Tensor;
using Qr = voveve_zida::linalg::decomp::qr::QrDecomposition<double>;

namespace {

// Column c of the n x cols matrix a, centred on its mean and divided by the
// power of two at or below its root mean square (1 for a column without
// spread), written into column c of out; gives the mean and the scale.
struct ColumnShape {
  double mean, scale;
};

ColumnShape centre_column(std::span<const double> a, std::size_t cols, std::size_t c, std::size_t n,
                          std::vector<double>& out) {
  const double fn = static_cast<double>(n);
  double sum = 0.0;
  for (std::size_t t = 0; t < n; ++t) sum += a[t * cols + c] / fn;
  // A second pass over the residuals recovers what the first sum rounded off.
  double correction = 0.0;
  for (std::size_t t = 0; t < n; ++t) correction += (a[t * cols + c] - sum) / fn;
  const double mean = sum + correction;
  double big = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double d = a[t * cols + c] - mean;
    out[t * cols + c] = d;
    big = std::fmax(big, std::fabs(d));
  }
  double scale = 1.0;
  if (big > 0.0 && std::isfinite(big)) {
    double squares = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      const double d = out[t * cols + c] / big;
      squares += d * d;
    }
    scale = std::ldexp(1.0, std::ilogb(big * std::sqrt(squares / fn)));
    for (std::size_t t = 0; t < n; ++t) out[t * cols + c] /= scale;
  }
  return {mean, scale};
}

std::vector<double> centred_copy(std::span<const double> a, std::size_t cols, std::size_t n,
                                 std::vector<double>& means, std::vector<double>& scales) {
  base::require_memory(base::bytes_for(base::bytes_for(n, cols), sizeof(double)),
                       "a centred design of " + std::to_string(n) + " rows x " + std::to_string(cols) + " columns");
  // The columns are written one at a time down the rows, so the copy starts
  // as zeros; those are laid in runs between Ctrl-C checks, as a design of
  // gigabytes takes seconds to fill and to fault in.
  std::vector<double> out = voveve_zida::tensor::buffer::generated<double>(n * cols, [](std::size_t) { return 0.0; });
  means.resize(cols);
  scales.resize(cols);
  base::CancelCounter cancel;
  for (std::size_t c = 0; c < cols; ++c) {
    cancel.add(4 * n);
    const ColumnShape s = centre_column(a, cols, c, n, out);
    means[c] = s.mean;
    scales[c] = s.scale;
  }
  return out;
}

}  // namespace

CentredFit centred_fit(std::span<const double> x, std::size_t w, std::span<const double> y, std::size_t k,
                       std::size_t n) {
  CentredFit f;
  std::vector<double> x_mean, y_mean;
  const std::vector<double> xc = centred_copy(x, w, n, x_mean, f.x_scale);
  const std::vector<double> yc = centred_copy(y, k, n, y_mean, f.y_scale);
  f.scaled_slopes.assign(w * k, 0.0);
  f.scaled_rss.assign(k, 0.0);
  base::CancelCounter cancel;
  if (w > 0) {
    const Qr factors = [&] {
      try {
        return Qr::decompose(Tensor<double>::from_vec(voveve_zida::tensor::buffer::copied<double>(xc), {n, w}));
      } catch (const voveve_zida::CoreError&) {
        throw StatsError::singular_matrix();
      }
    }();
    if (!factors.is_full_rank()) throw StatsError::singular_matrix();
    std::vector<double> target(n);
    for (std::size_t i = 0; i < k; ++i) {
      cancel.add(n * w);
      for (std::size_t t = 0; t < n; ++t) target[t] = yc[t * k + i];
      const std::vector<double> b = [&] {
        try {
          return factors.solve(Tensor<double>::from_slice(target, {n})).data();
        } catch (const voveve_zida::CoreError&) {
          throw StatsError::singular_matrix();
        }
      }();
      for (std::size_t j = 0; j < w; ++j) f.scaled_slopes[j * k + i] = b[j];
    }
    f.scaled_inverse_gram_diagonal = regression::inverse_gram_diagonal(factors);
  }
  for (std::size_t t = 0; t < n; ++t) {
    cancel.add(w * k);
    const double* row = xc.data() + t * w;
    for (std::size_t i = 0; i < k; ++i) {
      double fit = 0.0;
      for (std::size_t j = 0; j < w; ++j) fit += row[j] * f.scaled_slopes[j * k + i];
      const double e = yc[t * k + i] - fit;
      f.scaled_rss[i] += e * e;
    }
  }
  f.slopes.resize(w * k);
  f.intercepts.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    double c = y_mean[i];
    for (std::size_t j = 0; j < w; ++j) {
      const double s = f.scaled_slopes[j * k + i] * (f.y_scale[i] / f.x_scale[j]);
      f.slopes[j * k + i] = s;
      c -= s * x_mean[j];
    }
    f.intercepts[i] = c;
  }
  return f;
}

}  // namespace rovezi_rador::internal
