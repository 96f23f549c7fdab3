/*
 * Searches a box for the best value of an expensive objective by fitting a Gaussian process to the
 * points evaluated so far. Random initial points seed the history; each later iteration factors
 * the kernel matrix, scores random candidates by predicted mean and spread, and evaluates the
 * best-scoring one. Minimisation runs the same loop on negated values and flips the signs back in
 * the result. The factor from the Cholesky step serves both triangular solves and every prediction
 * of its iteration, so it must be rebuilt whenever the history grows.
 */
#include "rovezi_rador/bayesian_optim.hpp"

#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/distributions/distribution.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"

namespace rovezi_rador::bayesian_optim {

namespace {

constexpr double kSqrt5 = 2.23606797749979;
constexpr double kSqrtTwoPi = 2.5066282746310002;

double normal_pdf(double z) noexcept { return std::exp(-0.5 * z * z) / kSqrtTwoPi; }

// Abramowitz and Stegun 26.2.17, exact to about 7.5e-8: the acquisition only
// ranks candidates, and this cheap form keeps the 1000 evaluations per
// iteration light.
double normal_cdf(double z) noexcept {
  if (z < -8.0) return 0.0;
  if (z > 8.0) return 1.0;
  // The polynomial in t gives the upper tail beyond |z|, and negative z is mirrored at the end. At
  // z = 0, t is 1, p is about 1.2533 and the density about 0.3989, so the result is 0.5.
  const double t = 1.0 / (1.0 + 0.2316419 * std::abs(z));
  const double t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
  const double p = 0.31938153 * t - 0.356563782 * t2 + 1.781477937 * t3 - 1.821255978 * t4 + 1.330274429 * t5;
  const double q = 1.0 - normal_pdf(z) * p;
  return z >= 0.0 ? q : 1.0 - q;
}

// The first index of the largest value (NaN never wins).
std::size_t first_argmax(const std::vector<double>& v) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

}  // namespace

// Both forms depend only on the distance between the points and equal the variance at distance 0.
// Any kind other than Rbf takes the Matern 5/2 form. b must be at least as long as a.
double Kernel::eval(std::span<const double> a, std::span<const double> b) const noexcept {
  double r2 = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double dv = a[i] - b[i];
    r2 += dv * dv;
  }
  const double l = length_scale;
  if (kind == Kind::Rbf) return variance * std::exp(-0.5 * r2 / (l * l));
  const double r = std::sqrt(r2);
  return variance * (1.0 + kSqrt5 * r / l + 5.0 * r2 / (3.0 * l * l)) * std::exp(-kSqrt5 * r / l);
}

// All scores are for maximisation. With mu equal to best and sigma 1, z is 0: expected improvement
// gives about 0.3989 and probability of improvement 0.5. The caller screens out tiny sigma before
// this division.
double Acquisition::score(double mu, double sigma, double best) const noexcept {
  const double z = (mu - best) / sigma;
  switch (kind) {
    case Kind::ExpectedImprovement:
      return (mu - best) * normal_cdf(z) + sigma * normal_pdf(z);
    case Kind::UpperConfidenceBound:
      return mu + kappa * sigma;
    case Kind::ProbabilityOfImprovement:
      return normal_cdf(z);
  }
  return 0.0;
}

BayesianOptimizer::BayesianOptimizer(std::vector<std::pair<double, double>> bounds, std::size_t n_initial,
                                     std::size_t n_iterations, std::uint64_t seed, double noise_variance,
                                     Kernel kernel, Acquisition acquisition)
    : bounds_(std::move(bounds)),
      n_initial_(n_initial),
      n_iterations_(n_iterations),
      seed_(seed),
      rng_(seed),
      noise_variance_(noise_variance),
      kernel_(kernel),
      acquisition_(acquisition) {}

void BayesianOptimizer::draw_point(std::vector<double>& out) {
  out.resize(bounds_.size());
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    const auto [low, high] = bounds_[i];
    // One uniform is taken per coordinate, in order, from the generator shared by initial points
    // and candidates, so an extra draw anywhere shifts all later points. Bounds (-2, 4) with a
    // uniform of 0.25 give -0.5.
    out[i] = (high - low) * rng_.next_f64() + low;
  }
}

