#pragma once
// What the multivariate minimisers share: the functions they evaluate, the
// settings they read, the result they return, and the central-difference
// gradient that stands in for a missing gradient function.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_optim/function_ref.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_optim::minimize {

using voveve_zida::Tensor;

// The objective: a point (borrowed) to its value.
using Objective = FunctionRef<double(const Tensor<double>&)>;
// The gradient function: a point (borrowed) to a new gradient tensor.
using Gradient = FunctionRef<Tensor<double>(const Tensor<double>&)>;

// The settings of one minimisation; each minimiser reads only some of them.
struct MinimizeOptions {
  double gtol = 1e-5;           // stop when the gradient norm is below it
  double xtol = 1e-9;           // stop when the step length (or simplex size) is below it
  double ftol = 1e-9;           // stop when the change of the objective is below it
  std::uint64_t max_iter = 1000;
  double learning_rate = 0.01;  // gradient descent's step; BFGS's step along a non-descent direction
};

// What ended a run.
enum class Stop {
  GradientSmall,           // the gradient norm fell below gtol
  StepSmall,               // the step fell below xtol
  StepSmallAfterFailedSearch,  // the step fell below xtol after a line search found no decrease
  ChangeSmall,             // the objective changed by less than ftol
  SimplexSmall,            // the simplex and the spread of its values fell below their tolerances
  IterationLimit,          // max_iter iterations ran (0 included)
  NotFinite,               // the next point, value or gradient was not finite
  FlatWithinRounding,      // a numerical gradient read flat only within the objective's rounding
  Stagnated,               // the simplex collapsed onto the grid of doubles where the objective still descends
};

// True for the stops that are stopping tests met.
constexpr bool is_convergence(Stop stop) {
  return stop == Stop::GradientSmall || stop == Stop::StepSmall || stop == Stop::ChangeSmall ||
         stop == Stop::SimplexSmall;
}

struct MinimizeResult {
  Tensor<double> x;             // the point returned
  double fun = 0.0;             // the objective value of x, as last evaluated
  std::uint64_t iterations = 0;
  std::uint64_t f_evals = 0;    // objective evaluations made by the minimiser itself
  std::uint64_t g_evals = 0;    // gradient evaluations (0 for Nelder-Mead)
  bool converged = false;       // a stopping test was met before the iteration limit, at x
  std::optional<Tensor<double>> grad;  // the last gradient, or the best point's; absent for Nelder-Mead
  Stop stop = Stop::IterationLimit;
  // The run ended at a point above the lowest value it had reached by more
  // than the objective's rounding, and x, fun and grad are those of that
  // lowest point instead.
  bool best_returned = false;
};

// The result's stop in words, with a note when the best point was returned
// in place of the last one.
std::string message(const MinimizeResult& r);

// The multivariate methods, by name.
enum class Method { Bfgs, NelderMead, GradientDescent, Lbfgsb };

// The method a name stands for, compared after full Unicode lower-casing and
// without trimming: "bfgs"; "nelder-mead", "nelder_mead"; "gradient-descent",
// "gradient_descent", "gd"; "l-bfgs-b", "lbfgsb". Empty for any other name.
std::optional<Method> method_named(std::string_view name);
// The same, refusing any other name, then gradient-descent and l-bfgs-b
// without a gradient function.
Method parse_method(std::string_view name, bool has_gradient);

// Runs one method from x0. BFGS uses grad, or numerical_gradient without it
// (and then, at a point where that gradient was coarse, reports convergence
// only where the slopes over the steps actually taken are small beyond the
// rounding of f there: see GradientReading);
// Nelder-Mead reads no gradient; gradient descent and L-BFGS-B (without
// bounds) need grad, and the caller refuses them without one.
MinimizeResult minimize(Method method, Objective f, std::optional<Gradient> grad, const Tensor<double>& x0,
                        const MinimizeOptions& options);

// Central differences with the absolute step 1e-8 in each coordinate: 2n
// evaluations of f, in the order x+e0, x-e0, x+e1, ..., each at a new 1-D tensor
// of shape [n]. The result has shape [n], n being the element count of x.
Tensor<double> numerical_gradient(Objective f, const Tensor<double>& x);

// What one numerical gradient knows of its own reading besides its values.
struct GradientReading {
  // The step of some coordinate was lost against it (x + 1e-8 == x or
  // x - 1e-8 == x): that coordinate then stepped by the spacing of doubles
  // above |x| instead, which moves it both ways, and its slope is no finer
  // than the function's own rounding over that step.
  bool coarse = false;
  // Per coordinate, the largest slope the two evaluations allow:
  // |f+ - f-| / (x+ - x-) over the distance of the two points as represented
  // after rounding, and for a widened step with the rounding of f+ and f-
  // added, (|f+ - f-| + ulp(f+) + ulp(f-)) / (x+ - x-). A flat reading of a
  // function whose rounding outweighs its change over the step stays large.
  std::vector<double> slope_bound;
  // The largest of those changes of f across one coordinate's two points,
  // |f+ - f-| (with the rounding of f+ and f- added for a widened step): how
  // much f varies within the reading's reach of x. A minimiser whose last
  // value is above its best by no more than this has not stepped back by
  // anything the reading can tell apart.
  double spread = 0.0;
};
// The same gradient, filling `reading` for it.
Tensor<double> numerical_gradient(Objective f, const Tensor<double>& x, GradientReading& reading);

}  // namespace ondrel_optim::minimize
