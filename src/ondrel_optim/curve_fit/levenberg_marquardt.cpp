#include "ondrel_optim/curve_fit/levenberg_marquardt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::curve_fit::levenberg_marquardt {

namespace {

// The damping λ is relative: it is added to the normal matrix scaled to a unit
// diagonal, so a fit walks the same path whatever the units of the data or of
// a parameter.
constexpr double kInitialDamping = 0.001;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kStepFactor = 1e-8;  // forward-difference step relative to |p_j|
// A damped system with a smaller pivot (against its unit diagonal) counts as
// singular and the damping grows.
constexpr double kPivotFloor = 1e-14;
// A pivot of the undamped, unit-diagonal normal matrix below this leaves a
// combination of the parameters that the data no longer pins down: such a
// point is a degenerate limit of the model (an exponent run off to where its
// term underflows, two terms merged), never a converged fit. The certified
// minima of the NIST nonlinear regression problems keep their pivots above
// 1e-9; a merged or lost direction sits at the rounding level, near 1e-16.
constexpr double kRankFloor = 1e-12;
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
// value is evaluated afresh beside each perturbed one. The step is relative to
// the parameter however small it is, so that a parameter in tiny units (1e-20)
// is not perturbed by a billion times its size; only a zero parameter, or one
// so small that its relative step would not be a normal number, takes the
// absolute step.
void jacobian(const Problem& pb, std::vector<double>& params, std::vector<double>& jac) {
  const std::size_t n = pb.x.size(), p = params.size();
  for (std::size_t j = 0; j < p; ++j) {
    const double pj = params[j];
    const double relative = kStepFactor * std::fabs(pj);
    const double h = relative >= std::numeric_limits<double>::min() ? relative : kStepFactor;
    std::vector<double> perturbed = params;
    perturbed[j] = pj + h;
    for (std::size_t i = 0; i < n; ++i) {
      const double up = pb.model(pb.x[i], perturbed);
      const double at = pb.model(pb.x[i], params);
      jac[i * p + j] = -(up - at) / h;
    }
  }
}

// Euclidean norm, scaled by the largest magnitude so that no square overflows
// or underflows; NaN when an element is NaN.
double norm2(std::span<const double> v) {
  double big = 0.0;
  for (double e : v) {
    if (std::isnan(e)) return e;
    big = std::max(big, std::fabs(e));
  }
  if (big == 0.0 || std::isinf(big)) return big;
  double acc = 0.0;
  for (double e : v) acc += (e / big) * (e / big);
  return big * std::sqrt(acc);
}

// The work space of the symmetric solves, sized once per fit.
struct Ldl {
  std::vector<double> l, d, w;
};

// Solves (c + shift·I)·z = b for the symmetric p x p matrix c by an LDLᵀ
// factorisation without pivoting and returns bᵀz = Σ w_k²/d_k (never negative),
// or nothing when a pivot d_k falls below `floor` (a NaN pivot included). For
// a positive semi-definite c every pivot is at least the smallest eigenvalue
// of c + shift·I, so the floor bounds how nearly singular a solved system is.
// Not voveve_zida's LU solver: a failed solve here is an answer (more
// damping, or no verdict), not an error.
std::optional<double> ldl_solve(const std::vector<double>& c, double shift, const std::vector<double>& b,
                                double floor, std::size_t p, Ldl& f, std::vector<double>& z) {
  for (std::size_t k = 0; k < p; ++k) {
    double dk = c[k * p + k] + shift;
    for (std::size_t e = 0; e < k; ++e) dk -= f.l[k * p + e] * f.l[k * p + e] * f.d[e];
    if (!(dk >= floor)) return std::nullopt;
    f.d[k] = dk;
    for (std::size_t i = k + 1; i < p; ++i) {
      double acc = c[i * p + k];
      for (std::size_t e = 0; e < k; ++e) acc -= f.l[i * p + e] * f.l[k * p + e] * f.d[e];
      f.l[i * p + k] = acc / dk;
    }
  }
  double btz = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    double acc = b[i];
    for (std::size_t e = 0; e < i; ++e) acc -= f.l[i * p + e] * f.w[e];
    f.w[i] = acc;
    btz += acc * acc / f.d[i];
  }
  for (std::size_t i = p; i-- > 0;) {
    double acc = f.w[i] / f.d[i];
    for (std::size_t e = i + 1; e < p; ++e) acc -= f.l[e * p + i] * z[e];
    z[i] = acc;
  }
  return btz;
}

// The work space of one fit: the Jacobian, the normal equations A = JᵀJ and
// g = Jᵀr, and the scaled systems solved from them.
struct Work {
  Work(std::size_t n, std::size_t p)
      : jac(n * p), a(p * p), c(p * p), g(p), b(p), z(p), scale(p), curvature(p), weighted(p), trial(p),
        trial_r(n), ldl{std::vector<double>(p * p), std::vector<double>(p), std::vector<double>(p)} {}
  std::vector<double> jac, a, c, g, b, z, scale, curvature, weighted, trial, trial_r;
  Ldl ldl;
};

