#include "ondrel_optim/minimize/lbfgsb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/minimize/internal/best_iterate.hpp"
#include "ondrel_optim/minimize/internal/vector.hpp"

namespace ondrel_optim::minimize::lbfgsb {

namespace {

using internal::dot;
using internal::finite_iterate;
using internal::step_point;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr std::size_t kHistory = 10;
constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 20;

// Clamps each coordinate into its box; with lower > upper the upper bound wins,
// and a NaN coordinate stays NaN.
void project(std::span<double> x, const std::vector<Bound>& bounds) {
  for (std::size_t j = 0; j < x.size(); ++j) {
    const auto& [lower, upper] = bounds[j];
    if (lower && *lower > x[j]) x[j] = *lower;
    if (upper && *upper < x[j]) x[j] = *upper;
  }
}

// The gradient norm over the coordinates that can still move: a coordinate
// pressed against a bound by its gradient does not count.
double projected_gradient_norm(std::span<const double> x, std::span<const double> g,
                               const std::vector<Bound>& bounds) {
  double acc = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const auto& [lower, upper] = bounds[j];
    if ((lower && x[j] <= *lower && g[j] > 0.0) || (upper && x[j] >= *upper && g[j] < 0.0)) continue;
    acc += g[j] * g[j];
  }
  return std::sqrt(acc);
}

// d = -H g by the two-loop recursion over the stored pairs.
void direction(const LbfgsbState& st, std::vector<double>& d, std::vector<double>& a) {
  const std::size_t n = st.g.size();
  const std::size_t m = st.s.size();
  if (m == 0) {
    for (std::size_t j = 0; j < n; ++j) d[j] = -st.g[j];
    return;
  }
  std::vector<double>& q = d;  // q becomes r, then d, in the one buffer
  q = st.g;
  a.resize(m);
  for (std::size_t i = m; i-- > 0;) {
    a[i] = dot(st.s[i], q, 0.0) * st.rho[i];
    const std::vector<double>& yi = st.y[i];
    for (std::size_t j = 0; j < n; ++j) q[j] = q[j] - a[i] * yi[j];
  }
  const double yy = dot(st.y[m - 1], st.y[m - 1], 0.0);
  const double gamma = yy > kEpsilon ? dot(st.y[m - 1], st.s[m - 1], 0.0) / yy : 1.0;
  for (std::size_t j = 0; j < n; ++j) q[j] = q[j] * gamma;
  for (std::size_t i = 0; i < m; ++i) {
    const double b = dot(st.y[i], q, 0.0) * st.rho[i];
    const std::vector<double>& si = st.s[i];
    for (std::size_t j = 0; j < n; ++j) q[j] = q[j] + (a[i] - b) * si[j];
  }
  for (std::size_t j = 0; j < n; ++j) d[j] = -q[j];
}

}  // namespace

MinimizeResult LbfgsbState::into_result(std::uint64_t iterations, Stop stop) && {
  s.clear();
  y.clear();
  rho.clear();
  return MinimizeResult{std::move(x_tensor), fx, iterations, f_evals, g_evals, is_convergence(stop),
                        std::move(g_tensor), stop};
}

