#include "ondrel_ml/decomposition/tsne.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::decomposition::tsne {

namespace {

constexpr double kMinNormaliser = 1e-15;
constexpr double kMinAffinity = 1e-12;
constexpr double kBetaStart = 1.0;
constexpr double kBetaLow = 1e-10;
constexpr double kBetaHigh = 1e10;
constexpr int kMaxEvaluations = 50;
constexpr double kEntropyTolerance = 1e-5;
constexpr double kInitialScale = 1e-4;
constexpr std::uint64_t kExaggeratedIterations = 100;
constexpr double kExaggeration = 4.0;
constexpr std::uint64_t kLowMomentumIterations = 250;
constexpr double kLowMomentum = 0.5;
constexpr double kHighMomentum = 0.8;
constexpr double kHalfMax = std::numeric_limits<double>::max() / 2.0;

// Rows of the gradient whose sums run side by side, and the edge of the
// square tiles in which an upper triangle is mirrored.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kTile = 64;

// n × n values must fit in memory: refused with base::MemoryLimit
// (MemoryError in Python) rather than by overflowing the size.
void require_square(std::size_t n) {
  base::require_memory(base::bytes_for(base::bytes_for(n, n), sizeof(double)),
                       "t-SNE affinities of " + std::to_string(n) + " x " + std::to_string(n) + " samples");
}

// The power of two that the row's squared distances are measured in: the one
// at or below the median of its positive entries (1 when there are none). A
// bandwidth that suits the row then lies well inside the bisection's bracket
// in any units of the data, and 2^k times the data gives the same bits.
int row_exponent(const double* d, std::size_t n, std::size_t i, std::vector<double>& work) {
  work.clear();
  for (std::size_t k = 0; k < n; ++k)
    if (k != i && d[k] > 0.0) work.push_back(d[k]);  // NaN fails the test
  if (work.empty()) return 0;
  const auto mid = work.begin() + static_cast<std::ptrdiff_t>((work.size() - 1) / 2);
  std::nth_element(work.begin(), mid, work.end());
  if (std::isinf(*mid)) return 0;
  int e = 0;
  std::frexp(*mid, &e);
  return e - 1;
}

// The conditional distribution of row i, written over c (length n, c[i] = 0),
// whose entropy the bisection brings to `target`. The bisection runs on the
// row's distances divided by the power of two of row_exponent (held in
// `scaled`, which `work` may share), so its bracket is relative to them.
void conditional_row(const double* d, std::size_t n, std::size_t i, double target, double* c,
                     std::vector<double>& scaled) {
  const int e = row_exponent(d, n, i, scaled);
  scaled.resize(n);
  for (std::size_t k = 0; k < n; ++k) scaled[k] = std::ldexp(d[k], -e);
  const double* s = scaled.data();
  double beta = kBetaStart, lo = kBetaLow, hi = kBetaHigh;
  for (int evaluation = 1;; ++evaluation) {
    double total = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i) continue;
      c[k] = std::exp(-beta * s[k]);
      total += c[k];
    }
    const double norm = std::fmax(total, kMinNormaliser);
    double plogp = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i) continue;
      c[k] /= norm;
      if (c[k] > kMinNormaliser) plogp += c[k] * std::log(c[k]);
    }
    c[i] = 0.0;
    const double diff = -plogp - target;
    if (std::fabs(diff) < kEntropyTolerance || evaluation == kMaxEvaluations) return;
    if (diff > 0.0)
      lo = beta;
    else
      hi = beta;
    beta = (lo > kHalfMax || hi > kHalfMax) ? lo * 0.5 + hi * 0.5 : (lo + hi) * 0.5;
  }
}

// m[j, i] = m[i, j] for every j > i, tile by tile so that the strided writes
// stay in cache.
void mirror_upper(double* m, std::size_t n) {
  for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
    const std::size_t i1 = std::min(n, i0 + kTile);
    for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
      const std::size_t j1 = std::min(n, j0 + kTile);
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) m[j * n + i] = m[i * n + j];
    }
  }
}

// q_ij = 1 / (1 + |y_i - y_j|^2) for j in [j0, n), written to q[j - j0].
[[gnu::always_inline]] inline void similarities(const double* yc, std::size_t n, std::size_t d, std::size_t i,
                                                std::size_t j0, double* q) {
  for (std::size_t j = j0; j < n; ++j) q[j - j0] = 0.0;
  for (std::size_t c = 0; c < d; ++c) {
    const double* col = yc + c * n;
    const double yi = col[i];
    for (std::size_t j = j0; j < n; ++j) {
      const double diff = yi - col[j];
      q[j - j0] += diff * diff;
    }
  }
  for (std::size_t j = j0; j < n; ++j) q[j - j0] = 1.0 / (1.0 + q[j - j0]);
}

