#include "rovezi_rador/garch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/regression.hpp"

namespace rovezi_rador::garch {

namespace {

// In units of the power of two at or below the mean square of the returns.
constexpr double kVarianceFloor = 1e-12;
constexpr double kMaxPersistence = 0.999;
constexpr std::size_t kMaxSweeps = 50;
constexpr double kFirstStep = 0.02;
constexpr double kSmallestStep = 1e-8;
constexpr std::size_t kMinExtraReturns = 10;

struct Point {
  double omega;
  std::vector<double> alpha, beta;
};

// Twice the negative Gaussian log-likelihood without its constant, over
// t = m .. n-1; the first m variances stay at the mean square. ln sigma2 is
// taken in `unit`, the power of two at or below the mean square: that shifts
// the criterion by a constant, and returns scaled by a power of two then give
// the same criterion to the bit, so the search takes the same steps at every
// scale (in units of 1, the shift n ln 2^2k swamped the differences it
// compares, and moved the fit by 1e-6).
class Criterion {
 public:
  // Only the first m variances are read before being written, so they are
  // set once; every later one is recomputed by each evaluation.
  Criterion(std::span<const double> r2, double v, std::size_t m, double floor, double unit)
      : r2_(r2), path_(r2.size(), v), m_(m), floor_(floor), unit_(unit) {}

  double operator()(const Point& x) {
    const std::size_t n = r2_.size();
    const double* r2 = r2_.data();
    double* path = path_.data();
    double c = 0.0;
    base::CancelCounter cancel;
    const std::size_t terms = 1 + x.alpha.size() + x.beta.size();
    for (std::size_t t = m_; t < n; ++t) {
      cancel.add(terms);
      double s = x.omega;
      for (std::size_t i = 0; i < x.alpha.size(); ++i) s += x.alpha[i] * r2[t - 1 - i];
      for (std::size_t j = 0; j < x.beta.size(); ++j) s += x.beta[j] * path[t - 1 - j];
      // NaN fails the comparison and takes the floor too.
      const double sig = s > floor_ ? s : floor_;
      path[t] = sig;
      c += r2[t] / sig + std::log(sig / unit_);
    }
    return c;
  }

 private:
  std::span<const double> r2_;
  std::vector<double> path_;
  std::size_t m_;
  double floor_;
  double unit_;
};

bool admissible(const Point& x) {
  if (!(x.omega > 0.0)) return false;
  double sum = 0.0;
  for (double a : x.alpha) {
    if (!(a >= 0.0)) return false;
    sum += a;
  }
  for (double b : x.beta) {
    if (!(b >= 0.0)) return false;
    sum += b;
  }
  return sum < kMaxPersistence;
}

}  // namespace

namespace {

// The coefficients of an order (p, q) model, asked of the budget before the
// model holds them: the fit keeps four points of 1 + p + q values (current,
// trial, candidate, best). Gives q, the length of the first member made.
std::size_t checked_order(std::size_t p, std::size_t q) {
  constexpr std::uint64_t kPoints = 4;
  base::require_memory(base::bytes_for(base::bytes_plus(base::bytes_plus(p, q), 1), kPoints * sizeof(double)),
                       "the coefficients of GARCH(" + std::to_string(p) + ", " + std::to_string(q) + ")");
  return q;
}

// The fit of a GARCH(p, q) to returns whose squares are in range.
Point fit_in_unit(std::span<const double> returns, std::size_t p, std::size_t q) {
  const std::size_t n = returns.size();
  const std::size_t m = std::max(p, q);
  std::vector<double> r2(n);
  double sum = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    r2[t] = returns[t] * returns[t];
    sum += r2[t];
  }
  const double v = sum / static_cast<double>(n);
  // The variance floor is a fraction of the power of two at or below the mean
  // square, so that returns in any units (a spread of 1e-6, or 1e6) keep
  // every variance above it.
  const double unit = v > 0.0 && std::isfinite(v) ? std::ldexp(1.0, std::ilogb(v)) : 1.0;
  Criterion crit(r2, v, m, kVarianceFloor * unit, unit);

  Point cur{0.1 * v, std::vector<double>(q, 0.1), std::vector<double>(p, 0.8)};
  double best = std::numeric_limits<double>::infinity();

