#pragma once
// The pieces both centroid models share: the nearest-centroid scan and the
// random choice of k distinct rows that seeds them.
#include <cstddef>
#include <vector>

#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::cluster::centroids {

// Index of the centroid nearest to `row` (squared Euclidean distance over the
// d columns in order): the first strictly smaller distance wins, so ties go
// to the lower index and a row whose distances are all NaN gets 0.
std::size_t nearest(const double* row, const double* centroids, std::size_t k, std::size_t d) noexcept;

// Labels of the n rows of x against k centroids. The rows are copied once
// into blocks of eight, feature-major within a block, so that several rows'
// distances grow together; each distance still sums its columns in order and
// the centroids are compared in order, the first strictly smaller winning.
class Assigner {
 public:
  Assigner(const double* x, std::size_t n, std::size_t d);
  // Writes the n labels. With `sums` (k * d) and `counts` (k), each row is
  // also added, in row order, into its cluster's sums, and the count raised.
  void operator()(const double* centroids, std::size_t k, std::size_t* labels, double* sums = nullptr,
                  std::size_t* counts = nullptr) const;

 private:
  const double* x_;
  std::size_t n_, d_;
  std::vector<double> xt_;
};

// k distinct row indices of n (k <= n): each draw is floor(u * n) mod n for one
// uniform u; a draw already chosen is discarded but still consumes its number.
std::vector<std::size_t> choose_rows(voveve_zida::random::Rng& rng, std::size_t n, std::size_t k);

// sum over columns of (a_i - b_i)^2, in column order.
inline double squared_distance(const double* a, const double* b, std::size_t d) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double t = a[i] - b[i];
    s += t * t;
  }
  return s;
}

}  // namespace ondrel_ml::cluster::centroids
