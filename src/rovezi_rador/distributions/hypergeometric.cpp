#include "rovezi_rador/distributions/hypergeometric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rovezi_rador/distributions/normal.hpp"
#include "rovezi_rador/gamma_beta.hpp"
#include "rovezi_rador/internal/saddle_point.hpp"

namespace rovezi_rador::distributions::hypergeometric {
namespace {

constexpr double kTolerance = 1e-12;
// The most draws made one by one (a few milliseconds).
constexpr std::uint64_t kLargestSequential = 1'000'000;
// From this standard deviation on, a tail is an integral of the continuous
// mass with its Euler-Maclaurin corrections instead of a sum of masses (whose
// count grows with the deviation: milliseconds from 100 on, seconds from
// populations of 1e10 on). The support's ends then lie at least 40 deviations
// from the mode, and the first neglected correction is about 1e-6
// (d ln f/dt)^7 of a tail, below 1e-11 where a tail is integrated.
constexpr double kIntegratedDeviation = 40.0;
// The quantile bisects the integrated cdf from this deviation on; below it
// the upward sum of masses is the cheaper of the two (under a millisecond).
constexpr double kIntegratedQuantile = 100.0;
// The integration outward stops once the integrand falls below this share of
// what it gathered.
constexpr double kTailReach = 1e-20;
// Beyond this |d ln f/dt| at the edge a tail is summed, not integrated.
constexpr double kSummedSlope = 0.25;
// At most this many panels (each at least 1/|d ln f/dt| wide, the integrand
// falling by e^-2 across one at the far end).
constexpr int kMaxPanels = 400;

// Gauss-Legendre nodes and weights on [-1, 1], 16 points (the positive half).
constexpr double kNodes[8] = {0.0950125098376374, 0.2816035507792589, 0.4580167776572274, 0.6178762444026438,
                              0.7554044083550030, 0.8656312023878318, 0.9445750230732326, 0.9894009349916499};
constexpr double kWeights[8] = {0.1894506104550685, 0.1826034150449236, 0.1691565193950025, 0.1495959888165767,
                                0.1246289712555339, 0.0951585116824928, 0.0622535239386479, 0.0271524594117541};

double f64(std::uint64_t v) noexcept { return static_cast<double>(v); }

// x ln(x/m) + m - x, the deviance of x from m, with d = x - m passed in.
double deviance(double x, double m, double d) noexcept {
  if (x == 0.0) return m;
  const double t = d / m;
  if (std::fabs(t) < 1.0) return m * ((1.0 + t) * gamma_beta::log1pmx(t) + t * t);
  return x * std::log(x / m) + m - x;
}

// ln of the saddle-point Binomial(n, p) mass at a real count k (q = 1 - p),
// with d = k - n p given by the caller, as internal::binomial_mass forms it.
double log_binomial_mass(double k, double n, double p, double q, double d) noexcept {
  using gamma_beta::stirling_error;
  constexpr double kLnTwoPi = 1.8378770664093453;
  const double lc = (stirling_error(n) - stirling_error(k) - stirling_error(n - k)) - deviance(k, n * p, d) -
                    deviance(n - k, n * q, -d);
  return lc - 0.5 * (kLnTwoPi + internal::log_count_product(k, n - k, n));
}

}  // namespace

// The mass as a smooth function of the real count t = edge + s. The offsets of
// the two counts from their means are formed from s and exact differences of
// the edge: a count near 1e11 itself carries a rounding of 1e-5, which would
// move the far tails' masses by 1e-9.
struct Hypergeometric::Continuous {
  double edge;
  double big_k, n, others, rest;  // K, n, N - K and N - K - n (may be negative)
  double p, q, ln_scale;          // p = n/N, q = 1 - p, ln of the Binomial(N, p) mass at n
  double first_offset, second_offset;  // edge - K p and (n - edge) - (N - K) p
  double mass(double s) const noexcept {
    const double t = edge + s, u = (n - edge) - s;
    return std::exp(log_binomial_mass(t, big_k, p, q, first_offset + s) +
                    log_binomial_mass(u, others, p, q, second_offset - s) - ln_scale);
  }
  // d/dt ln mass and the next two derivatives at t = edge + s, from
  // psi(z + 1) ~ ln(z + 1/2); they enter only the corrections, a millionth of
  // a tail or less.
  void log_derivatives(double s, double& d1, double& d2, double& d3) const noexcept {
    const double t = edge + s;
    const double u = big_k - t + 0.5, v = n - t + 0.5, w = t + 0.5, z = rest + t + 0.5;
    d1 = std::log(u / w) + std::log(v / z);
    d2 = -(1.0 / u + 1.0 / v + 1.0 / w + 1.0 / z);
    d3 = 1.0 / (u * u) + 1.0 / (v * v) - 1.0 / (w * w) - 1.0 / (z * z);
  }
};

Hypergeometric::Continuous Hypergeometric::continuous(double edge) const noexcept {
  const double p = f64(n_) / f64(big_n_), q = f64(big_n_ - n_) / f64(big_n_);
  const double big_k = f64(big_k_), n = f64(n_), others = f64(big_n_ - big_k_);
  const double ln_scale = log_binomial_mass(n, f64(big_n_), p, q, std::fma(-f64(big_n_), p, n));
  return {edge, big_k, n, others, others - n, p, q, ln_scale, std::fma(-big_k, p, edge),
          std::fma(-others, p, n - edge)};
}

bool Hypergeometric::integrated(double deviation) const noexcept {
  return big_n_ > 1 && variance() >= deviation * deviation;
}

// The masses beyond the half-integer edge = k + 1/2, below it (lower) or above
// it: the integral of the continuous mass from the edge outward, then the
// Euler-Maclaurin terms at the edge, -f'/24 + 7 f'''/5760 - 31 f^(5)/967680
// (lower; the upper tail takes them with the opposite sign).
// The integral is taken in 16-point Gauss-Legendre panels of one deviation,
// narrower where the mass falls faster, until the integrand is negligible
// against what was gathered.
double Hypergeometric::integrated_tail(double edge, bool lower) const noexcept {
  const Continuous c = continuous(edge);
  const double sigma = std::sqrt(variance());
  const double dir = lower ? -1.0 : 1.0;
  {
    // Where the mass already falls by e^-1/4 a step or faster, the terms of
    // the end corrections shrink too slowly: the masses are summed instead,
    // and the ratio only falls further outward (a few hundred at most).
    double d1, d2, d3;
    c.log_derivatives(0.0, d1, d2, d3);
    if (std::fabs(d1) > kSummedSlope) {
      const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
      const std::uint64_t top = std::min(big_k_, n_);
      double sum = 0.0;
      std::uint64_t k = static_cast<std::uint64_t>(lower ? edge - 0.5 : edge + 0.5);
      for (int i = 0; i < kMaxPanels * 16; ++i) {
        const double m = mass(k);
        sum += m;
        if (m <= kTailReach * sum || (lower ? k <= lowest : k >= top)) break;
        k = lower ? k - 1 : k + 1;
      }
      return sum;
    }
  }
  double integral = 0.0, s = 0.0;
  for (int panel = 0; panel < kMaxPanels; ++panel) {
    double d1, d2, d3;
    c.log_derivatives(s, d1, d2, d3);
    const double h = std::min(sigma, 2.0 / std::fabs(d1));
    const double mid = s + dir * h / 2.0;
    double part = 0.0;
    for (int i = 0; i < 8; ++i) {
      const double off = kNodes[i] * h / 2.0;
      part += kWeights[i] * (c.mass(mid - off) + c.mass(mid + off));
    }
    integral += part * h / 2.0;
    s += dir * h;
    if (c.mass(s) <= kTailReach * integral) break;
  }
  const double f = c.mass(0.0);
  double d1, d2, d3;
  c.log_derivatives(0.0, d1, d2, d3);
  const double d1_2 = d1 * d1;
  const double f1 = f * d1, f3 = f * (d1_2 * d1 + 3.0 * d1 * d2 + d3);
  const double f5 = f * (d1_2 * d1_2 * d1 + 10.0 * d1_2 * d1 * d2 + 15.0 * d1 * d2 * d2 + 10.0 * d1_2 * d3 +
                         10.0 * d2 * d3);
  const double correction = -f1 / 24.0 + 7.0 * f3 / 5760.0 - 31.0 * f5 / 967680.0;
  return lower ? integral + correction : integral - correction;
}

Hypergeometric::Hypergeometric(std::uint64_t big_n, std::uint64_t big_k, std::uint64_t n)
    : big_n_(big_n), big_k_(big_k), n_(n) {
  if (big_k > big_n) throw StatsError::invalid_parameter("big_k", "success states cannot exceed population size");
  if (n > big_n) throw StatsError::invalid_parameter("n", "number of draws cannot exceed population size");
}

double Hypergeometric::mass(std::uint64_t k) const noexcept {
  // The support is max(0, n + K - N) ..= min(K, n); n + K - N written so it cannot wrap.
  const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
  if (k > std::min(big_k_, n_) || k < lowest) return 0.0;
  // Large populations: the three binomial coefficients as saddle-point
  // Binomial masses at p = n/N, whose powers of p and q cancel.
  if (big_n_ >= gamma_beta::kExtendedFactorials) {
    const double p = f64(n_) / f64(big_n_), q = f64(big_n_ - n_) / f64(big_n_);
    using internal::binomial_mass_split;
    return binomial_mass_split(f64(k), f64(big_k_ - k), p, q) *
           binomial_mass_split(f64(n_ - k), f64((big_n_ - big_k_) - (n_ - k)), p, q) /
           binomial_mass_split(f64(n_), f64(big_n_ - n_), p, q);
  }
  // Small ones: the nine log-factorials summed in extended precision, so that
  // a representable mass is exact.
  const auto ln_choose_ext = [](std::uint64_t a, std::uint64_t b) {
    using gamma_beta::ln_factorial_extended;
    return ln_factorial_extended(a) - ln_factorial_extended(b) - ln_factorial_extended(a - b);
  };
  return static_cast<double>(std::exp(ln_choose_ext(big_k_, k) + ln_choose_ext(big_n_ - big_k_, n_ - k) -
                                      ln_choose_ext(big_n_, n_)));
}

double Hypergeometric::pdf(double x) const noexcept {
  if (std::isnan(x)) return x;
  const double k = std::floor(x);
  if (k < 0.0 || std::fabs(k - x) > kTolerance) return 0.0;
  if (k > f64(std::min(big_k_, n_))) return 0.0;
  return mass(static_cast<std::uint64_t>(k));
}

// The first k whose mass is not 0: the masses below it underflow (or lie
// outside the support) and add nothing to a running sum. The mass rises up to
// the mode, so the first non-zero one is found by halving.
std::uint64_t Hypergeometric::first_mass() const noexcept {
  const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
  std::uint64_t lo = lowest, hi = mode();
  if (mass(lo) > 0.0) return lo;
  while (hi - lo > 1) {  // mass(lo) == 0, mass(hi) > 0
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (mass(mid) > 0.0) hi = mid;
    else lo = mid;
  }
  return hi;
}

std::uint64_t Hypergeometric::mode() const noexcept {
  const double m = std::floor((f64(n_) + 1.0) * (f64(big_k_) + 1.0) / (f64(big_n_) + 2.0));
  const std::uint64_t top = std::min(big_k_, n_);
  return m >= f64(top) ? top : static_cast<std::uint64_t>(m);
}

// Adds the masses from 0 on while keep(k, sum) holds; past the mode it stops
// once a term leaves the sum unchanged (every later term is smaller). Returns
// the last k added, or `top` when it ran out. NaN in `sum` when the masses
// spread over more terms than can be added in reasonable time.
template <class Keep>
std::uint64_t Hypergeometric::sum_masses(std::uint64_t top, double& sum, Keep keep) const noexcept {
  sum = 0.0;
  const std::uint64_t peak = mode();
  std::uint64_t k = std::min(first_mass(), top);
  for (std::uint64_t terms = 0; k <= top; ++k, ++terms) {
    if (terms > kMaxSummedTerms) {
      sum = std::numeric_limits<double>::quiet_NaN();
      return k;
    }
    const double next = sum + mass(k);
    if (k > peak && next == sum) return top;
    sum = next;
    if (!keep(k, sum)) return k;
    if (k == top) break;
  }
  return top;
}

double Hypergeometric::cdf(double x) const {
  if (std::isnan(x)) return x;
  if (x < 0.0) return 0.0;
  const std::uint64_t top = std::min(big_k_, n_);
  const double fx = std::floor(x);
  const std::uint64_t k_max = fx >= f64(top) ? top : static_cast<std::uint64_t>(fx);
  if (integrated(kIntegratedDeviation)) {
    if (k_max >= top) return 1.0;
    const double edge = f64(k_max) + 0.5;
    if (edge <= mean()) return std::min(integrated_tail(edge, true), 1.0);
    return 1.0 - integrated_tail(edge, false);
  }
  double sum = 0.0;
  sum_masses(k_max, sum, [](std::uint64_t, double s) { return s < 1.0; });
  if (std::isnan(sum)) throw StatsError::convergence_failure(kMaxSummedTerms);
  return std::min(sum, 1.0);
}

// P(X > k) where the tails are integrated: the upper tail itself beyond the
// mean, its complement below.
double Hypergeometric::integrated_upper(std::uint64_t k) const noexcept {
  if (k >= std::min(big_k_, n_)) return 0.0;
  const double edge = f64(k) + 0.5;
  if (edge > mean()) return integrated_tail(edge, false);
  return 1.0 - std::min(integrated_tail(edge, true), 1.0);
}

// The last k whose mass is not 0, found by halving above the mode as
// first_mass does below it.
std::uint64_t Hypergeometric::last_mass() const noexcept {
  std::uint64_t lo = mode(), hi = std::min(big_k_, n_);
  if (mass(hi) > 0.0) return hi;
  while (hi - lo > 1) {  // mass(lo) > 0, mass(hi) == 0
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (mass(mid) > 0.0) lo = mid;
    else hi = mid;
  }
  return lo;
}

double Hypergeometric::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  if (p <= 0.0) return 0.0;
  const std::uint64_t top = std::min(big_k_, n_);
  const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
  // Above the median the search runs on the upper tail P(X > k) <= 1 - p:
  // 1 - p is exact there, while cdf values near 1 have lost the digits that
  // tell the last counts apart.
  const bool upper = p > 0.5 && p < 1.0;
  if (integrated(kIntegratedQuantile)) {
    if (p >= 1.0) return f64(top);
    const auto reached = [&](std::uint64_t k) { return upper ? integrated_upper(k) <= 1.0 - p : p <= cdf(f64(k)); };
    // The smallest k with p <= cdf(k), bisected over the support's part within
    // 40 deviations of the mean (beyond it every cdf is within 1e-300 of 0 or
    // 1), or first within a few counts of the normal quantile: the skewness
    // moves the quantile by about z^2/6 counts at z deviations out.
    const double sigma = std::sqrt(variance());
    const auto inside = [&](double v) {
      return static_cast<std::uint64_t>(std::min(f64(top), std::max(f64(lowest), v)));
    };
    std::uint64_t lo = inside(std::floor(mean() - 40.0 * sigma)), hi = inside(std::ceil(mean() + 40.0 * sigma));
    const double z = std::max(-40.0, std::min(40.0, normal::standard_ppf(p)));
    const double guess = mean() + sigma * z, spread = 8.0 + z * z / 5.0;
    const std::uint64_t near_lo = inside(std::floor(guess - spread)), near_hi = inside(std::ceil(guess + spread));
    if (near_lo > lo && !reached(near_lo)) lo = near_lo;
    if (near_hi < hi && reached(near_hi)) hi = near_hi;
    if (reached(lo)) return f64(lo);
    if (!reached(hi)) return f64(hi);  // p above cdf(hi) only within rounding of 1
    while (hi - lo > 1) {  // lo not reached, hi reached
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (reached(mid)) hi = mid;
      else lo = mid;
    }
    return f64(hi);
  }
  if (upper) {
    // Downward from the last mass that does not underflow: the answer is the
    // first k whose tail P(X > k - 1) = P(X > k) + mass(k) exceeds 1 - p.
    const double target = 1.0 - p;
    double tail = 0.0;
    std::uint64_t k = last_mass();
    for (std::uint64_t terms = 0; k > lowest; --k, ++terms) {
      if (terms > kMaxSummedTerms) throw StatsError::convergence_failure(kMaxSummedTerms);
      tail += mass(k);
      if (tail > target) return f64(k);
    }
    return f64(lowest);
  }
  double sum = 0.0;
  const std::uint64_t k = sum_masses(top, sum, [p](std::uint64_t, double s) { return !(p <= s); });
  if (std::isnan(sum)) throw StatsError::convergence_failure(kMaxSummedTerms);
  return f64(k);
}

