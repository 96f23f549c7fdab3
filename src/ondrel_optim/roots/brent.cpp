#include <cmath>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_optim/roots/internal/bracket.hpp"
#include "ondrel_optim/roots/roots.hpp"

namespace ondrel_optim::roots::brent {

namespace {

// Inverse quadratic interpolation through (a, fa), (b, fb), (c, fc) when the
// three values are distinct enough, otherwise the secant through a and b.
double candidate(double a, double fa, double b, double fb, double c, double fc) {
  if (std::fabs(fa - fc) > kEps && std::fabs(fb - fc) > kEps) {
    return a * fb * fc / ((fa - fb) * (fa - fc)) + b * fa * fc / ((fb - fa) * (fb - fc)) +
           c * fa * fb / ((fc - fa) * (fc - fb));
  }
  return b - fb * (b - a) / (fb - fa);
}

}  // namespace

RootResult brent_root(ScalarFn f, double a, double b, const RootOptions& o) {
  using internal::positive;
  double fa, fb;
  internal::bracket(f, a, b, fa, fb);
  // b is always the end with the smaller |f|.
  if (std::fabs(fb) > std::fabs(fa)) {
    std::swap(a, b);
    std::swap(fa, fb);
  }
  double c = a, fc = fa;
  double d = 0.0;  // read only once the last step was not a bisection, by which time it is set
  bool bisected = true;
  if (o.max_iter == 0) return {b, fb, 0, false};
  for (std::uint64_t k = 1; k <= o.max_iter; ++k) {
    base::check_cancel();
    // Beside xtol, a few spacings of the doubles at b: away from zero the
    // bracket cannot shrink below that.
    const double tol = o.xtol + 4.0 * kEps * std::fabs(b);
    if (std::fabs(fb) < o.ftol || std::fabs(b - a) < tol) return {b, fb, k, true};
    double s = candidate(a, fa, b, fb, c, fc);
    const double q = (3.0 * a + b) * 0.25;
    const bool outside = a < b ? (s < q || s > b) : (s > q || s < b);
    const bool bisect = outside || (bisected && std::fabs(s - b) >= std::fabs(b - c) / 2.0) ||
                        (!bisected && std::fabs(s - b) >= std::fabs(c - d) / 2.0) ||
                        (bisected && std::fabs(b - c) < tol) || (!bisected && std::fabs(c - d) < tol);
    if (bisect) {
      s = (a + b) * 0.5;
    } else if (s == b) {
      // A candidate on b would learn nothing: b is the root to the rounding of
      // the interpolation, so a step of a few spacings of the doubles toward a
      // lands on its other side and the bracket closes.
      const double least = 2.0 * kEps * std::fabs(b);
      s = a > b ? b + least : b - least;
    }
    bisected = bisect;
    const double fs = f(s);
    d = c;
    c = b;
    fc = fb;
    if (positive(fa) != positive(fs)) {
      b = s;
      fb = fs;
    } else {
      a = s;
      fa = fs;
    }
    if (std::fabs(fb) > std::fabs(fa)) {
      std::swap(a, b);
      std::swap(fa, fb);
    }
  }
  return {b, fb, o.max_iter, false};
}

}  // namespace ondrel_optim::roots::brent
