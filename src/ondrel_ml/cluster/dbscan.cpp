#include "ondrel_ml/cluster/dbscan.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::cluster::dbscan {

namespace {

// Samples whose distances to one sample are computed together, and the
// run of them one pass of the kernel keeps in registers.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kTile = 32;
// Neighbour indices kept from the counting pass (64 MiB of them): within it
// every list is measured once; beyond it lists are measured again when expanded.
constexpr std::size_t kKeptBudget = std::size_t{1} << 23;

using BlockFn = void (*)(const double*, const double*, std::size_t, std::size_t, std::size_t, double*);

// acc[q] = sum over columns i in order of (row[i] - xt[i * stride + q])^2 for
// q < tiles * kTile; the tile's 32 sums stay in registers across the columns.
// The vectors are as wide as the target's registers (W doubles): wider
// generic vectors would be taken apart through memory.
template <std::size_t W>
[[gnu::always_inline]] inline void block_body(const double* row, const double* xt, std::size_t stride,
                                              std::size_t d, std::size_t tiles, double* acc) {
  typedef double Lanes __attribute__((vector_size(W * sizeof(double))));
  constexpr std::size_t kVecs = kTile / W;
  for (std::size_t t0 = 0; t0 < tiles * kTile; t0 += kTile) {
    Lanes a[kVecs] = {};
    for (std::size_t i = 0; i < d; ++i) {
      const double xi = row[i];
      const double* col = xt + i * stride + t0;
      for (std::size_t v = 0; v < kVecs; ++v) {
        Lanes c;
        std::memcpy(&c, col + W * v, sizeof c);
        const Lanes t = xi - c;
        a[v] += t * t;
      }
    }
    std::memcpy(acc + t0, a, sizeof a);
  }
}

#define ONDREL_ML_DBSCAN_BLOCK(NAME, TARGET, W)                                                              \
  TARGET void NAME(const double* row, const double* xt, std::size_t stride, std::size_t d, std::size_t tiles, \
                   double* acc) {                                                                            \
    block_body<W>(row, xt, stride, d, tiles, acc);                                                           \
  }
ONDREL_ML_DBSCAN_BLOCK(block_baseline, , 2)
ONDREL_ML_DBSCAN_BLOCK(block_avx2, __attribute__((target("avx2"))), 4)
ONDREL_ML_DBSCAN_BLOCK(block_avx512, __attribute__((target("avx512f"))), 8)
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
// others vectorise (each column padded by a tile, so that a run of tiles may
// start at any sample); each distance still sums its columns in order.
class Neighbourhoods {
 public:
  Neighbourhoods(const double* x, std::size_t n, std::size_t d, double eps)
      : x_(x), n_(n), d_(d), stride_((n + kTile - 1) / kTile * kTile + kTile), eps2_(eps * eps), block_(best_block()) {
    internal::require_holdable(stride_ * d, sizeof(double));
    xt_.assign(stride_ * d, 0.0);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t i = 0; i < d; ++i) xt_[i * stride_ + r] = x[r * d + i];
  }

  // Calls visit(j) for every neighbour j >= from of sample s (squared
  // distance at most eps^2; NaN never is), j ascending.
  template <class Visit>
  void each(std::size_t s, Visit&& visit, std::size_t from = 0) const {
    const double* row = x_ + s * d_;
    alignas(64) double acc[kBlock];
    for (std::size_t b = from; b < n_; b += kBlock) {
      const std::size_t m = std::min(kBlock, n_ - b);
      block_(row, xt_.data() + b, stride_, d_, (m + kTile - 1) / kTile, acc);
      for (std::size_t q = 0; q < m; ++q)
        if (acc[q] <= eps2_) visit(b + q);
    }
  }

 private:
  const double* x_;
  std::size_t n_, d_, stride_;
  double eps2_;
  std::vector<double> xt_;
  BlockFn block_;
};

}  // namespace

DBSCAN::DBSCAN(double eps, std::size_t min_samples) : eps_(eps), min_samples_(min_samples) {
  if (!(eps > 0.0)) throw MlError::invalid_parameter("eps", "must be positive");
  if (min_samples == 0) throw MlError::invalid_parameter("min_samples", "must be at least 1");
}

const std::vector<std::int64_t>& DBSCAN::fitted_labels() const {
  if (!labels_) throw MlError::refused("model not fitted");
  return *labels_;
}

void DBSCAN::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0], d = x.shape()[1];
  const Neighbourhoods hood(x.raw(), n, d, eps_);
  // Core points from one pass over the pairs j > i: the distance of (i, j)
  // equals that of (j, i), so each is measured once and counted for both.
  // The lists are kept while they fit the budget: row i's list is the
  // neighbours j < i, met in ascending order while the earlier rows were
  // scanned, then i itself, then those j > i in ascending order. Beyond the
  // budget the lists are measured again when expanded (the same lists in the
  // same order, without n^2 indices in memory).
  std::vector<std::size_t> count(n, 0);
  std::vector<std::vector<std::size_t>> lists(n);
  bool keep = true;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    base::check_cancel();
    const double* row = x.raw() + i * d;
    double self = 0.0;
    for (std::size_t c = 0; c < d; ++c) {
      const double t = row[c] - row[c];
      self += t * t;
    }
    if (self <= eps_ * eps_) {
      ++count[i];
      if (keep) lists[i].push_back(i), ++kept;
    }
    hood.each(
        i,
        [&](std::size_t j) {
          ++count[i];
          ++count[j];
          if (keep) lists[i].push_back(j), lists[j].push_back(i), kept += 2;
        },
        i + 1);
    if (keep && kept > kKeptBudget) {
      keep = false;
      std::vector<std::vector<std::size_t>>().swap(lists);
    }
  }
  std::vector<char> core(n);
  for (std::size_t i = 0; i < n; ++i) core[i] = count[i] >= min_samples_;
  std::vector<std::int64_t> labels(n, -1);
  std::vector<std::size_t> stack;
  std::int64_t c = 0;
  // A kept list costs its length to walk, a measured one a pass over every sample.
  base::CancelCounter cancel;
  for (std::size_t s = 0; s < n; ++s) {
    if (labels[s] != -1 || !core[s]) continue;
    labels[s] = c;
    stack.push_back(s);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      auto reach = [&](std::size_t q) {
        if (labels[q] != -1) return;
        labels[q] = c;
        if (core[q]) stack.push_back(q);
      };
      if (keep) {
        cancel.add(lists[p].size() + 1);
        for (const std::size_t q : lists[p]) reach(q);
      } else {
        base::check_cancel();
        hood.each(p, reach);
      }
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
