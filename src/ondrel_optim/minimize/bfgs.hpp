#pragma once
// BFGS: a dense inverse-Hessian approximation H, the search direction -H g, a
// backtracking (Armijo) line search, and the standard update of H from each
// step and gradient change.
#include <cstddef>
#include <span>

#include "ondrel_optim/minimize/minimize.hpp"

namespace ondrel_optim::minimize::bfgs {

// Minimises f from the 1-D point x0 with gradients from grad. Raises
// InvalidParameter `x0` when x0 is not 1-D and InvalidParameter `jac` when a
// gradient does not have x0's shape; failures of f show only in the result.
// When grad is a numerical gradient that fills `reading` at each call, the
// run's last value counts as no higher than its best while the rise stays
// within the spread of the reading at the point returned.
MinimizeResult bfgs(Objective f, Gradient grad, const Tensor<double>& x0, const MinimizeOptions& options,
                    const GradientReading* reading = nullptr);

// The n x n identity, shape [n, n].
Tensor<double> identity_matrix(std::size_t n);

// M v for the row-major n x n matrix M, each entry summed from 0 in column order; shape [n].
Tensor<double> mat_vec_mul(std::span<const double> m, std::span<const double> v, std::size_t n);

// H <- (I - rho s y^T) H (I - rho y s^T) + rho s s^T, in place, for symmetric H.
void bfgs_update(std::span<double> h, std::span<const double> s, std::span<const double> y, double rho,
                 std::size_t n);

}  // namespace ondrel_optim::minimize::bfgs