// The gradient of the embedding yc (d × n, coordinate-major) into g (d × n);
// `scratch` holds at least 2 × kLanes × n values.
//
// Nothing of size n × n is written: the similarities are computed twice
// (once for their sum Z, once for the coefficients), which costs less than
// streaming them through memory. The pairs i < j are taken in blocks of
// kLanes rows, in ascending row order, and each pair's coefficient (which is
// symmetric bit for bit) serves both rows: row i receives its terms j > i and
// row j its term i. Blocks run in ascending order, so every row still
// receives its terms in ascending j: first from earlier blocks, then from
// its own block, then from the later columns.
//
// One call is n^2 d terms, so a wide embedding makes even one call long: it
// asks whether to stop as it goes and returns false, leaving g unfinished,
// when asked to. (An exception cannot leave a cloned kernel: its caller throws.)
[[gnu::target_clones("avx512f", "avx2", "default")]] bool gradient_kernel(const double* yc, const double* p,
                                                                          std::size_t n, double exaggeration,
                                                                          std::size_t d, double* scratch, double* g) {
  constexpr std::uint64_t kStride = std::uint64_t{1} << 16;
  std::uint64_t done = 0;
  const auto stop = [&](std::uint64_t work) noexcept {
    done += work;
    if (done < kStride) return false;
    done = 0;
    return base::cancel_requested();
  };
  double z = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (stop((n - i) * d)) return false;
    similarities(yc, n, d, i, i + 1, scratch);
    for (std::size_t j = 0; j + i + 1 < n; ++j) z += 2.0 * scratch[j];
  }
  const double norm = std::fmax(z, kMinNormaliser);
  std::fill(g, g + n * d, 0.0);

  alignas(64) double acc[kLanes];
  alignas(64) double yi[kLanes];
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const std::size_t i1 = std::min(n, i0 + kLanes), rows = i1 - i0, width = n - i0;
    if (stop(rows * width * (d + 1))) return false;
    // coef[b * width + (j - i0)] for row i0 + b and every column j > i0 + b
    double* coef = scratch;
    for (std::size_t b = 0; b < rows; ++b) {
      const std::size_t i = i0 + b;
      double* row = coef + b * width;
      similarities(yc, n, d, i, i + 1, row + b + 1);
      const double* prow = p + i * n;
      for (std::size_t j = i + 1; j < n; ++j) {
        const double q = row[j - i0];
        row[j - i0] = (exaggeration * prow[j] - q / norm) * 4.0 * q;
      }
    }
    // the same coefficients lane by lane for the later columns (a block short
    // of kLanes rows is the last one and has no later columns)
    double* lanes = scratch + kLanes * n;
    if (rows == kLanes)
      for (std::size_t j = i1; j < n; ++j)
        for (std::size_t l = 0; l < kLanes; ++l) lanes[(j - i0) * kLanes + l] = coef[l * width + (j - i0)];
    for (std::size_t c = 0; c < d; ++c) {
      double* gc = g + c * n;
      const double* col = yc + c * n;
      // pairs inside the block, each row's terms in ascending j
      for (std::size_t b = 0; b < rows; ++b)
        for (std::size_t e = 0; e < rows; ++e) {
          if (e == b) continue;
          const double k = e > b ? coef[b * width + e] : coef[e * width + b];
          gc[i0 + b] += k * (col[i0 + b] - col[i0 + e]);
        }
      // the block's rows take the later columns, their sums side by side
      for (std::size_t l = 0; l < kLanes; ++l) {
        acc[l] = l < rows ? gc[i0 + l] : 0.0;
        yi[l] = l < rows ? col[i0 + l] : 0.0;
      }
      for (std::size_t j = i1; j < n; ++j) {
        const double yj = col[j];
        const double* k = lanes + (j - i0) * kLanes;
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += k[l] * (yi[l] - yj);
      }
      for (std::size_t l = 0; l < rows; ++l) gc[i0 + l] = acc[l];
      // the later rows take their terms from the block's rows, in row order
      for (std::size_t b = 0; b < rows; ++b) {
        const double* row = coef + b * width;
        const double y_b = yi[b];
        for (std::size_t j = i1; j < n; ++j) gc[j] += row[j - i0] * (col[j] - y_b);
      }
    }
  }
  return true;
}

std::vector<double> to_coordinate_major(std::span<const double> rows, std::size_t n, std::size_t d) {
  std::vector<double> out(n * d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < d; ++c) out[c * n + i] = rows[i * d + c];
  return out;
}

std::vector<double> to_row_major(const std::vector<double>& cols, std::size_t n, std::size_t d) {
  std::vector<double> out(n * d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < d; ++c) out[i * d + c] = cols[c * n + i];
  return out;
}

