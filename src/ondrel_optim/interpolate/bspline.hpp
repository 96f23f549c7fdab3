#pragma once
// The interpolating B-spline: as many control points as data points, a
// clamped knot vector placed by averaging the abscissae, the control points
// from the square collocation system, evaluation by de Boor's algorithm.
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_optim/interpolate/interpolate.hpp"

namespace ondrel_optim::interpolate::bspline {

// A pivot of the collocation system below this magnitude makes it singular.
inline constexpr double kMinPivot = 2.220446049250313e-14;

class BSpline {
 public:
  // Checks, the first failure thrown: lengths differ ("ys", "xs and ys must
  // have the same length"); degree 0 ("degree", "degree must be >= 1"); n <=
  // degree ("xs", "need at least degree+1 data points"); the increasing test;
  // finiteness of xs then ys; a singular collocation system ("xs", "singular
  // collocation matrix").
  static BSpline fit(std::span<const double> xs, std::span<const double> ys, std::uint64_t degree,
                     ExtrapolateMode extrapolate);

  // A query outside [x_min, x_max], or NaN, fails with Error ("below" when
  // under x_min, otherwise "above") and is clamped by any other mode (NaN to
  // x_min).
  double eval(double x) const;
  // The values at every query in order; the first failing query ends the call.
  std::vector<double> eval_many(std::span<const double> queries) const;

  std::span<const double> knots() const noexcept { return knots_; }
  std::span<const double> control_points() const noexcept { return control_; }
  std::uint64_t degree() const noexcept { return degree_; }

  // p + 1 copies of the first abscissa, the means of each run of p abscissae
  // xs[k … k+p−1] for k = 1 … n−p−1, p + 1 copies of the last.
  static std::vector<double> clamped_knots(std::span<const double> xs, std::uint64_t degree);
  // The collocation system A[i][j] = N(j, p, xs[i]) with ys appended, solved
  // by Gaussian elimination with partial pivoting (ties keep the earliest row),
  // then back substitution: the pivots and the arithmetic on the non-zero
  // entries of the dense elimination, kept to the band each row can fill, in
  // O(n·p²), with the signs of zeros the dense elimination gives.
  static std::vector<double> solve_control_points(std::span<const double> knots, std::span<const double> xs,
                                                  std::span<const double> ys, std::uint64_t degree);
  // The same elimination on the whole dense matrix, in O(n³): what
  // solve_control_points returns to the bit, and where it turns when a value
  // is not finite or a basis weight could overflow.
  static std::vector<double> solve_control_points_dense(std::span<const double> knots, std::span<const double> xs,
                                                        std::span<const double> ys, std::uint64_t degree);
  // N(i, k, x) by the Cox–de Boor recursion; the last non-empty knot span also
  // owns the right end of the range.
  static double basis_fn(std::span<const double> knots, std::size_t i, std::size_t k, double x);
  // N(j, k, x) for every j = 0 … len(knots) − k − 2: the values of basis_fn,
  // to the bit, each computed once instead of once per path of the recursion.
  static std::vector<double> basis_row(std::span<const double> knots, std::size_t k, double x);

 private:
  BSpline() = default;
  double eval_with(double x, double* d) const;

  std::vector<double> knots_;
  std::vector<double> control_;
  std::uint64_t degree_ = 0;
  double x_min_ = 0.0, x_max_ = 0.0;
  ExtrapolateMode mode_ = ExtrapolateMode::Error;
};

}  // namespace ondrel_optim::interpolate::bspline