void normal_equations(std::size_t n, std::size_t p, const std::vector<double>& residuals, Work& w) {
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c) {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += w.jac[i * p + r] * w.jac[i * p + c];
      w.a[r * p + c] = acc;
    }
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w.jac[i * p + r] * residuals[i];
    w.g[r] = acc;
  }
}

// Whether the undamped (Gauss-Newton) model at the current point leaves
// nothing to gain: the share of the cost its step would remove is at most
// `tol`, or that step is at most `tol` of the parameters. Both are measured
// with every parameter weighted by its column norm, so neither depends on the
// units of the data or of a parameter, and neither depends on the damping: a
// step that rejected trials have shrunk proves nothing. No verdict where a
// parameter has no effect on the model or the parameters are not all
// determined (see kRankFloor).
bool gauss_newton_settled(std::size_t p, const std::vector<double>& params, double cost, double tol, Work& w) {
  for (std::size_t j = 0; j < p; ++j) {
    const double ajj = w.a[j * p + j];
    if (!(ajj > 0.0)) return false;
    w.scale[j] = std::sqrt(ajj);
  }
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c) w.c[r * p + c] = w.a[r * p + c] / (w.scale[r] * w.scale[c]);
    w.b[r] = -w.g[r] / w.scale[r];
  }
  const auto gain = ldl_solve(w.c, 0.0, w.b, kRankFloor, p, w.ldl, w.z);
  if (!gain) return false;
  for (std::size_t j = 0; j < p; ++j) w.weighted[j] = w.scale[j] * params[j];
  return *gain <= tol * cost || norm2(w.z) <= tol * norm2(w.weighted);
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

  // The Jacobian (n x p), three p x p matrices and vectors of n or p values:
  // at most n·(4p + 10) values, as p <= n.
  base::require_memory(base::bytes_for(base::bytes_for(n, base::bytes_plus(base::bytes_for(p, 4), 10)), sizeof(double)),
                       "a curve fit of " + std::to_string(n) + " points and " + std::to_string(p) + " parameters");
  Work w(n, p);
  double lambda = kInitialDamping;
  for (std::uint64_t k = 1;; ++k) {
    base::check_cancel();
    jacobian(pb, res.params, w.jac);
    normal_equations(n, p, res.residuals, w);
    // Judged before this pass's step, whose damping has no say in it; the
    // step is still taken, as it can only lower the cost.
    // A cost that is NaN (a NaN observation) or has overflowed settles nothing.
    const bool settled = p > 0 && std::isfinite(res.cost) &&
                         (res.cost == 0.0 || gauss_newton_settled(p, res.params, res.cost, tol, w));

    // The damped step (Aₛ + λI)·z = -gₛ on A scaled by the largest curvature
    // each parameter has shown so far, and δ = z / scale. A parameter the
    // model does not depend on here (a zero column) gets a unit diagonal and
    // so no step.
    for (std::size_t j = 0; j < p; ++j) {
      const double ajj = w.a[j * p + j];
      if (ajj > w.curvature[j]) w.curvature[j] = ajj;
      w.scale[j] = w.curvature[j] > 0.0 ? std::sqrt(w.curvature[j]) : 1.0;
    }
    for (std::size_t r = 0; r < p; ++r) {
      for (std::size_t c = 0; c < p; ++c) w.c[r * p + c] = w.a[r * p + c] / (w.scale[r] * w.scale[c]);
      if (w.a[r * p + r] == 0.0) w.c[r * p + r] = 1.0;
      w.b[r] = -w.g[r] / w.scale[r];
    }
    bool accepted = false;
    if (const auto bz = ldl_solve(w.c, lambda, w.b, kPivotFloor, p, w.ldl, w.z)) {
      for (std::size_t j = 0; j < p; ++j) w.trial[j] = res.params[j] + w.z[j] / w.scale[j];
      const double trial_cost = residuals_at(pb, w.trial, w.trial_r);
      double zz = 0.0;
      for (std::size_t j = 0; j < p; ++j) zz += w.z[j] * w.z[j];
      const double predicted = lambda * zz + *bz;
      // A predicted gain lost in the rounding of the cost makes the gain ratio noise.
      if (!(std::fabs(predicted) < kEps * res.cost)) {
        const double rho = (res.cost - trial_cost) / predicted;
        if (rho > 0.0) {
          accepted = true;
          std::swap(res.params, w.trial);
          std::swap(res.residuals, w.trial_r);
          res.cost = trial_cost;
          const double t = 2.0 * rho - 1.0;
          // Damping below the rounding of the unit diagonal does nothing, and
          // a floor keeps it from reaching zero, where doubling would not lift it.
          lambda = std::max(lambda * std::max(1.0 - t * t * t, kMinDampingFactor), kEps);
        }
      }
    }
    if (!accepted) lambda *= kRejectFactor;
    if (settled) {
      res.iterations = k;
      res.converged = true;
      return res;
    }
    if (k >= max_iter) break;
  }
  res.iterations = max_iter;
  return res;
}

}  // namespace ondrel_optim::curve_fit::levenberg_marquardt
