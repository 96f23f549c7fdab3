/*
 * Fits a piecewise cubic by finding the second derivatives m at the knots and turning them into
 * one polynomial per interval. The constructor validates the input, reduces it to interval widths
 * h and secant slopes s, then lets the boundary kind choose which tridiagonal system yields m.
 * build_coeffs combines ys, h and m into the table, after which ys is no longer needed. Evaluation
 * reads just the table, the stored knots and the mode, so it leaves the spline unchanged.
 */
#include "ondrel_optim/interpolate/cubic_spline.hpp"

#include "base/cancel.hpp"
#include "ondrel_optim/interpolate/thomas.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_optim::interpolate::cubic_spline {

namespace {

// Second derivatives of the natural spline: zero at the ends; three points
// have a closed form, more solve the interior tridiagonal system.
std::vector<double> natural_moments(std::span<const double> h, std::span<const double> s) {
  const std::size_t n = h.size() + 1;
  std::vector<double> m(n, 0.0);
  // The single interior equation 2(h[0] + h[1])·m[1] = 6(s[1] - s[0]) is solved directly, which
  // keeps thomas_solve to two or more equations. Widths 1, 1 and slopes 1, 3 give m[1] = 2 · 3 / 2
  // = 3.
  if (n == 3) {
    m[1] = (s[1] - s[0]) * 3.0 / (h[0] + h[1]);
    return m;
  }
  const std::size_t rows = n - 2;
  std::vector<double> sub(rows - 1), diag(rows), super(rows - 1), rhs(rows);
  // Row r is the equation of interior knot j = r + 1. The end moments are zero, so the first row
  // needs no sub-diagonal entry and the last no super-diagonal one.
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t j = r + 1;
    diag[r] = 2.0 * (h[j - 1] + h[j]);
    if (r > 0) sub[r - 1] = h[j - 1];
    if (r + 1 < rows) super[r] = h[j];
    rhs[r] = 6.0 * (s[j] - s[j - 1]);
  }
  const std::vector<double> interior = thomas::thomas_solve(sub, diag, super, rhs);
  for (std::size_t r = 0; r < rows; ++r) m[r + 1] = interior[r];
  return m;
}

// Second derivatives of the spline with given end slopes: all n values solve one system.
std::vector<double> clamped_moments(std::span<const double> h, std::span<const double> s, double left,
                                    double right) {
  const std::size_t n = h.size() + 1;
  std::vector<double> sub(n - 1), diag(n), super(n - 1), rhs(n);
  // The end rows tie the first derivative to the given slope: here 2h[0]·m[0] + h[0]·m[1] = 6(s[0]
  // - left), mirrored in the last row with right.
  diag[0] = 2.0 * h[0];
  super[0] = h[0];
  rhs[0] = 6.0 * (s[0] - left);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    sub[i - 1] = h[i - 1];
    diag[i] = 2.0 * (h[i - 1] + h[i]);
    super[i] = h[i];
    rhs[i] = 6.0 * (s[i] - s[i - 1]);
  }
  sub[n - 2] = h[n - 2];
  diag[n - 1] = 2.0 * h[n - 2];
  rhs[n - 1] = 6.0 * (right - s[n - 2]);
  return thomas::thomas_solve(sub, diag, super, rhs);
}

}  // namespace

CubicSpline::CubicSpline(std::span<const double> xs, std::span<const double> ys, SplineBoundary boundary,
                         ExtrapolateMode extrapolate)
    : mode_(extrapolate) {
  if (xs.size() != ys.size()) throw OptimError::invalid_parameter("ys", "xs and ys must have the same length");
  // Must precede the loop below: strict increase keeps each h[i], a divisor, from being zero.
  check_knots(xs, 3);
  check_finite(xs, "xs");
  check_finite(ys, "ys");

  const std::size_t n = xs.size();
  std::vector<double> h(n - 1), s(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    h[i] = xs[i + 1] - xs[i];
    s[i] = (ys[i + 1] - ys[i]) / h[i];
  }
  const std::vector<double> m = boundary.kind == SplineBoundary::Kind::Natural
                                    ? natural_moments(h, s)
                                    : clamped_moments(h, s, boundary.left, boundary.right);
  table_ = build_coeffs(ys, h, m);
  xs_.assign(xs.begin(), xs.end());
}

std::vector<Cubic> CubicSpline::build_coeffs(std::span<const double> ys, std::span<const double> h,
                                             std::span<const double> m) {
  std::vector<Cubic> table(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double hi = h[i];
    // For ys 0, 1, width 1 and moments 0, 3 this gives a = 0, b = 1 - 3/6 = 0.5, c = 0, d = 3/6 =
    // 0.5, which sums to 1 at the right knot as required.
    table[i] = Cubic{
        ys[i],
        (ys[i + 1] - ys[i]) / hi - (m[i] + m[i] + m[i + 1]) * hi / 6.0,
        m[i] * 0.5,
        (m[i + 1] - m[i]) / (hi * 6.0),
    };
  }
  return table;
}

std::vector<double> CubicSpline::eval_many(std::span<const double> queries) const {
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(queries.size());
  IntervalCursor locate(xs_, mode_);
  base::CancelCounter cancel;
  for (double q : queries) {
    cancel.add();
    out.push_back(eval_in(locate(q)));
  }
  return out;
}

}  // namespace ondrel_optim::interpolate::cubic_spline
