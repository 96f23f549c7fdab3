#pragma once
// The cubic spline: a piecewise cubic through n >= 3 points with continuous
// first and second derivatives, held as one cubic per interval.
#include <span>
#include <vector>

#include "ondrel_optim/interpolate/interpolate.hpp"

namespace ondrel_optim::interpolate::cubic_spline {

// The end condition.
struct SplineBoundary {
  enum class Kind { Natural, Clamped };
  Kind kind = Kind::Natural;
  double left = 0.0, right = 0.0;  // Clamped: the first derivatives at the ends (not validated)

  // Zero second derivative at both ends.
  static SplineBoundary natural() { return {}; }
  static SplineBoundary clamped(double left, double right) { return {Kind::Clamped, left, right}; }
};

// On [xs[i], xs[i+1]] the spline is a + b·dx + c·dx² + d·dx³, dx = x − xs[i].
struct Cubic {
  double a, b, c, d;
};

class CubicSpline {
 public:
  // Checks, the first failure thrown: lengths differ ("ys", "xs and ys must
  // have the same length"), the knot check with at least 3 points, then
  // finiteness of xs and of ys; a failure of the tridiagonal solve unchanged.
  CubicSpline(std::span<const double> xs, std::span<const double> ys, SplineBoundary boundary,
              ExtrapolateMode extrapolate);

  // The value at x, evaluated as ((d·dx + c)·dx + b)·dx + a.
  double eval(double x) const { return eval_in(find_interval(xs_, x, mode_)); }
  // The values at every query in order; the first failing query (mode Error)
  // ends the call with its error.
  std::vector<double> eval_many(std::span<const double> queries) const;

  std::span<const double> xs() const noexcept { return xs_; }
  std::span<const Cubic> coefficients() const noexcept { return table_; }
  ExtrapolateMode extrapolate() const noexcept { return mode_; }

  // The cubic of every interval from the values, the interval widths h and the
  // second derivatives m at the knots.
  static std::vector<Cubic> build_coeffs(std::span<const double> ys, std::span<const double> h,
                                         std::span<const double> m);

 private:
  double eval_in(Interval at) const {
    const Cubic& k = table_[at.index];
    const double dx = at.x - xs_[at.index];
    return ((k.d * dx + k.c) * dx + k.b) * dx + k.a;
  }

  std::vector<double> xs_;
  std::vector<Cubic> table_;  // one record per interval: a query reads one cache line
  ExtrapolateMode mode_;
};

}  // namespace ondrel_optim::interpolate::cubic_spline
