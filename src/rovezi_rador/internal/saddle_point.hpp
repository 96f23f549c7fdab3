#pragma once
// Binomial and Poisson masses for large counts in the saddle-point form of
// Loader (2000): the factorials enter only through their Stirling remainders
// and the powers through x ln(x/M) + M - x, so nothing of size n ln n is
// formed and subtracted. The discrete distributions use it where the direct
// ln Γ form would lose digits.
namespace rovezi_rador::internal {

// Γ(n + 1) / (Γ(k + 1) Γ(n - k + 1)) p^k q^(n - k) for real 0 <= k <= n, with
// q = 1 - p given by the caller.
double binomial_mass(double k, double n, double p, double q) noexcept;
// The same mass with the two counts k and j = n - k given apart: a caller whose
// n = k + j is rounded (a real count beside a whole one) keeps both exact.
double binomial_mass_split(double k, double j, double p, double q) noexcept;
// ln of binomial_mass_split (-inf where the mass is 0), which the binomial
// sampler compares with its hat.
double binomial_log_mass_split(double k, double j, double p, double q) noexcept;
// ln(k j / n) for counts k, j > 0 with n = k + j.
double log_count_product(double k, double j, double n) noexcept;
// lambda^k e^-lambda / Γ(k + 1) for real k >= 0.
double poisson_mass(double k, double lambda) noexcept;
// ln of the same mass, which the Poisson sampler compares with its hat.
double poisson_log_mass(double k, double lambda) noexcept;

}  // namespace rovezi_rador::internal
