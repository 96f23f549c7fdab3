#include "ondrel_ml/cluster/centroids.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::cluster::centroids {

std::size_t nearest(const double* row, const double* centroids, std::size_t k, std::size_t d) noexcept {
  if (d == 0) return 0;
  double best = std::numeric_limits<double>::infinity();
  std::size_t idx = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const double dist = squared_distance(row, centroids + j * d, d);
    if (dist < best) {
      best = dist;
      idx = j;
    }
  }
  return idx;
}

namespace {

// Rows are copied in blocks of eight, one per lane of the widest vectors.
constexpr std::size_t kLanes = 8;
// Centroids scored together for one group of rows, so that their sums'
// dependency chains overlap.
constexpr std::size_t kCentroids = 4;

using AssignFn = void (*)(const double*, const double*, std::size_t, std::size_t, const double*, std::size_t,
                          std::size_t*, double*, std::size_t*);

// xt holds the rows in blocks of kLanes, feature-major within a block. Each
// row's distances to the centroids are compared in centroid order with a
// strict comparison, as the scalar scan does, but many rows at a time: a
// block is scored in groups of V vectors of W rows. The vectors are as wide
// as the target's registers (W doubles): wider generic vectors would be taken
// apart through memory. Rows never share a sum, so the grouping leaves every
// distance and every label as it is.
template <std::size_t W, std::size_t V>
[[gnu::always_inline]] inline void assign_body(const double* x, const double* xt, std::size_t n, std::size_t d,
                                               const double* c, std::size_t k, std::size_t* labels, double* sums,
                                               std::size_t* counts) {
  typedef double Lanes __attribute__((vector_size(W * sizeof(double))));
  static_assert(kLanes % (W * V) == 0);
  for (std::size_t r0 = 0; r0 < n; r0 += kLanes) {
    const double* blk = xt + r0 * d;
    double found[kLanes];
    for (std::size_t g = 0; g < kLanes; g += W * V) {
      Lanes best[V], idx[V];
      for (std::size_t v = 0; v < V; ++v) {
        best[v] = Lanes{} + std::numeric_limits<double>::infinity();
        idx[v] = Lanes{};
      }
      for (std::size_t j0 = 0; j0 < k; j0 += kCentroids) {
        const std::size_t cs = std::min(kCentroids, k - j0);
        const double* cu[kCentroids];
        for (std::size_t u = 0; u < kCentroids; ++u) cu[u] = c + (j0 + std::min(u, cs - 1)) * d;
        // The loops over v and u are unrolled whole so that the sums stay in registers.
        Lanes acc[kCentroids * V] = {};
        for (std::size_t i = 0; i < d; ++i) {
#pragma GCC unroll 8
          for (std::size_t v = 0; v < V; ++v) {
            Lanes xv;
            std::memcpy(&xv, blk + i * kLanes + g + v * W, sizeof xv);
#pragma GCC unroll 8
            for (std::size_t u = 0; u < kCentroids; ++u) {
              const Lanes t = xv - cu[u][i];
              acc[u * V + v] += t * t;
            }
          }
        }
#pragma GCC unroll 8
        for (std::size_t u = 0; u < kCentroids; ++u) {
          if (u >= cs) break;
          const Lanes j = Lanes{} + static_cast<double>(j0 + u);
#pragma GCC unroll 8
          for (std::size_t v = 0; v < V; ++v) {
            const auto lt = acc[u * V + v] < best[v];
            best[v] = lt ? acc[u * V + v] : best[v];
            idx[v] = lt ? j : idx[v];
          }
        }
      }
      std::memcpy(found + g, idx, sizeof idx);
    }
    const std::size_t rows = std::min(kLanes, n - r0);
    for (std::size_t q = 0; q < rows; ++q) {
      const std::size_t l = static_cast<std::size_t>(found[q]);
      labels[r0 + q] = l;
      if (!sums) continue;
      double* dst = sums + l * d;
      const double* row = x + (r0 + q) * d;
      for (std::size_t i = 0; i < d; ++i) dst[i] += row[i];
      ++counts[l];
    }
  }
}

#define ONDREL_ML_ASSIGN(NAME, TARGET, W, V)                                                                 \
  TARGET void NAME(const double* x, const double* xt, std::size_t n, std::size_t d, const double* c,        \
                   std::size_t k, std::size_t* labels, double* sums, std::size_t* counts) {                 \
    assign_body<W, V>(x, xt, n, d, c, k, labels, sums, counts);                                             \
  }
ONDREL_ML_ASSIGN(assign_baseline, , 2, 2)
ONDREL_ML_ASSIGN(assign_avx2, __attribute__((target("avx2"))), 4, 2)
ONDREL_ML_ASSIGN(assign_avx512, __attribute__((target("avx512f"))), 8, 1)
#undef ONDREL_ML_ASSIGN

AssignFn best_assign() {
  static const AssignFn fn = [] {
    if (base::cpu::has_avx512f()) return &assign_avx512;
    if (base::cpu::has_avx2()) return &assign_avx2;
    return &assign_baseline;
  }();
  return fn;
}

}  // namespace

Assigner::Assigner(const double* x, std::size_t n, std::size_t d) : x_(x), n_(n), d_(d) {
  const std::size_t padded = (n + kLanes - 1) / kLanes * kLanes;
  internal::require_holdable(padded * d, sizeof(double));
  // The padding rows repeat the last row; their labels are never read.
  xt_.resize(padded * d);
  for (std::size_t r = 0; r < padded; ++r) {
    const double* row = x + std::min(r, n - 1) * d;
    double* blk = xt_.data() + (r / kLanes) * kLanes * d + r % kLanes;
    for (std::size_t i = 0; i < d; ++i) blk[i * kLanes] = row[i];
  }
}

void Assigner::operator()(const double* centroids, std::size_t k, std::size_t* labels, double* sums,
                          std::size_t* counts) const {
  // Without columns every distance is 0 and the first centroid wins; a model
  // read from a file may hold any cluster count then, so nothing is scanned.
  if (d_ == 0) {
    std::fill(labels, labels + n_, std::size_t{0});
    if (counts) counts[0] += n_;
    return;
  }
  // Runs of whole blocks, each a few million distance terms, between checks:
  // rows are taken in the same order, so labels and sums are those of one pass.
  const std::size_t per = std::max<std::size_t>(1, (std::size_t{1} << 22) / (k * d_ + 1)) / kLanes * kLanes;
  const std::size_t run = std::max(per, kLanes);
  const AssignFn assign = best_assign();
  for (std::size_t r0 = 0; r0 < n_; r0 += run) {
    base::check_cancel();
    assign(x_ + r0 * d_, xt_.data() + r0 * d_, std::min(run, n_ - r0), d_, centroids, k, labels + r0, sums, counts);
  }
}

std::vector<std::size_t> choose_rows(voveve_zida::random::Rng& rng, std::size_t n, std::size_t k) {
  std::vector<std::size_t> chosen;
  chosen.reserve(k);
  std::vector<bool> taken(n, false);
  while (chosen.size() < k) {
    const std::size_t r = internal::draw_row(rng.next_f64(), n);
    if (taken[r]) continue;
    taken[r] = true;
    chosen.push_back(r);
  }
  return chosen;
}

}  // namespace ondrel_ml::cluster::centroids
