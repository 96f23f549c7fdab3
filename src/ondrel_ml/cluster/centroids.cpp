#include "ondrel_ml/cluster/centroids.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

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

// Eight rows, one per lane, written as a vector so that each instruction set
// gets straight subtract, multiply, add and select instructions.
constexpr std::size_t kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
// Centroids scored together for one block of rows, so that their sums'
// dependency chains overlap.
constexpr std::size_t kCentroids = 4;

using AssignFn = void (*)(const double*, const double*, std::size_t, std::size_t, const double*, std::size_t,
                          std::size_t*, double*, std::size_t*);

// xt holds the rows in blocks of kLanes, feature-major within a block. Each
// row's distances to the centroids are compared in centroid order with a
// strict comparison, as the scalar scan does, but eight rows at a time.
#define ONDREL_ML_ASSIGN(NAME, TARGET)                                                                          \
  TARGET void NAME(const double* x, const double* xt, std::size_t n, std::size_t d, const double* c,           \
                   std::size_t k, std::size_t* labels, double* sums, std::size_t* counts) {                    \
    for (std::size_t r0 = 0; r0 < n; r0 += kLanes) {                                                            \
      const double* blk = xt + r0 * d;                                                                          \
      Lanes best = {};                                                                                          \
      best += std::numeric_limits<double>::infinity();                                                          \
      Lanes idx = {};                                                                                           \
      for (std::size_t j0 = 0; j0 < k; j0 += kCentroids) {                                                      \
        const std::size_t cs = std::min(kCentroids, k - j0);                                                    \
        Lanes acc[kCentroids] = {};                                                                             \
        for (std::size_t i = 0; i < d; ++i) {                                                                   \
          Lanes xi;                                                                                             \
          std::memcpy(&xi, blk + i * kLanes, sizeof xi);                                                        \
          for (std::size_t u = 0; u < kCentroids; ++u) {                                                        \
            const Lanes t = xi - c[(j0 + std::min(u, cs - 1)) * d + i];                                         \
            acc[u] += t * t;                                                                                    \
          }                                                                                                     \
        }                                                                                                       \
        for (std::size_t u = 0; u < cs; ++u) {                                                                  \
          const auto lt = acc[u] < best;                                                                          \
          best = lt ? acc[u] : best;                                                                            \
          Lanes j = {};                                                                                         \
          j += static_cast<double>(j0 + u);                                                                     \
          idx = lt ? j : idx;                                                                                   \
        }                                                                                                       \
      }                                                                                                         \
      const std::size_t rows = std::min(kLanes, n - r0);                                                        \
      for (std::size_t q = 0; q < rows; ++q) {                                                                  \
        const std::size_t l = static_cast<std::size_t>(idx[q]);                                                 \
        labels[r0 + q] = l;                                                                                     \
        if (!sums) continue;                                                                                    \
        double* dst = sums + l * d;                                                                             \
        const double* row = x + (r0 + q) * d;                                                                   \
        for (std::size_t i = 0; i < d; ++i) dst[i] += row[i];                                                   \
        ++counts[l];                                                                                            \
      }                                                                                                         \
    }                                                                                                           \
  }
ONDREL_ML_ASSIGN(assign_baseline, )
ONDREL_ML_ASSIGN(assign_avx2, __attribute__((target("avx2"))))
ONDREL_ML_ASSIGN(assign_avx512, __attribute__((target("avx512f"))))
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
  best_assign()(x_, xt_.data(), n_, d_, centroids, k, labels, sums, counts);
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
