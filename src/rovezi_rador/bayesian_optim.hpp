#pragma once
// Bayesian optimisation over a box: a few random evaluations, then in every
// iteration a Gaussian-process surrogate fitted to all evaluations so far
// (kernel matrix, Cholesky factor and triangular solves of its own), 1000
// random candidates scored by an acquisition function, and one evaluation at
// the best of them. The optimiser keeps its history and generator between
// calls: a second call continues where the first stopped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "voveve_zida/random/rng.hpp"

namespace rovezi_rador::bayesian_optim {

using Objective = std::function<double(std::span<const double>)>;

struct Kernel {
  enum class Kind : std::uint8_t { Rbf, Matern52 };
  Kind kind = Kind::Rbf;
  double length_scale = 1.0;
  double variance = 1.0;

  // k(a, b) over the coordinates of a; b holds at least as many.
  double eval(std::span<const double> a, std::span<const double> b) const noexcept;
};

struct Acquisition {
  enum class Kind : std::uint8_t { ExpectedImprovement, UpperConfidenceBound, ProbabilityOfImprovement };
  Kind kind = Kind::ExpectedImprovement;
  double kappa = 0.0;  // UpperConfidenceBound only

  // The score of a candidate with posterior mean mu and standard deviation
  // sigma (> 0) when the best recorded value is `best`.
  double score(double mu, double sigma, double best) const noexcept;
};

struct BayesOptResult {
  std::vector<double> best_x;
  double best_y = 0.0;
  std::vector<std::vector<double>> x_history;
  std::vector<double> y_history;  // objective values, in evaluation order
  std::size_t iterations = 0;
};

// Candidates scored per iteration.
inline constexpr std::size_t kCandidates = 1000;
// A posterior standard deviation below this scores 0.
inline constexpr double kMinSigma = 1e-12;

class BayesianOptimizer {
 public:
  // Bounds are (low, high) pairs, one per dimension, taken as given: a pair
  // with high < low yields coordinates between high and low.
  BayesianOptimizer(std::vector<std::pair<double, double>> bounds, std::size_t n_initial, std::size_t n_iterations,
                    std::uint64_t seed, double noise_variance, Kernel kernel = {}, Acquisition acquisition = {});

  // InvalidParameter "bounds" for no dimensions or a NaN or infinite end,
  // "noise_variance" unless it is finite and "n_initial" for no initial
  // point (there would be no best point to report), before anything is
  // drawn; SingularMatrix from the iteration whose kernel matrix is not
  // positive definite (the evaluations made so far stay in the history).
  BayesOptResult maximize(const Objective& f);
  // The same on -f; the result reports values of f.
  BayesOptResult minimize(const Objective& f);

  // The n x n row-major kernel matrix of the history points, with the noise
  // variance added on the diagonal.
  std::vector<double> build_kernel_matrix() const;
  // Posterior mean and variance at x given the weights alpha = K^-1 y and the
  // Cholesky factor of K.
  std::pair<double, double> gp_predict(std::span<const double> x, std::span<const double> alpha,
                                       std::span<const double> l) const;

  const std::vector<std::vector<double>>& x_history() const noexcept { return x_history_; }
  const std::vector<double>& y_history() const noexcept { return y_history_; }

 private:
  BayesOptResult run(const Objective& f, bool negate);
  void draw_point(std::vector<double>& out);

  std::vector<std::pair<double, double>> bounds_;
  std::size_t n_initial_, n_iterations_;
  std::uint64_t seed_;
  voveve_zida::random::Rng rng_;
  double noise_variance_;
  Kernel kernel_;
  Acquisition acquisition_;
  std::vector<std::vector<double>> x_history_;
  std::vector<double> y_history_;  // the recorded values: f, or -f when minimising
};

// The lower Cholesky factor L (row-major n x n, zeros above the diagonal) of
// a row-major n x n matrix, row by row; SingularMatrix at a pivot <= 0.
std::vector<double> cholesky(std::span<const double> a, std::size_t n);
// y with L y = b.
std::vector<double> forward_sub(std::span<const double> l, std::span<const double> b, std::size_t n);
// x with L^T x = y.
std::vector<double> back_sub(std::span<const double> l, std::span<const double> y, std::size_t n);

// The weighted quadratic sum_i w_i (x_i - c_i)^2 over the d coordinates of a
// point, each term (w_i * t) * t with t = x_i - c_i, added from i = 0 upward;
// negated (each term subtracted in turn) for maximisation. LengthMismatch
// {expected: d, got: the vector's length} when centers, then weights, holds
// fewer than d values; InvalidParameter "centers" or "weights" for a NaN or an
// infinity among the d values read, which would make every value of the
// objective NaN or infinite.
Objective weighted_quadratic(std::vector<double> centers, std::vector<double> weights, std::size_t d, bool negated);

}  // namespace rovezi_rador::bayesian_optim