  if (p <= 1 && q <= 1) {
    Point cand{0.0, std::vector<double>(q), std::vector<double>(p)};
    for (int k = 1; k <= 9; ++k) {
      for (int l = 0; l <= 9; ++l) {
        const double a = 0.09 * k, b = 0.09 * l;
        if (a + b >= kMaxPersistence) continue;
        const double omega = ((1.0 - a) - b) * v;
        if (omega <= 0.0) continue;
        cand.omega = omega;
        if (q == 1) cand.alpha[0] = a;
        if (p == 1) cand.beta[0] = b;
        const double c = crit(cand);
        if (c < best) {
          best = c;
          cur = cand;
        }
      }
    }
  } else {
    const double p0 = static_cast<double>(q) * 0.05 +
                      static_cast<double>(p) * (0.85 / static_cast<double>(std::max<std::size_t>(p, 1)));
    if (p0 < kMaxPersistence) {
      cur.omega = (1.0 - p0) * v;
      std::fill(cur.alpha.begin(), cur.alpha.end(), 0.05);
      std::fill(cur.beta.begin(), cur.beta.end(), 0.85 / static_cast<double>(p));
    }
  }

  // Coordinate search: the first improving trial ends a sweep.
  double step = kFirstStep;
  std::size_t counted = 0, sweeps_run = 0;
  const std::size_t coords = 1 + q + p;
  Point trial = cur;
  for (;;) {
    ++sweeps_run;
    bool accepted = false;
    for (std::size_t c = 0; c < coords && !accepted; ++c) {
      for (int dir = -1; dir <= 1 && !accepted; dir += 2) {
        trial = cur;
        if (c == 0) trial.omega = dir < 0 ? cur.omega - v * step : cur.omega + v * step;
        else if (c <= q) trial.alpha[c - 1] = dir < 0 ? cur.alpha[c - 1] - step : cur.alpha[c - 1] + step;
        else trial.beta[c - 1 - q] = dir < 0 ? cur.beta[c - 1 - q] - step : cur.beta[c - 1 - q] + step;
        if (!admissible(trial)) continue;
        const double value = crit(trial);
        if (value < best) {
          best = value;
          cur = trial;
          accepted = true;
        }
      }
    }
    if (accepted) {
      if (++counted == kMaxSweeps) break;
    } else {
      step /= 2.0;
      if (step < kSmallestStep) break;
      if (++counted == kMaxSweeps) break;
    }
  }

  // A start that was never evaluated with a finite criterion is no fit.
  if (!std::isfinite(best)) throw StatsError::convergence_failure(sweeps_run);

  return cur;
}

}  // namespace

Garch::Garch(std::size_t p, std::size_t q) : alpha_(checked_order(p, q), 0.0), beta_(p, 0.0), p_(p), q_(q) {
  if (p == 0 && q == 0) throw StatsError::invalid_parameter("p,q", "at least one of p or q must be positive");
}

void Garch::fit(std::span<const double> returns) {
  // Otherwise the likelihood is NaN at every candidate and the search ends
  // in a convergence failure that hides the cause.
  regression::require_finite(returns, "data");
  const std::size_t n = returns.size();
  const std::size_t m = std::max(p_, q_);
  if (n < m + kMinExtraReturns) throw StatsError::insufficient_data(m + kMinExtraReturns, n);

  // Returns far from 1 are fitted in the unit of their largest magnitude,
  // where their squares neither overflow nor flush to zero. The persistence
  // coefficients do not depend on the unit; omega is a variance and goes back
  // to the caller's unit, refused when no double holds it there.
  const internal::InUnit in_unit = internal::in_own_unit(returns);
  Point fit = fit_in_unit(in_unit.values, p_, q_);
  const double omega = std::ldexp(fit.omega, 2 * in_unit.e);
  if (!std::isfinite(omega) || !(omega > 0.0)) {
    throw StatsError::invalid_parameter("data", "the fitted variance is out of the range of double precision");
  }
  omega_ = omega;
  alpha_ = std::move(fit.alpha);
  beta_ = std::move(fit.beta);
  fitted_ = true;
}

std::vector<double> Garch::forecast_variance(std::size_t steps) const {
  if (!fitted_) throw StatsError::invalid_parameter("model", "model must be fitted before forecasting");
  double persistence = 0.0;
  for (double a : alpha_) persistence += a;
  for (double b : beta_) persistence += b;
  double level = persistence < 1.0 ? omega_ / (1.0 - persistence) : omega_;
  std::vector<double> out;
  out.reserve(steps);
  for (std::size_t s = 0; s < steps; ++s) {
    level = level * persistence + omega_;
    out.push_back(level);
  }
  return out;
}

}  // namespace rovezi_rador::garch