std::vector<double> BayesianOptimizer::build_kernel_matrix() const {
  const std::size_t n = x_history_.size();
  std::vector<double> k(n * n);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(i * bounds_.size() + 1);
    for (std::size_t j = 0; j <= i; ++j) k[i * n + j] = k[j * n + i] = kernel_.eval(x_history_[i], x_history_[j]);
    // Noise goes on the diagonal only, after row i has been filled; it also lifts the pivots,
    // which helps the factorisation when points nearly coincide.
    k[i * n + i] += noise_variance_;
  }
  return k;
}

// alpha must be the solution of K * alpha = y and l the Cholesky factor of the same K, both built
// from the current history. The mean is k_star times alpha. The variance is the prior variance at
// x less the squared length of v, where l * v = k_star.
std::pair<double, double> BayesianOptimizer::gp_predict(std::span<const double> x, std::span<const double> alpha,
                                                        std::span<const double> l) const {
  const std::size_t n = x_history_.size();
  std::vector<double> k_star(n);
  for (std::size_t i = 0; i < n; ++i) k_star[i] = kernel_.eval(x_history_[i], x);
  double mu = 0.0;
  for (std::size_t i = 0; i < n; ++i) mu += k_star[i] * alpha[i];
  const std::vector<double> v = forward_sub(l, k_star, n);
  double vv = 0.0;
  for (double e : v) vv += e * e;
  // Rounding can push a variance near zero slightly negative; the absolute value keeps the
  // caller's square root from turning NaN.
  return {mu, std::abs(kernel_.eval(x, x) - vv)};
}

BayesOptResult BayesianOptimizer::run(const Objective& f, bool negate) {
  if (bounds_.empty()) throw StatsError::invalid_parameter("bounds", "bounds must not be empty");
  // A non-finite end draws non-finite points, and a non-finite noise variance
  // leaves a kernel matrix that is NaN or says nothing about the objective.
  for (const auto& [low, high] : bounds_) {
    const double ends[2] = {low, high};
    regression::require_finite(ends, "bounds");
  }
  distributions::require_finite(noise_variance_, "noise_variance");
  // The surrogate and the final argmax both read the history, so at least one point has to exist.
  if (n_initial_ == 0) throw StatsError::invalid_parameter("n_initial", "must be at least 1");
  // The history grows to n_initial + n_iterations points, each held twice at
  // the end (the optimiser's and the result's), and the last surrogate keeps
  // a kernel matrix and its Cholesky factor of that many rows: the whole run
  // is asked for before its first evaluation.
  const std::uint64_t points = base::bytes_plus(n_initial_, n_iterations_);
  const std::uint64_t per_point =
      base::bytes_plus(base::bytes_for(bounds_.size(), sizeof(double)), sizeof(std::vector<double>) + sizeof(double));
  // For 10 + 90 points the matrix and its factor account for 100 * 100 * 16 = 160,000 bytes, on
  // top of the two histories.
  base::require_memory(base::bytes_plus(base::bytes_for(base::bytes_for(points, per_point), 2),
                                        base::bytes_for(base::bytes_for(points, points), 2 * sizeof(double))),
                       "a Gaussian process over " + std::to_string(n_initial_) + " + " +
                           std::to_string(n_iterations_) + " points in " + std::to_string(bounds_.size()) +
                           " dimensions");
  const auto record = [&](std::vector<double> x) {
    // The objective runs before either history changes, so an exception from it leaves the two
    // equally long.
    const double y = f(x);
    x_history_.push_back(std::move(x));
    // Values are stored so that larger is better: minimising over 3 and 1 stores -3 and -1, and
    // the argmax picks -1, reported as 1.
    y_history_.push_back(negate ? -y : y);
  };

  std::vector<double> point;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n_initial_; ++i) {
    cancel.add(bounds_.size());
    draw_point(point);
    record(point);
  }
  std::vector<double> candidate, chosen;
  for (std::size_t it = 0; it < n_iterations_; ++it) {
    base::check_cancel();
    const std::size_t n = x_history_.size();
    // Repeated points without noise can leave a pivot that is not positive; the resulting
    // exception ends the run.
    const std::vector<double> l = cholesky(build_kernel_matrix(), n);
    // The two solves apply the inverse of the kernel matrix to the observed values without forming
    // it. alpha does not depend on the candidate, so it is computed once per iteration.
    const std::vector<double> alpha = back_sub(l, forward_sub(l, y_history_, n), n);
    const double best = y_history_[first_argmax(y_history_)];
    double top = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t c = 0; c < kCandidates; ++c) {
      cancel.add(n * n);
      draw_point(candidate);
      const auto [mu, var] = gp_predict(candidate, alpha, l);
      const double sigma = std::sqrt(var);
      // A candidate with almost no predicted spread scores 0 without dividing by its sigma.
      const double s = sigma < kMinSigma ? 0.0 : acquisition_.score(mu, sigma, best);
      // The strict comparison keeps the earliest of tied candidates and passes over NaN scores. If
      // no candidate wins, the iteration evaluates nothing, so the history can end up shorter than
      // n_initial + n_iterations.
      if (s > top) {
        top = s;
        chosen = candidate;
        any = true;
      }
    }
    if (any) record(chosen);
  }

  const std::size_t b = first_argmax(y_history_);
  BayesOptResult r;
  r.best_x = x_history_[b];
  r.best_y = negate ? -y_history_[b] : y_history_[b];
  r.x_history = x_history_;
  r.y_history = y_history_;
  if (negate)
    for (double& y : r.y_history) y = -y;
  r.iterations = n_iterations_;
  return r;
}