MinimizeResult lbfgsb(Objective f, Gradient grad, const Tensor<double>& x0, const std::vector<Bound>& bounds,
                      const MinimizeOptions& o) {
  const std::size_t n = x0.numel();
  if (bounds.size() < n) throw OptimError::invalid_parameter("bounds", "must hold one pair per coordinate");
  const voveve_zida::tensor::Shape flat{n};
  const auto gradient_at = [&](const Tensor<double>& at) {
    Tensor<double> g = grad(at);
    if (g.shape() != flat && g.shape() != x0.shape())
      throw OptimError::invalid_parameter("jac", "gradient must have the shape of x0");
    return g;
  };

  LbfgsbState st;
  st.x = x0.data();
  project(st.x, bounds);
  st.x_tensor = Tensor<double>::from_vec_or_fault(st.x, flat);
  st.fx = f(st.x_tensor);
  st.f_evals = 1;
  st.g_tensor = gradient_at(st.x_tensor);
  st.g = st.g_tensor.data();
  st.g_evals = 1;
  if (o.max_iter == 0) return std::move(st).into_result(0, Stop::IterationLimit);

  // The Armijo test lets a direction that does not descend climb a little,
  // and the forced last step of a line search is not tested at all.
  internal::BestIterate best;
  const auto done = [&](std::uint64_t iterations, Stop stop) {
    MinimizeResult r = std::move(st).into_result(iterations, stop);
    std::move(best).settle(r);
    return r;
  };

  std::vector<double> d(n), a, s(n), y(n);
  Tensor<double> trial = Tensor<double>::zeros(flat);
  // A line search fails when its shortest tested step still rises above the
  // point by more than the objective's rounding (a rise within rounding is a
  // minimum that f cannot resolve further). The forced step that follows was
  // never tested, and the directions are built on its pair for as long as
  // the history holds it: a short step then is no arrival. This counts the
  // pairs still to be stored before that pair leaves the history.
  std::size_t untested_pair_stays = 0;
  for (std::uint64_t k = 1;; ++k) {
    base::check_cancel();
    if (o.gtol > projected_gradient_norm(st.x, st.g, bounds)) return done(k - 1, Stop::GradientSmall);

    direction(st, d, a);
    const double slope = dot(st.g, d, -0.0);

    // Backtracking on the projected path; after 20 halvings the step 2^-20 is
    // taken untested.
    std::span<double> t = trial.as_mut_slice();
    double alpha = 1.0;
    double f_t = 0.0;
    std::uint64_t evals = kMaxHalvings + 1;
    for (int l = 1; l <= kMaxHalvings; ++l) {
      step_point(st.x, d, alpha, t);
      project(t, bounds);
      f_t = f(trial);
      if (f_t <= st.fx + (alpha * kArmijo) * slope) {
        evals = static_cast<std::uint64_t>(l);
        break;
      }
      alpha *= 0.5;
    }
    const bool search_failed = evals == kMaxHalvings + 1 && !internal::within_rounding(st.fx, f_t, 0.0);
    if (evals == kMaxHalvings + 1) {
      step_point(st.x, d, alpha, t);
      project(t, bounds);
      f_t = f(trial);
    }
    st.f_evals += evals;

    Tensor<double> x_new = trial;  // P(x + alpha d): the point just evaluated
    Tensor<double> g_new = gradient_at(x_new);
    ++st.g_evals;
    if (finite_iterate(st.x, st.fx, st.g) && !finite_iterate(x_new.as_slice(), f_t, g_new.as_slice()))
      return done(k - 1, Stop::NotFinite);

    double sy = 0.0;
    double ss = -0.0;
    for (std::size_t j = 0; j < n; ++j) {
      s[j] = x_new.data()[j] - st.x[j];
      y[j] = g_new.data()[j] - st.g[j];
      sy += y[j] * s[j];
      ss += s[j] * s[j];
    }
    if (sy > kEpsilon) {
      if (st.s.size() == kHistory) {
        st.s.pop_front();
        st.y.pop_front();
        st.rho.pop_front();
      }
      st.s.push_back(s);
      st.y.push_back(y);
      st.rho.push_back(1.0 / sy);
      untested_pair_stays = search_failed ? kHistory : untested_pair_stays - (untested_pair_stays > 0 ? 1 : 0);
    }

    best.leaving(st.x_tensor, st.fx, st.g_tensor, f_t);
    const double fx_old = st.fx;
    st.x.assign(x_new.data().begin(), x_new.data().end());
    st.x_tensor = std::move(x_new);
    st.fx = f_t;
    st.g.assign(g_new.data().begin(), g_new.data().end());
    st.g_tensor = std::move(g_new);

    if (o.xtol > std::sqrt(ss))
      return done(k, search_failed || untested_pair_stays > 0 ? Stop::StepSmallAfterFailedSearch : Stop::StepSmall);
    const double delta = std::abs(fx_old - f_t);
    if (o.ftol > delta && o.ftol * std::max(std::abs(f_t), 1.0) > delta) return done(k, Stop::ChangeSmall);
    if (k == o.max_iter) return done(o.max_iter, Stop::IterationLimit);
  }
}

}  // namespace ondrel_optim::minimize::lbfgsb
