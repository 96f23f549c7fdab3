#include "ondrel_optim/curve_fit/levenberg_marquardt.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::curve_fit::levenberg_marquardt {

namespace {

constexpr double kInitialDamping = 0.001;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kStepFactor = 1e-8;  // forward-difference step relative to |p_j|
constexpr double kPivotFloor = 1e-14;  // a smaller pivot makes the damped system singular
constexpr double kMinDampingFactor = 1.0 / 3.0;
constexpr double kRejectFactor = 2.0;

struct Problem {
  Model model;
  const std::vector<double>& x;
  const std::vector<double>& y;
};

// Residuals y_i - model(x_i, params) into r; returns their sum of squares.
double residuals_at(const Problem& pb, std::span<const double> params, std::vector<double>& r) {
  double cost = 0.0;
  for (std::size_t i = 0; i < pb.x.size(); ++i) {
    r[i] = pb.y[i] - pb.model(pb.x[i], params);
    cost += r[i] * r[i];
  }
  return cost;
}

// J[i][j] = dr_i/dp_j by forward differences, row-major n x p. The unperturbed
// value is evaluated afresh beside each perturbed one.
void jacobian(const Problem& pb, std::vector<double>& params, std::vector<double>& jac) {
  const std::size_t n = pb.x.size(), p = params.size();
  for (std::size_t j = 0; j < p; ++j) {
    const double pj = params[j];
    const double h = std::fabs(pj) > kEps ? kStepFactor * std::fabs(pj) : kStepFactor;
    std::vector<double> perturbed = params;
    perturbed[j] = pj + h;
    for (std::size_t i = 0; i < n; ++i) {
      const double up = pb.model(pb.x[i], perturbed);
      const double at = pb.model(pb.x[i], params);
      jac[i * p + j] = -(up - at) / h;
    }
  }
}

// Solves (A + λI)·δ = -g by Gaussian elimination with partial pivoting on the
// augmented p x (p + 1) matrix; false when a pivot is below the floor. Not
// voveve_zida's LU solver: a singular step here raises the damping instead of
// throwing, and the LU's pivot floor and order of operations would move the fits.
bool damped_solve(const std::vector<double>& a, const std::vector<double>& g, double lambda, std::size_t p,
                  std::vector<double>& delta) {
  const std::size_t w = p + 1;
  std::vector<double> m(p * w);
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c) m[r * w + c] = a[r * p + c];
    m[r * w + r] += lambda;
    m[r * w + p] = -g[r];
  }
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t pivot = c;
    double largest = std::fabs(m[c * w + c]);
    for (std::size_t r = c + 1; r < p; ++r) {
      const double v = std::fabs(m[r * w + c]);
      if (v > largest) {
        largest = v;
        pivot = r;
      }
    }
    // Written so that a NaN pivot also counts as singular.
    if (!(largest >= kPivotFloor)) return false;
    if (pivot != c)
      for (std::size_t e = 0; e < w; ++e) std::swap(m[c * w + e], m[pivot * w + e]);
    for (std::size_t r = c + 1; r < p; ++r) {
      const double factor = m[r * w + c] / m[c * w + c];
      for (std::size_t e = c; e < w; ++e) m[r * w + e] -= factor * m[c * w + e];
    }
  }
  for (std::size_t c = p; c-- > 0;) {
    double acc = m[c * w + p];
    for (std::size_t e = c + 1; e < p; ++e) acc -= m[c * w + e] * delta[e];
    delta[c] = acc / m[c * w + c];
  }
  return true;
}

}  // namespace

CurveFitResult levenberg_marquardt(Model model, const std::vector<double>& x_data, const std::vector<double>& y_data,
                                   const std::vector<double>& p0, std::uint64_t max_iter, double tol) {
  if (x_data.size() != y_data.size())
    throw OptimError::invalid_parameter("y_data", "must have same length as x_data");
  if (x_data.size() < p0.size())
    throw OptimError::invalid_parameter("p0", "number of data points must be >= number of parameters");
  const Problem pb{model, x_data, y_data};
  const std::size_t n = x_data.size(), p = p0.size();

  CurveFitResult res{p0, std::vector<double>(n), 0.0, 0, false};
  res.cost = residuals_at(pb, res.params, res.residuals);
  if (max_iter == 0) return res;

  std::vector<double> jac(n * p), a(p * p), g(p), delta(p), trial(p), trial_r(n);
  double lambda = kInitialDamping;
  for (std::uint64_t k = 1;; ++k) {
    base::check_cancel();
    jacobian(pb, res.params, jac);
    for (std::size_t r = 0; r < p; ++r) {
      for (std::size_t c = 0; c < p; ++c) {
        double acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) acc += jac[i * p + r] * jac[i * p + c];
        a[r * p + c] = acc;
      }
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += jac[i * p + r] * res.residuals[i];
      g[r] = acc;
    }

    bool accepted = false;
    if (damped_solve(a, g, lambda, p, delta)) {
      for (std::size_t j = 0; j < p; ++j) trial[j] = res.params[j] + delta[j];
      const double trial_cost = residuals_at(pb, trial, trial_r);
      double predicted = 0.0;
      for (std::size_t j = 0; j < p; ++j) predicted += (lambda * delta[j] - g[j]) * delta[j];
      if (!(std::fabs(predicted) < kEps)) {
        const double rho = (res.cost - trial_cost) / predicted;
        if (rho > 0.0) {
          accepted = true;
          res.params = trial;
          res.residuals = trial_r;
          if (trial_cost < tol) return {std::move(res.params), std::move(res.residuals), trial_cost, k, true};
          const double t = 2.0 * rho - 1.0;
          const double factor = std::max(1.0 - t * t * t, kMinDampingFactor);
          if (std::fabs(res.cost - trial_cost) < tol * std::max(trial_cost, 1.0))
            return {std::move(res.params), std::move(res.residuals), trial_cost, k, true};
          lambda *= factor;
          res.cost = trial_cost;
        }
      }
    }
    if (!accepted) lambda *= kRejectFactor;
    if (k >= max_iter) break;
  }
  res.iterations = max_iter;
  return res;
}

}  // namespace ondrel_optim::curve_fit::levenberg_marquardt
