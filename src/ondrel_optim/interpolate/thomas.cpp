/*
 * Solves a tridiagonal system in linear time, eliminating downwards without row exchanges and
 * substituting back upwards.
 */
#include "ondrel_optim/interpolate/thomas.hpp"

#include <cmath>

#include "ondrel_optim/error.hpp"

namespace ondrel_optim::interpolate::thomas {

namespace {

[[noreturn]] void zero_pivot() { throw OptimError::invalid_parameter("b", "zero pivot encountered (singular system)"); }

}  // namespace

std::vector<double> thomas_solve(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                 std::span<const double> d) {
  const std::size_t n = b.size();
  if (n == 0) throw OptimError::invalid_parameter("b", "empty system");
  // Comes after the empty test, since n - 1 would wrap around for n = 0.
  if (a.size() != n - 1 || c.size() != n - 1 || d.size() != n)
    throw OptimError::invalid_parameter("tridiagonal", "inconsistent array lengths");
  if (b[0] == 0.0) zero_pivot();

  // c' is kept for the back substitution; d' becomes the solution in place.
  std::vector<double> cp(n > 1 ? n - 1 : 0), x(n);
  if (n > 1) cp[0] = c[0] / b[0];
  x[0] = d[0] / b[0];
  for (std::size_t i = 1; i < n; ++i) {
    // For rows 4, 1 | 6 and 1, 4 | 9: cp[0] = 0.25, x[0] = 1.5, den = 3.75, x[1] = 7.5 / 3.75 = 2,
    // and back substitution gives x[0] = 1.5 - 0.25 · 2 = 1.
    const double den = b[i] - cp[i - 1] * a[i - 1];
    if (std::fabs(den) < kMinPivot) zero_pivot();
    if (i + 1 < n) cp[i] = c[i] / den;
    x[i] = (d[i] - a[i - 1] * x[i - 1]) / den;
  }
  // The last unknown is already final, so the first index used is n - 2.
  for (std::size_t i = n - 1; i-- > 0;) x[i] = x[i] - cp[i] * x[i + 1];
  return x;
}

}  // namespace ondrel_optim::interpolate::thomas
