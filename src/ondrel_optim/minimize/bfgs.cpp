#include "ondrel_optim/minimize/bfgs.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/minimize/internal/best_iterate.hpp"
#include "ondrel_optim/minimize/internal/vector.hpp"

namespace ondrel_optim::minimize::bfgs {

namespace {

using internal::dot;
using internal::finite_iterate;
using internal::norm;
using internal::require_gradient_shape;
using internal::step_point;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Armijo sufficient-decrease constant and the number of halvings tried before
// the line search takes the last, smallest step untested.
constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 20;

struct LineStep {
  double alpha;
  double value;
  std::uint64_t evals;
};

// Writes the chosen point into trial. Along a non-descent direction (slope > 0)
// the step is the learning rate, untested; otherwise alpha = 1, 1/2, ... until
// the Armijo test holds, and after 20 failures the step 2^-20 is taken as it is.
LineStep line_search(Objective f, std::span<const double> x, double fx, std::span<const double> d, double slope,
                     double learning_rate, Tensor<double>& trial) {
  std::span<double> t = trial.as_mut_slice();
  if (slope > 0.0) {
    step_point(x, d, learning_rate, t);
    return {learning_rate, f(trial), 1};
  }
  double alpha = 1.0;
  for (int l = 1; l <= kMaxHalvings; ++l) {
    step_point(x, d, alpha, t);
    const double value = f(trial);
    if (value <= fx + (alpha * kArmijo) * slope) return {alpha, value, static_cast<std::uint64_t>(l)};
    alpha *= 0.5;
  }
  step_point(x, d, alpha, t);
  return {alpha, f(trial), kMaxHalvings + 1};
}

}  // namespace

Tensor<double> identity_matrix(std::size_t n) { return Tensor<double>::eye(n); }

Tensor<double> mat_vec_mul(std::span<const double> m, std::span<const double> v, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = m.data() + i * n;
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc += row[j] * v[j];
    out[i] = acc;
  }
  return Tensor<double>::from_vec_or_fault(std::move(out), {n});
}

void bfgs_update(std::span<double> h, std::span<const double> s, std::span<const double> y, double rho,
                 std::size_t n) {
  const Tensor<double> hy_t = mat_vec_mul(h, y, n);
  const std::span<const double> hy = hy_t.as_slice();
  const double yhy = dot(y, hy, -0.0);
  const double m = (yhy * rho + 1.0) * rho;
  // Each entry reads only its own old value and Hy (taken from the old H), so
  // the update can run in place.
  for (std::size_t i = 0; i < n; ++i) {
    double* row = h.data() + i * n;
    const double si = s[i];
    const double hyi = hy[i];
    for (std::size_t l = 0; l < n; ++l) row[l] = (si * m) * s[l] + (row[l] - (hy[l] * si + hyi * s[l]) * rho);
  }
}

MinimizeResult bfgs(Objective f, Gradient grad, const Tensor<double>& x0, const MinimizeOptions& o,
                    const GradientReading* reading) {
  if (x0.ndim() != 1) throw OptimError::invalid_parameter("x0", "must be a 1-D tensor");
  const std::size_t n = x0.numel();

  Tensor<double> x = x0;
  double fx = f(x);
  std::uint64_t f_evals = 1;
  // What the gradient just read leaves unresolved of f; it travels with the
  // point it was read at, since a stop may return the point before the last.
  const auto spread_read = [reading] { return reading ? reading->spread : 0.0; };
  Tensor<double> g = grad(x);
  require_gradient_shape(g, x.shape());
  double spread = spread_read();
  std::uint64_t g_evals = 1;
  Tensor<double> h = identity_matrix(n);

  internal::BestIterate best;
  const auto done = [&](Tensor<double>&& at, double fun, std::uint64_t iterations, Stop stop,
                        Tensor<double>&& gradient, double spread_at) {
    MinimizeResult r{std::move(at), fun, iterations, f_evals, g_evals, is_convergence(stop),
                     std::move(gradient), stop};
    std::move(best).settle(r, spread_at);
    return r;
  };
  if (o.max_iter == 0) return done(std::move(x), fx, 0, Stop::IterationLimit, std::move(g), spread);

  std::vector<double> d(n), s(n), y(n);
  Tensor<double> trial = Tensor<double>::zeros({n});
  for (std::uint64_t k = 1;; ++k) {
    base::check_cancel();
    if (o.gtol > norm(g.as_slice()))
      return done(std::move(x), fx, k - 1, Stop::GradientSmall, std::move(g), spread);

    const Tensor<double> hg = mat_vec_mul(h.as_slice(), g.as_slice(), n);
    for (std::size_t i = 0; i < n; ++i) d[i] = -hg.data()[i];
    const double slope = dot(g.as_slice(), d, -0.0);

    const LineStep step = line_search(f, x.as_slice(), fx, d, slope, o.learning_rate, trial);
    for (std::size_t i = 0; i < n; ++i) s[i] = d[i] * step.alpha;
    Tensor<double> x_new = trial;  // x + s, element by element: the point just evaluated
    f_evals += step.evals;

    Tensor<double> g_new = grad(x_new);
    require_gradient_shape(g_new, x.shape());
    const double spread_new = spread_read();
    ++g_evals;
    if (finite_iterate(x.as_slice(), fx, g.as_slice()) &&
        !finite_iterate(x_new.as_slice(), step.value, g_new.as_slice()))
      return done(std::move(x), fx, k - 1, Stop::NotFinite, std::move(g), spread);
    best.leaving(x, fx, g, step.value);
    if (o.xtol > norm(s))
      return done(std::move(x_new), step.value, k, Stop::StepSmall, std::move(g_new), spread_new);

    for (std::size_t i = 0; i < n; ++i) y[i] = g_new.data()[i] - g.data()[i];
    const double sy = dot(s, y, -0.0);
    if (sy > kEpsilon) bfgs_update(h.as_mut_slice(), s, y, 1.0 / sy, n);
    x = std::move(x_new);
    g = std::move(g_new);
    spread = spread_new;

    const double delta = std::abs(fx - step.value);
    if (o.ftol > delta && o.ftol * std::abs(step.value) > delta)
      return done(std::move(x), step.value, k, Stop::ChangeSmall, std::move(g), spread);
    fx = step.value;
    if (k == o.max_iter) return done(std::move(x), fx, o.max_iter, Stop::IterationLimit, std::move(g), spread);
  }
}

}  // namespace ondrel_optim::minimize::bfgs