// Squared Euclidean distances of the rows of x [n, p], each summed over the
// columns in order; zero diagonal.
std::vector<double> squared_distances(const double* x, std::size_t n, std::size_t p) {
  std::vector<double> dist(n * n, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    base::check_cancel();
    const double* xv = x + v * p;
    double* row = dist.data() + v * n;
    for (std::size_t w = v + 1; w < n; ++w) {
      const double* xw = x + w * p;
      double s = 0.0;
      for (std::size_t i = 0; i < p; ++i) {
        const double diff = xv[i] - xw[i];
        s += diff * diff;
      }
      row[w] = s;
    }
  }
  mirror_upper(dist.data(), n);
  return dist;
}

}  // namespace

std::vector<double> compute_joint_probabilities(std::span<const double> distances, std::size_t n, double perplexity) {
  require_square(n);
  const double target = std::log(perplexity);
  std::vector<double> cond(n * n, 0.0), scaled;
  scaled.reserve(n);
  // Each row's search for its bandwidth is a pass over the row per step.
  for (std::size_t i = 0; i < n; ++i) {
    base::check_cancel();
    conditional_row(distances.data() + i * n, n, i, target, cond.data() + i * n, scaled);
  }
  std::vector<double> p(n * n, 0.0);
  const double twice_n = 2.0 * static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      p[i * n + j] = std::fmax((cond[i * n + j] + cond[j * n + i]) / twice_n, kMinAffinity);
  mirror_upper(p.data(), n);
  return p;
}

std::vector<double> compute_gradient(std::span<const double> y, std::span<const double> p, std::size_t n,
                                     double exaggeration, std::size_t d) {
  require_square(n);
  const std::vector<double> yc = to_coordinate_major(y, n, d);
  std::vector<double> scratch(2 * kLanes * n), g(n * d);
  if (!gradient_kernel(yc.data(), p.data(), n, exaggeration, d, scratch.data(), g.data())) throw base::Cancelled();
  return to_row_major(g, n, d);
}

TSNE::TSNE(std::uint64_t n_components, double perplexity) : n_components_(n_components), perplexity_(perplexity) {
  if (n_components == 0) throw MlError::invalid_parameter("n_components", "must be at least 1");
  if (!(perplexity > 0.0)) throw MlError::invalid_parameter("perplexity", "must be positive");
}

TSNE& TSNE::set_descent(double learning_rate, std::uint64_t n_iter, std::uint64_t seed) noexcept {
  learning_rate_ = learning_rate;
  n_iter_ = n_iter;
  seed_ = seed;
  return *this;
}

Tensor<double> TSNE::fit_transform(const Tensor<double>& x) const {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  if (n == 1) throw MlError::invalid_parameter("n_samples", "need at least 2 samples");
  internal::require_finite(x);
  // The descent moves the points only within the span of their differences,
  // at most n - 1 directions: components beyond the sample count hold the
  // random start and nothing more, at n^2 work per iteration each.
  if (n_components_ > n) throw MlError::invalid_parameter("n_components", "more components than samples");
  require_square(n);
  const std::size_t d = static_cast<std::size_t>(n_components_);
  // The embedding, its previous step, the gradient and the row-major result.
  base::require_memory(base::bytes_for(base::bytes_for(n, d), 4 * sizeof(double)),
                       "an embedding of " + std::to_string(n) + " samples in " + std::to_string(d) + " components");

  std::vector<double> affinities;
  {
    const std::vector<double> dist = squared_distances(x.raw(), n, p);
    affinities = compute_joint_probabilities(dist, n, perplexity_);
  }

  // The initial draws fill the embedding row by row; it is kept coordinate-major.
  voveve_zida::random::Rng rng(seed_);
  std::vector<double> y(n * d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < d; ++c) y[c * n + i] = kInitialScale * rng.next_normal_f64();
  std::vector<double> prev = y, grad(n * d), scratch(2 * kLanes * n);
  const double count = static_cast<double>(n);
  for (std::uint64_t t = 0; t < n_iter_; ++t) {
    base::check_cancel();
    const double exaggeration = t < kExaggeratedIterations ? kExaggeration : 1.0;
    if (!gradient_kernel(y.data(), affinities.data(), n, exaggeration, d, scratch.data(), grad.data()))
      throw base::Cancelled();
    const double momentum = t < kLowMomentumIterations ? kLowMomentum : kHighMomentum;
    // Element order differs from the row-major order only across elements,
    // each of which is updated on its own.
    for (std::size_t k = 0; k < n * d; ++k) {
      const double next = (y[k] - prev[k]) * momentum + (y[k] - grad[k] * learning_rate_);
      prev[k] = y[k];
      y[k] = next;
    }
    for (std::size_t c = 0; c < d; ++c) {
      double* col = y.data() + c * n;
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += col[i];
      const double mean = sum / count;
      for (std::size_t i = 0; i < n; ++i) col[i] -= mean;
    }
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(to_row_major(y, n, d), {n, d}); });
}

}  // namespace ondrel_ml::decomposition::tsne
