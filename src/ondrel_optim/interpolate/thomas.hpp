#pragma once
// The tridiagonal solver of the cubic splines.
#include <span>
#include <vector>

namespace ondrel_optim::interpolate::thomas {

// The first pivot is refused only when exactly zero; every later one when its
// magnitude is below this absolute bound (it does not scale with the data).
inline constexpr double kMinPivot = 2.220446049250313e-14;  // 100 × 2^-52

// Solves the system with sub-diagonal a (n-1 values), diagonal b (n),
// super-diagonal c (n-1) and right-hand side d (n) by one forward sweep and
// one back substitution. Callers pass at least two equations. Errors
// (InvalidParameter): n = 0 ("b", "empty system"); other lengths
// ("tridiagonal", "inconsistent array lengths"); a pivot too small ("b",
// "zero pivot encountered (singular system)"), a NaN pivot passing.
std::vector<double> thomas_solve(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                 std::span<const double> d);

}  // namespace ondrel_optim::interpolate::thomas