double Hypergeometric::sample(Rng& rng) const {
  if (n_ > kLargestSequential) {
    // One normal with the distribution's mean and variance, rounded and kept
    // inside the support, as the binomial and Poisson samplers do for large counts.
    const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
    const double draw = std::round(mean() + std::sqrt(variance()) * rng.next_normal_f64());
    return std::min(std::max(draw, f64(lowest)), f64(std::min(big_k_, n_)));
  }
  std::uint64_t remaining = big_n_, successes = big_k_, count = 0;
  for (std::uint64_t i = 0; i < n_; ++i) {
    const double u = rng.next_f64();
    if (f64(successes) / f64(remaining) > u) {
      ++count;
      --successes;
    }
    --remaining;
  }
  return f64(count);
}

double Hypergeometric::mean() const noexcept { return f64(big_k_) * f64(n_) / f64(big_n_); }

double Hypergeometric::variance() const noexcept {
  if (big_n_ <= 1) return 0.0;  // one item (or none): the count is fixed
  // The failures N - K and the undrawn N - n counted exactly: 1 - K/N and
  // N - n in floating point keep only the digits that survive the rounding of N.
  const double N = f64(big_n_), K = f64(big_k_), n = f64(n_);
  return (K / N) * (f64(big_n_ - big_k_) / N) * n * (f64(big_n_ - n_) / f64(big_n_ - 1));
}

}  // namespace rovezi_rador::distributions::hypergeometric
