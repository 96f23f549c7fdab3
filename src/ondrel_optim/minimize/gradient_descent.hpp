#pragma once
// Gradient descent with a fixed step: x <- x - learning_rate · g, no line search.
#include "ondrel_optim/minimize/minimize.hpp"

namespace ondrel_optim::minimize::gradient_descent {

// Minimises f from the 1-D point x0 with gradients from grad, reading `gtol`,
// `ftol`, `max_iter` and `learning_rate`. The result keeps x0's shape. Raises
// InvalidParameter `x0` when x0 is not 1-D and InvalidParameter `jac` when a
// gradient does not have x0's shape.
MinimizeResult gradient_descent(Objective f, Gradient grad, const Tensor<double>& x0,
                                const MinimizeOptions& options);

}  // namespace ondrel_optim::minimize::gradient_descent
