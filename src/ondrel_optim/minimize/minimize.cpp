#include "ondrel_optim/minimize/minimize.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/unicode.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/minimize/bfgs.hpp"
#include "ondrel_optim/minimize/gradient_descent.hpp"
#include "ondrel_optim/minimize/internal/vector.hpp"
#include "ondrel_optim/minimize/lbfgsb.hpp"
#include "ondrel_optim/minimize/nelder_mead.hpp"

namespace ondrel_optim::minimize {

namespace {

constexpr double kStep = 1e-8;
// The divisor is the constant, not the difference of the perturbed coordinates.
constexpr double kTwoSteps = 2e-8;

constexpr std::pair<std::string_view, Method> kMethodNames[] = {
    {"bfgs", Method::Bfgs},
    {"nelder-mead", Method::NelderMead},
    {"nelder_mead", Method::NelderMead},
    {"gradient-descent", Method::GradientDescent},
    {"gradient_descent", Method::GradientDescent},
    {"gd", Method::GradientDescent},
    {"l-bfgs-b", Method::Lbfgsb},
    {"lbfgsb", Method::Lbfgsb},
};

}  // namespace

std::optional<Method> method_named(std::string_view name) {
  std::string lowered;
  base::unicode::CaseMapper().append_lower(lowered, name);
  for (const auto& [text, method] : kMethodNames)
    if (lowered == text) return method;
  return std::nullopt;
}

Method parse_method(std::string_view name, bool has_gradient) {
  const std::optional<Method> method = method_named(name);
  if (!method) throw OptimError::refused("method must be 'bfgs', 'nelder-mead', 'gradient-descent', or 'l-bfgs-b'");
  if (*method == Method::GradientDescent && !has_gradient)
    throw OptimError::refused("gradient-descent requires 'jac' (gradient function)");
  if (*method == Method::Lbfgsb && !has_gradient)
    throw OptimError::refused("l-bfgs-b requires 'jac' (gradient function)");
  return *method;
}

Tensor<double> numerical_gradient(Objective f, const Tensor<double>& x) {
  GradientReading reading;
  return numerical_gradient(f, x, reading);
}

Tensor<double> numerical_gradient(Objective f, const Tensor<double>& x, GradientReading& reading) {
  using internal::ulp_above;
  const std::size_t n = x.numel();
  reading.coarse = false;
  reading.slope_bound.assign(n, 0.0);
  reading.spread = 0.0;
  std::vector<double> plus(x.data()), minus(x.data()), result(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = x.data()[i];
    double step = kStep, two_steps = kTwoSteps;
    // Far from zero the fixed step is below half a unit in the last place and
    // leaves the coordinate where it is, which would read as a zero slope; the
    // spacing of doubles above |c| is then the smallest step that moves it
    // both ways.
    const bool widened = c + kStep == c || c + (-kStep) == c;
    if (widened) {
      step = ulp_above(c);
      two_steps = 2.0 * step;
      reading.coarse = true;
    }
    plus[i] = c + step;
    minus[i] = c + (-step);
    const double f_plus = f(Tensor<double>::from_vec_or_fault(plus, {n}));
    const double f_minus = f(Tensor<double>::from_vec_or_fault(minus, {n}));
    result[i] = (f_plus - f_minus) / two_steps;
    // The two points as represented: near |c| ~ 1e8 the step 1e-8 rounds to
    // a spacing of doubles, so the distance is not the constant 2e-8.
    const double change = std::abs(f_plus - f_minus) + (widened ? ulp_above(f_plus) + ulp_above(f_minus) : 0.0);
    reading.slope_bound[i] = change / (plus[i] - minus[i]);
    if (change > reading.spread) reading.spread = change;
    plus[i] = c;
    minus[i] = c;
  }
  return Tensor<double>::from_vec_or_fault(std::move(result), {n});
}

std::string message(const MinimizeResult& r) {
  std::string text;
  switch (r.stop) {
    case Stop::GradientSmall:
      text = "the gradient norm is below gtol";
      break;
    case Stop::StepSmall:
      text = "the step is shorter than xtol";
      break;
    case Stop::StepSmallAfterFailedSearch:
      text = "the step is shorter than xtol after a line search found no decrease: not converged";
      break;
    case Stop::ChangeSmall:
      text = "the objective changed by less than ftol";
      break;
    case Stop::SimplexSmall:
      text = "the simplex is within xtol (or a few spacings of doubles) and its values within ftol";
      break;
    case Stop::IterationLimit:
      text = "the iteration limit was reached";
      break;
    case Stop::NotFinite:
      text = "the objective or its gradient stopped being finite";
      break;
    case Stop::FlatWithinRounding:
      text = "the numerical gradient is flat only within the rounding of the objective";
      break;
    case Stop::Stagnated:
      text = "the simplex collapsed onto the spacing of doubles where the objective still descends: not converged";
      break;
  }
  if (r.best_returned) text += "; the last steps made the objective worse, so the best point reached is returned";
  return text;
}

MinimizeResult minimize(Method method, Objective f, std::optional<Gradient> grad, const Tensor<double>& x0,
                        const MinimizeOptions& options) {
  if (method == Method::NelderMead) return nelder_mead::nelder_mead(f, x0, options);
  if (method == Method::Bfgs && !grad) {
    GradientReading reading;
    auto numeric = [&f, &reading](const Tensor<double>& x) { return numerical_gradient(f, x, reading); };
    MinimizeResult r = bfgs::bfgs(f, numeric, x0, options, &reading);
    // Every stop that reports convergence returns the point of the last
    // gradient. Where that gradient's steps had to widen to the spacing of
    // doubles, a flat reading may be the function's slope lost to its own
    // rounding (far out on an unbounded descent) as well as a minimum: the
    // run has converged only where the slopes over the steps actually taken,
    // rounding included, are small.
    if (reading.coarse && r.converged && !(options.gtol > internal::norm(reading.slope_bound))) {
      r.converged = false;
      r.stop = Stop::FlatWithinRounding;
    }
    return r;
  }
  if (!grad) base::fault("this minimisation method needs a gradient function");
  switch (method) {
    case Method::Bfgs:
      return bfgs::bfgs(f, *grad, x0, options);
    case Method::GradientDescent:
      return gradient_descent::gradient_descent(f, *grad, x0, options);
    case Method::Lbfgsb:
      return lbfgsb::lbfgsb(f, *grad, x0, std::vector<lbfgsb::Bound>(x0.numel()), options);
    case Method::NelderMead:
      break;
  }
  base::fault("unknown minimisation method");
}

}  // namespace ondrel_optim::minimize
