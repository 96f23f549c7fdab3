/*
 * Runs one random-walk chain against a caller's log density and records the states kept after the
 * warm-up. The start and the iteration count are checked first, then storage is allocated, and
 * only then is the target evaluated. Each iteration proposes a move of all coordinates, accepts or
 * rejects it as a whole, and may store the current state with its log density. The Gaussian target
 * plugs into the same loop as a callable.
 */
#include "rovezi_rador/bayesian/metropolis.hpp"

#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/random/rng.hpp"

namespace rovezi_rador::bayesian::metropolis {

namespace {

// n_warmup + n_samples * thin, or nothing when it does not fit.
bool total_iterations(const McmcConfig& c, std::size_t& out) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Dividing the maximum tests the product without computing it, and the zero test keeps thin 0
  // out of the division. Warm-up 100, 50 samples and thin 2 give 200 iterations.
  if (c.thin != 0 && c.n_samples > kMax / c.thin) return false;
  const std::size_t kept_span = c.n_samples * c.thin;
  if (kept_span > kMax - c.n_warmup) return false;
  out = c.n_warmup + kept_span;
  return true;
}

}  // namespace

void MetropolisHastings::check_start(std::span<const double> initial) const {
  if (initial.empty()) throw StatsError::empty_input();
  if (proposal_scale_.size() != initial.size())
    throw StatsError::length_mismatch(initial.size(), proposal_scale_.size());
  regression::require_finite(proposal_scale_, "proposal_scale");
  regression::require_finite(initial, "initial");
}

McmcResult MetropolisHastings::sample(LogDensity target, std::span<const double> initial,
                                      const McmcConfig& config) const {
  check_start(initial);
  std::size_t n_iter = 0;
  if (!total_iterations(config, n_iter))
    throw StatsError::invalid_parameter("thin", "n_warmup + n_samples * thin must fit in 64 bits");

  const std::size_t d = initial.size();
  // Only kept iterations store anything: with thin 0 the keep test is never
  // reached, since the run then ends with the warm-up.
  const std::size_t kept = config.thin == 0 ? 0 : config.n_samples;
  McmcResult out;
  out.samples = Draws(1, kept, d);
  out.log_probs.emplace_back();
  out.log_probs[0].reserve(kept);

  std::vector<double> x(initial.begin(), initial.end());
  double lp = target(x);
  voveve_zida::random::Rng rng(config.seed);
  std::vector<double> y(d);
  std::size_t accepted = 0, stored = 0;
  for (std::size_t k = 0; k < n_iter; ++k) {
    base::check_cancel();
    for (std::size_t i = 0; i < d; ++i) y[i] = x[i] + rng.next_normal_f64() * proposal_scale_[i];
    const double lp_y = target(y);
    const double delta = lp_y - lp;
    const double u = rng.next_f64();
    // A NaN delta fails both tests and is rejected.
    if (delta >= 0.0 || delta > std::log(u)) {
      // After the swap y holds the old state, which the next proposal overwrites in full, so no
      // move allocates.
      x.swap(y);
      lp = lp_y;
      ++accepted;
    }
    // The first test also protects the unsigned subtraction. With warm-up 100, 50 samples and thin
    // 2, k = 100, 102, ..., 198 are kept, exactly the 50 slots allocated. A rejected move stores
    // the unchanged state again, as the Metropolis rule requires for correct weights.
    if (k >= config.n_warmup && (k - config.n_warmup) % config.thin == 0) {
      std::span<double> slot = out.samples.draw(0, stored++);
      std::copy(x.begin(), x.end(), slot.begin());
      out.log_probs[0].push_back(lp);
    }
  }
  // The rate covers all iterations, warm-up and thinned-out ones included.
  out.acceptance_rate.push_back(n_iter == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(n_iter));
  return out;
}

DiagonalGaussian::DiagonalGaussian(std::vector<double> mean, std::vector<double> precision, std::size_t d)
    : mean_(std::move(mean)), precision_(std::move(precision)) {
  // The lengths are tested on the members because the parameters have been moved from, and before
  // first(d), which requires at least d values.
  if (mean_.size() < d) throw StatsError::length_mismatch(d, mean_.size());
  if (precision_.size() < d) throw StatsError::length_mismatch(d, precision_.size());
  regression::require_finite(std::span<const double>(mean_).first(d), "target_mean");
  regression::require_finite(std::span<const double>(precision_).first(d), "target_precision");
}

// x may hold at most the d values checked at construction, since its length alone bounds the loop.
double DiagonalGaussian::operator()(std::span<const double> x) const noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = x[i] - mean_[i];
    s += -0.5 * precision_[i] * (t * t);
  }
  return s;
}

McmcResult sample_diagonal_gaussian(const MetropolisHastings& sampler, std::vector<double> mean,
                                    std::vector<double> precision, std::span<const double> initial,
                                    const McmcConfig& config) {
  // The target is built as an argument, before sample() runs its own checks; this earlier call
  // makes a bad start get reported ahead of a bad mean or precision.
  sampler.check_start(initial);
  return sampler.sample(DiagonalGaussian(std::move(mean), std::move(precision), initial.size()), initial, config);
}

}  // namespace rovezi_rador::bayesian::metropolis
