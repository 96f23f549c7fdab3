/*
 * Reduces a linear system to upper triangular form with row swaps, then solves it from the last
 * unknown up, carrying on past columns whose pivot is negligible.
 */
#include "ondrel_ml/internal/dense_solve.hpp"

#include <cmath>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::internal {

std::vector<double> solve_pivoted(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  base::CancelCounter cancel;
  for (std::size_t c = 0; c < n; ++c) {
    cancel.add((n - c) * (n - c) + 1);
    std::size_t r = c;
    double largest = std::fabs(a[c * n + c]);
    for (std::size_t k = c + 1; k < n; ++k)
      if (std::fabs(a[k * n + c]) > largest) largest = std::fabs(a[k * n + c]), r = k;
    if (r != c) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[r * n + j], a[c * n + j]);
      std::swap(b[r], b[c]);
    }
    const double pivot = a[c * n + c];
    // Entries left below a skipped pivot do no harm, since back substitution reads only the
    // diagonal and what lies right of it.
    if (std::fabs(pivot) < kLabelTolerance) continue;
    for (std::size_t k = c + 1; k < n; ++k) {
      const double f = a[k * n + c] / pivot;
      for (std::size_t j = c; j < n; ++j) a[k * n + j] -= f * a[c * n + j];
      b[k] -= f * b[c];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t j = n; j-- > 0;) {
    double s = 0.0;
    for (std::size_t k = j + 1; k < n; ++k) s += a[j * n + k] * x[k];
    const double t = b[j] - s;
    const double d = a[j * n + j];
    // For a = {1, 1, 1, 1} and b = {2, 2}, elimination empties the second row, so x[1] = 0 and
    // x[0] = 2.
    x[j] = std::fabs(d) > kLabelTolerance ? t / d : 0.0;
  }
  return x;
}

}  // namespace ondrel_ml::internal