BayesOptResult BayesianOptimizer::maximize(const Objective& f) { return run(f, false); }
BayesOptResult BayesianOptimizer::minimize(const Objective& f) { return run(f, true); }

// Row by row, builds the lower triangular l with l * l^T = a, reading just the lower triangle of a
// and leaving zeros above the diagonal. For rows (4, 2) and (2, 3) it gives 2, then 1 and sqrt(3 -
// 1), about 1.414.
std::vector<double> cholesky(std::span<const double> a, std::size_t n) {
  std::vector<double> l(n * n, 0.0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(i * i / 2 + 1);
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i * n + k] * l[j * n + k];
      if (j < i) {
        l[i * n + j] = (a[i * n + j] - s) / l[j * n + j];
      } else {
        const double d = a[i * n + i] - s;
        // A NaN pivot is no more usable than a negative one.
        if (!(d > 0.0)) throw StatsError::singular_matrix();
        l[i * n + i] = std::sqrt(d);
      }
    }
  }
  return l;
}

// Solves l * y = b from the top down, each row using the values already found. With the factor
// above and b = (2, 3), y is (1, 1.414). The diagonal must be nonzero, which cholesky() ensures.
std::vector<double> forward_sub(std::span<const double> l, std::span<const double> b, std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < i; ++j) s += l[i * n + j] * y[j];
    y[i] = (b[i] - s) / l[i * n + i];
  }
  return y;
}

// Solves l^T * x = y from the bottom up, reading l by column so the transpose is never stored.
// Continuing the example, y = (1, 1.414) gives x = (0, 1), and the original matrix times x is (2,
// 3) again.
std::vector<double> back_sub(std::span<const double> l, std::span<const double> y, std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) s += l[j * n + i] * x[j];
    x[i] = (y[i] - s) / l[i * n + i];
  }
  return x;
}

// The returned callable owns both vectors and may outlive the caller's. It accepts points of at
// most d coordinates, the part checked here. With centre 1 and weight 2, x = 3 gives 8, or -8 when
// negated.
Objective weighted_quadratic(std::vector<double> centers, std::vector<double> weights, std::size_t d, bool negated) {
  if (centers.size() < d) throw StatsError::length_mismatch(d, centers.size());
  if (weights.size() < d) throw StatsError::length_mismatch(d, weights.size());
  regression::require_finite(std::span<const double>(centers).first(d), "centers");
  regression::require_finite(std::span<const double>(weights).first(d), "weights");
  return [c = std::move(centers), w = std::move(weights), negated](std::span<const double> x) {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = x[i] - c[i];
      if (negated) s -= (w[i] * t) * t;
      else s += (w[i] * t) * t;
    }
    return s;
  };
}

}  // namespace rovezi_rador::bayesian_optim
