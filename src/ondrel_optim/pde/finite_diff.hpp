#pragma once
// Three model equations on uniform grids: the 1-D heat equation u_t = α u_xx
// by forward-time centred-space steps, the 1-D wave equation u_tt = c² u_xx by
// central differences with a second-order start, and the 2-D Laplace equation
// by Gauss–Seidel sweeps. Grid point i of a range (a, b) with m points is
// a + i·(b − a)/(m − 1); the working spacing is the difference of the first
// two points.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_optim/function_ref.hpp"

namespace ondrel_optim::pde::finite_diff {

// A condition at one end of a 1-D grid.
struct BoundaryCondition {
  enum class Kind : std::uint8_t { Dirichlet, Neumann };
  // The end point is set to `value`.
  static BoundaryCondition dirichlet(double value) { return {Kind::Dirichlet, value}; }
  // The end point is set from its neighbour so that the one-sided difference
  // quotient equals `derivative`.
  static BoundaryCondition neumann(double derivative) { return {Kind::Neumann, derivative}; }
  Kind kind;
  double value;
};

struct PdeResult {
  // Heat and wave: one row per time level (row 0 the initial state); Laplace:
  // row j holds the values at y_j. Every row has x.size() values, row-major.
  std::vector<double> u;
  std::vector<double> x;
  std::vector<double> t;  // heat and wave: the time levels; Laplace: the y grid
  std::uint64_t steps = 0;  // heat and wave: n_t; Laplace: the sweeps done
  bool converged = false;   // heat and wave: always true

  std::size_t rows() const noexcept { return x.empty() ? 0 : u.size() / x.size(); }
  std::span<const double> row(std::size_t i) const { return {u.data() + i * x.size(), x.size()}; }
};

using PointFn = FunctionRef<double(double x)>;
// A value fixes the point (x, y); nothing leaves it free.
using BoundaryFn = FunctionRef<std::optional<double>(double x, double y)>;

// The parameters are checked before any function is evaluated: n_x ≥ 3,
// n_t ≥ 1, t_final > 0, α > 0 and r = α·dt/dx² ≤ 0.5 (InvalidParameter).
PdeResult heat_equation_1d(PointFn initial, std::pair<double, double> x_range, std::uint64_t n_x, double t_final,
                           std::uint64_t n_t, double alpha, BoundaryCondition left, BoundaryCondition right);

// Checks n_x ≥ 3, n_t ≥ 1, t_final > 0, c > 0 and c·dt/dx ≤ 1 first.
PdeResult wave_equation_1d(PointFn initial_u, PointFn initial_ut, std::pair<double, double> x_range,
                           std::uint64_t n_x, double t_final, std::uint64_t n_t, double c, BoundaryCondition left,
                           BoundaryCondition right);

// Checks n_x ≥ 3, n_y ≥ 3, max_iter ≥ 1 and tol > 0 first; a fixed value
// that is not finite raises NonFinite. The free points start at the middle
// of the held values (fixed values, and 0 at free edge points, which are never
// updated), and the sweeps stop once one changes no point by tol times half
// the spread of the held values ((highest - lowest) / 2) or more, or changes
// nothing: u -> a·u + c (a > 0) takes the same sweeps and gives a·u + c to
// the rounding of the data. Running out of sweeps is a result with
// `converged` false.
PdeResult laplace_2d(BoundaryFn boundary, std::pair<double, double> x_range, std::pair<double, double> y_range,
                     std::uint64_t n_x, std::uint64_t n_y, std::uint64_t max_iter, double tol);

}  // namespace ondrel_optim::pde::finite_diff
