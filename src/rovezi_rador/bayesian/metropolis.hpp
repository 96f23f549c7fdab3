#pragma once
// Random-walk Metropolis-Hastings: a Gaussian step per coordinate, scaled by
// that coordinate's proposal scale, accepted by the Metropolis rule in log
// space. Per iteration the generator gives the d normals in coordinate order,
// then one uniform (drawn also when the move is uphill), so equal settings
// give equal chains.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "rovezi_rador/bayesian/draws.hpp"

namespace rovezi_rador::bayesian::metropolis {

// The log density of the target, up to an additive constant.
using LogDensity = std::function<double(std::span<const double>)>;

struct McmcConfig {
  std::size_t n_samples = 0;  // states kept
  std::size_t n_warmup = 0;   // iterations run before keeping may start
  std::uint64_t seed = 0;
  std::size_t thin = 1;       // keep every thin-th iteration after the warm-up; 0 keeps nothing
};

class MetropolisHastings {
 public:
  // The scales are taken as given: a zero freezes a coordinate, a negative
  // one mirrors its steps.
  explicit MetropolisHastings(std::vector<double> proposal_scale) : proposal_scale_(std::move(proposal_scale)) {}

  // One chain of n_samples states of initial.size() coordinates, started at
  // `initial`. EmptyInput for an empty start, LengthMismatch {expected:
  // initial's length, got: the number of scales}, then InvalidParameter
  // "proposal_scale" or "initial" for a NaN or an infinity in either (the chain
  // would never move, or move through NaN), all before the target is
  // evaluated; InvalidParameter "thin" when n_warmup + n_samples * thin does
  // not fit in 64 bits. The target is evaluated n_warmup + n_samples * thin + 1
  // times.
  McmcResult sample(LogDensity target, std::span<const double> initial, const McmcConfig& config) const;

  // The checks sample() makes before anything is evaluated.
  void check_start(std::span<const double> initial) const;

  const std::vector<double>& proposal_scale() const noexcept { return proposal_scale_; }

 private:
  std::vector<double> proposal_scale_;
};

// The log density of N(mean, diag(1 / precision)) without its constant:
// sum over i of -0.5 * precision_i * (x_i - mean_i)^2, added from i = 0 upward
// starting at 0. It reads the first d values of each vector.
class DiagonalGaussian {
 public:
  // LengthMismatch {expected: d, got: the vector's length} when mean, then
  // precision, holds fewer than d values; longer vectors are allowed.
  // InvalidParameter "target_mean" or "target_precision" for a NaN or an
  // infinity among the d values read, which would make every proposal's
  // density NaN and reject it.
  DiagonalGaussian(std::vector<double> mean, std::vector<double> precision, std::size_t d);
  double operator()(std::span<const double> x) const noexcept;

 private:
  std::vector<double> mean_, precision_;
};

// The sampler on the DiagonalGaussian target: the start is checked first,
// then the mean and precision lengths, all before the first draw.
McmcResult sample_diagonal_gaussian(const MetropolisHastings& sampler, std::vector<double> mean,
                                    std::vector<double> precision, std::span<const double> initial,
                                    const McmcConfig& config);

}  // namespace rovezi_rador::bayesian::metropolis
