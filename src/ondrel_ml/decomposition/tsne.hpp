#pragma once
// Exact t-distributed stochastic neighbour embedding: Gaussian affinities of
// the input rows matched to a perplexity, Student-t similarities in the
// embedding, and plain gradient descent with momentum and early exaggeration
// for a fixed number of iterations. Time and memory are quadratic in the rows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::decomposition::tsne {

using voveve_zida::Tensor;

// Symmetric joint affinities P (n × n, row-major, zero diagonal, every other
// entry at least 1e-12) of n points from their squared distances (n × n,
// row-major; the diagonal is not read). Each row's Gaussian precision, taken
// on the row's distances divided by the power of two at or below their
// median (of the positive ones), is bisected in [1e-10, 1e10] from 1.0, at
// most 50 evaluations, until the row's entropy in nats is within 1e-5 of
// ln(perplexity); then
// P[i, j] = max((p(j|i) + p(i|j)) / (2n), 1e-12).
std::vector<double> compute_joint_probabilities(std::span<const double> distances, std::size_t n, double perplexity);

// Gradient (n × d, row-major) of the Kullback-Leibler objective at the
// embedding y (n × d, row-major) against p (n × n): for each row i and
// coordinate c, the sum over j != i ascending of
// (exaggeration * p[i, j] - q_ij / Z) * 4 * q_ij * (y[i, c] - y[j, c]), with
// q_ij = 1 / (1 + |y_i - y_j|^2) and Z = max(sum of q over ordered pairs, 1e-15).
std::vector<double> compute_gradient(std::span<const double> y, std::span<const double> p, std::size_t n,
                                     double exaggeration, std::size_t d);

class TSNE {
 public:
  static constexpr double kLearningRate = 200.0;
  static constexpr std::uint64_t kIterations = 1000;
  static constexpr std::uint64_t kSeed = 42;

  // InvalidParameter {"n_components", "must be at least 1"} for 0, then
  // {"perplexity", "must be positive"} for a perplexity not above 0 (NaN included).
  TSNE(std::uint64_t n_components, double perplexity);

  // The descent's settings, which the Python class leaves at their defaults.
  TSNE& set_descent(double learning_rate, std::uint64_t n_iter, std::uint64_t seed) noexcept;

  // The embedding [n, n_components] of the rows of x [n, p]. Stateless: the
  // generator of the initial embedding is seeded afresh on every call.
  // n = 1 gives InvalidParameter {"n_samples", "need at least 2 samples"},
  // more components than rows {"n_components", "more components than samples"}.
  Tensor<double> fit_transform(const Tensor<double>& x) const;

  std::uint64_t n_components() const noexcept { return n_components_; }
  double perplexity() const noexcept { return perplexity_; }
  double learning_rate() const noexcept { return learning_rate_; }
  std::uint64_t n_iter() const noexcept { return n_iter_; }
  std::uint64_t seed() const noexcept { return seed_; }

 private:
  std::uint64_t n_components_;
  double perplexity_;
  double learning_rate_ = kLearningRate;
  std::uint64_t n_iter_ = kIterations;
  std::uint64_t seed_ = kSeed;
};

}  // namespace ondrel_ml::decomposition::tsne

namespace ondrel_ml::decomposition {
using tsne::TSNE;
}  // namespace ondrel_ml::decomposition
