#include "ondrel_ml/cluster/dbscan.hpp"

#include <algorithm>
#include <utility>

#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::cluster::dbscan {

namespace {

// Samples whose distances to one sample are computed together.
constexpr std::size_t kBlock = 512;

using BlockFn = void (*)(const double*, const double*, std::size_t, std::size_t, std::size_t, double*);

// acc[q] = sum over columns i in order of (row[i] - xt[i * n + q])^2, q < m.
#define ONDREL_ML_DBSCAN_BLOCK(NAME, TARGET)                                                                      \
  TARGET void NAME(const double* row, const double* xt, std::size_t n, std::size_t d, std::size_t m, double* acc) { \
    for (std::size_t q = 0; q < m; ++q) acc[q] = 0.0;                                                             \
    for (std::size_t i = 0; i < d; ++i) {                                                                         \
      const double xi = row[i];                                                                                   \
      const double* col = xt + i * n;                                                                             \
      for (std::size_t q = 0; q < m; ++q) {                                                                       \
        const double t = xi - col[q];                                                                             \
        acc[q] += t * t;                                                                                          \
      }                                                                                                           \
    }                                                                                                             \
  }
ONDREL_ML_DBSCAN_BLOCK(block_baseline, )
ONDREL_ML_DBSCAN_BLOCK(block_avx2, __attribute__((target("avx2"))))
ONDREL_ML_DBSCAN_BLOCK(block_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_DBSCAN_BLOCK

BlockFn best_block() {
  static const BlockFn fn = [] {
    if (base::cpu::has_avx512f()) return &block_avx512;
    if (base::cpu::has_avx2()) return &block_avx2;
    return &block_baseline;
  }();
  return fn;
}

// The samples feature-major, so that the distances of one sample to a run of
// others vectorise; each distance still sums its columns in column order.
class Neighbourhoods {
 public:
  Neighbourhoods(const double* x, std::size_t n, std::size_t d, double eps)
      : x_(x), n_(n), d_(d), eps2_(eps * eps), xt_(n * d), block_(best_block()) {
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t i = 0; i < d; ++i) xt_[i * n + r] = x[r * d + i];
  }

  // Calls visit(j) for every neighbour j of sample s (squared distance at most
  // eps^2; NaN never is), j ascending.
  template <class Visit>
  void each(std::size_t s, Visit&& visit) const {
    const double* row = x_ + s * d_;
    double acc[kBlock];
    for (std::size_t b = 0; b < n_; b += kBlock) {
      const std::size_t m = std::min(kBlock, n_ - b);
      block_(row, xt_.data() + b, n_, d_, m, acc);
      for (std::size_t q = 0; q < m; ++q)
        if (acc[q] <= eps2_) visit(b + q);
    }
  }

  std::size_t count(std::size_t s) const {
    std::size_t c = 0;
    each(s, [&](std::size_t) { ++c; });
    return c;
  }

 private:
  const double* x_;
  std::size_t n_, d_;
  double eps2_;
  std::vector<double> xt_;
  BlockFn block_;
};

}  // namespace

DBSCAN::DBSCAN(double eps, std::size_t min_samples) : eps_(eps), min_samples_(min_samples) {
  if (eps <= 0.0) throw MlError::invalid_parameter("eps", "must be positive");
  if (min_samples == 0) throw MlError::invalid_parameter("min_samples", "must be at least 1");
}

void DBSCAN::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], d = x.shape()[1];
  // Neighbour lists are walked again where they are needed instead of being
  // kept: the same lists in the same order, without n^2 indices in memory.
  const Neighbourhoods hood(x.raw(), n, d, eps_);
  std::vector<char> core(n);
  for (std::size_t s = 0; s < n; ++s) core[s] = hood.count(s) >= min_samples_;
  std::vector<std::int64_t> labels(n, -1);
  std::vector<std::size_t> stack;
  std::int64_t c = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (labels[s] != -1 || !core[s]) continue;
    labels[s] = c;
    stack.push_back(s);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      hood.each(p, [&](std::size_t q) {
        if (labels[q] != -1) return;
        labels[q] = c;
        if (core[q]) stack.push_back(q);
      });
    }
    ++c;
  }
  labels_ = std::move(labels);
  n_clusters_found_ = static_cast<std::size_t>(c);
}

Tensor<double> DBSCAN::fit_predict(const Tensor<double>& x) {
  fit(x);
  std::vector<double> out(labels_->begin(), labels_->end());
  const std::size_t n = out.size();
  return Tensor<double>::from_vec(std::move(out), {n});
}

}  // namespace ondrel_ml::cluster::dbscan
