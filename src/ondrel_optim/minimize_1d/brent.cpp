#include <cmath>
#include <utility>

#include "ondrel_optim/minimize_1d/minimize_1d.hpp"

#include "base/cancel.hpp"

namespace ondrel_optim::minimize_1d::brent {

namespace {

// Keeps the tolerance above zero when x is exactly 0.
constexpr double kTinyTolerance = 1e-20;

}  // namespace

Minimize1dResult brent_min(ScalarFn f, double a, double b, double xtol, std::uint64_t max_iter) {
  if (a > b) std::swap(a, b);
  // x: best point so far; w: second best; v: the previous w.
  double x = (b - a) * kGoldenC + a;
  double w = x, v = x;
  double fx = f(x);
  double fw = fx, fv = fx;
  double d = 0.0;  // the last step
  double e = 0.0;  // the step before it
  if (max_iter == 0) return {x, fx, 0, false};
  for (std::uint64_t k = 1; k <= max_iter; ++k) {
    base::check_cancel();
    const double xm = (a + b) * 0.5;
    const double tol1 = std::fabs(x) * xtol + kTinyTolerance;
    const double tol2 = tol1 + tol1;
    // A bracket that closed on a value that is not a number found no minimum.
    if (std::fabs(x - xm) <= tol2 - (b - a) * 0.5) return {x, fx, k, !std::isnan(fx)};

    double step = 0.0;
    bool parabolic = false;
    if (std::fabs(e) > tol1) {
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      if (std::fabs(0.5 * q * e) > std::fabs(p) && p > q * (a - x) && p < q * (b - x)) {
        parabolic = true;
        step = p / q;
        const double u = x + p / q;
        // Never evaluate closer to an end than tol2; e then keeps its value.
        if (u - a < tol2 || b - u < tol2) {
          step = xm > x ? tol1 : -tol1;
        } else {
          e = d;
        }
      }
    }
    if (!parabolic) {
      e = x < xm ? b - x : a - x;
      step = kGoldenC * e;
    }
    d = step;
    double u;
    if (std::fabs(d) >= tol1) {
      u = x + d;
    } else {
      u = d > 0.0 ? x + tol1 : x - tol1;
    }
    const double fu = f(u);
    if (fu <= fx) {
      if (u < x) {
        b = x;
      } else {
        a = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x) {
        a = u;
      } else {
        b = u;
      }
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return {x, fx, max_iter, false};
}

}  // namespace ondrel_optim::minimize_1d::brent
