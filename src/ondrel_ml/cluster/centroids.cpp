#include "ondrel_ml/cluster/centroids.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::cluster::centroids {

namespace {
// Centroids scanned together per pass: their running sums stay in registers.
constexpr std::size_t kBlock = 8;
}  // namespace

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

using AssignFn = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t, std::size_t,
                          std::size_t*, double*, std::size_t*);

// ct holds the centroids in blocks of kBlock, feature-major within a block.
// Eight lanes of one block, written as a vector so that each instruction set
// gets one straight loop of subtract, multiply, add per column.
typedef double Lanes __attribute__((vector_size(kBlock * sizeof(double))));

// Four rows advance together so that their sums' dependency chains overlap.
constexpr std::size_t kRows = 4;

#define ONDREL_ML_ASSIGN(NAME, TARGET)                                                                   \
  TARGET void NAME(const double* x, std::size_t n, std::size_t d, const double* ct, std::size_t k,        \
                   std::size_t blocks, std::size_t* labels, double* sums, std::size_t* counts) {         \
    for (std::size_t r0 = 0; r0 < n; r0 += kRows) {                                                      \
      const std::size_t rows = std::min(kRows, n - r0);                                                  \
      const double* row[kRows];                                                                          \
      for (std::size_t u = 0; u < kRows; ++u) row[u] = x + (r0 + std::min(u, rows - 1)) * d;             \
      double best[kRows];                                                                                \
      std::size_t idx[kRows] = {};                                                                       \
      for (std::size_t u = 0; u < kRows; ++u) best[u] = std::numeric_limits<double>::infinity();         \
      for (std::size_t b = 0; b < blocks; ++b) {                                                         \
        Lanes acc[kRows] = {};                                                                           \
        const double* cb = ct + b * d * kBlock;                                                          \
        for (std::size_t i = 0; i < d; ++i) {                                                            \
          Lanes c;                                                                                       \
          std::memcpy(&c, cb + i * kBlock, sizeof c);                                                    \
          for (std::size_t u = 0; u < kRows; ++u) {                                                      \
            const Lanes t = row[u][i] - c;                                                               \
            acc[u] += t * t;                                                                             \
          }                                                                                              \
        }                                                                                                \
        const std::size_t m = std::min(kBlock, k - b * kBlock);                                          \
        for (std::size_t u = 0; u < kRows; ++u)                                                          \
          for (std::size_t q = 0; q < m; ++q) { /* branch-free: the winner is data-dependent */         \
            const bool lt = acc[u][q] < best[u];                                                         \
            best[u] = lt ? acc[u][q] : best[u];                                                          \
            idx[u] = lt ? b * kBlock + q : idx[u];                                                       \
          }                                                                                              \
      }                                                                                                  \
      for (std::size_t u = 0; u < rows; ++u) {                                                           \
        labels[r0 + u] = idx[u];                                                                         \
        if (!sums) continue;                                                                             \
        double* dst = sums + idx[u] * d;                                                                 \
        for (std::size_t i = 0; i < d; ++i) dst[i] += row[u][i];                                         \
        ++counts[idx[u]];                                                                                \
      }                                                                                                  \
    }                                                                                                    \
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

void assign(const double* x, std::size_t n, std::size_t d, const double* centroids, std::size_t k,
            std::size_t* labels, double* sums, std::size_t* counts) {
  // Without columns every distance is 0 and the first centroid wins; a model
  // read from a file may hold any cluster count then, so nothing is scanned.
  if (d == 0) {
    std::fill(labels, labels + n, std::size_t{0});
    if (counts) counts[0] += n;
    return;
  }
  // ct[(b * d + i) * kBlock + r] = coordinate i of centroid b * kBlock + r;
  // the padding of the last block is +inf, whose distance never wins.
  const std::size_t blocks = (k + kBlock - 1) / kBlock;
  std::vector<double> ct(blocks * d * kBlock, std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < d; ++i) ct[((j / kBlock) * d + i) * kBlock + j % kBlock] = centroids[j * d + i];
  best_assign()(x, n, d, ct.data(), k, blocks, labels, sums, counts);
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
