#include "ondrel_ml/cluster/centroids.hpp"

#include <algorithm>
#include <limits>

#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::cluster::centroids {

namespace {
// Centroids scanned together per pass: their running sums stay in registers.
constexpr std::size_t kBlock = 16;
}  // namespace

std::size_t nearest(const double* row, const double* centroids, std::size_t k, std::size_t d) noexcept {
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

void assign(const double* x, std::size_t n, std::size_t d, const double* centroids, std::size_t k,
            std::size_t* labels) {
  // ct[(b * d + i) * kBlock + r] = coordinate i of centroid b * kBlock + r;
  // the padding of the last block is +inf, whose distance never wins.
  const std::size_t blocks = (k + kBlock - 1) / kBlock;
  std::vector<double> ct(blocks * d * kBlock, std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < d; ++i) ct[((j / kBlock) * d + i) * kBlock + j % kBlock] = centroids[j * d + i];
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = x + r * d;
    double best = std::numeric_limits<double>::infinity();
    std::size_t idx = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      double acc[kBlock] = {};
      const double* cb = ct.data() + b * d * kBlock;
      for (std::size_t i = 0; i < d; ++i) {
        const double xi = row[i];
        const double* ci = cb + i * kBlock;
        for (std::size_t q = 0; q < kBlock; ++q) {
          const double t = xi - ci[q];
          acc[q] += t * t;
        }
      }
      const std::size_t m = std::min(kBlock, k - b * kBlock);
      for (std::size_t q = 0; q < m; ++q)
        if (acc[q] < best) {
          best = acc[q];
          idx = b * kBlock + q;
        }
    }
    labels[r] = idx;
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
