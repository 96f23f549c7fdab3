#pragma once
// The special functions under the distributions, tests and regressions: ln Γ,
// ln B, and the regularized incomplete Beta and lower incomplete Gamma
// functions. Pure functions on f64; the order of every sum and product is
// fixed, so results are reproducible to the bit.
//
// The two incomplete functions iterate at least 200 times before giving up;
// near the centre of a distribution with large parameters their recurrences
// need more (about the square root of the largest parameter), so the limit
// grows as 200 + 10·√max(parameters), up to kMaxIterations. A NaN argument
// never converges and is reported after 200 iterations.
#include <cstddef>

namespace rovezi_rador::gamma_beta {

// The iteration count below which every argument is tried.
inline constexpr std::size_t kBaseIterations = 200;
// The ceiling of the grown limit (a few milliseconds of work).
inline constexpr std::size_t kMaxIterations = 1'000'000;

// ln Γ(z) for z > 0 (Lanczos, g = 7, nine coefficients; no reflection).
double ln_gamma(double z) noexcept;
// ln B(a, b) for a, b > 0.
double ln_beta(double a, double b) noexcept;

// I_x(a, b) by its continued fraction, without the symmetry switch (fast only
// for x below (a + 1)/(a + b + 2)). ConvergenceFailure when it does not converge.
double beta_cf(double x, double a, double b);
// I_x(a, b) on the whole real line: 0 for x <= 0, 1 for x >= 1.
double regularized_beta(double x, double a, double b);
// P(a, x) = γ(a, x)/Γ(a) for a > 0; 0 for x <= 0, 1 for x = +inf.
double regularized_gamma_p(double a, double x);

// The same two functions without the error: NaN where they fail to converge.
double regularized_beta_or_nan(double x, double a, double b) noexcept;
double regularized_gamma_p_or_nan(double a, double x) noexcept;

}  // namespace rovezi_rador::gamma_beta
