#include "rovezi_rador/survival.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/hypothesis.hpp"
#include "rovezi_rador/internal/radix.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/linalg/decomp/cholesky.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::survival {

using voveve_zida::tensor::Tensor;

namespace {

// The information -H is judged and solved with its rows and columns divided
// by the square roots of powers of four near its diagonal (unit scale below).
// When it is not positive definite there, Newton's step takes kRidge times
// that scale on the diagonal, which keeps it defined when a covariate does not
// move the likelihood; the covariance never does.
constexpr double kRidge = 1e-6;
// The smallest squared Cholesky pivot of the scaled information that counts
// as positive definite: below it the inverse keeps too few digits.
constexpr double kDefinite = 0x1p-40;
constexpr std::size_t kMaxIterations = 200;
constexpr int kHalvings = 20;
// The relative rounding a log-likelihood sum may carry.
constexpr double kLikelihoodRounding = 1e-12;
// The step test reads |change of beta_j| on covariates whose root mean square
// about their mean lies in [1, 2): a change in units of the covariate's spread.
constexpr double kTolerance = 1e-9;
// Risk-set weights are exp(eta - shift) with a shift that moves only when a
// linear predictor passes it by more than this, so no weight exceeds e^64 and
// a fit whose predictors stay within ±64 is computed without any shift.
constexpr double kShiftSpan = 64.0;

// The linear predictor x_i·beta of the row at xi, summed in column order.
double linear_predictor(const double* xi, std::span<const double> beta, std::size_t p) {
  double eta = 0.0;
  for (std::size_t j = 0; j < p; ++j) eta += xi[j] * beta[j];
  return eta;
}

// The shift of the running risk-set sums in the order of visits. It starts at
// the first finite predictor beyond ±kShiftSpan (else 0) and jumps to any later
// one that passes it by kShiftSpan: the sums are then multiplied by the factor
// returned. The first observation's weight is at least e^-kShiftSpan and every
// jump lands on a weight of 1, so no risk sum underflows to 0.
class RiskShift {
 public:
  double rescale_for(double eta) {
    if (!started_) {
      started_ = true;
      if (std::isfinite(eta) && std::fabs(eta) > kShiftSpan) shift_ = eta;
      return 1.0;
    }
    if (!(eta - shift_ > kShiftSpan) || !std::isfinite(eta)) return 1.0;
    const double factor = std::exp(shift_ - eta);
    shift_ = eta;
    return factor;
  }
  double shift() const { return shift_; }

 private:
  double shift_ = 0.0;
  bool started_ = false;
};

// Observations between two Ctrl-C checks in the passes over them.
constexpr std::size_t kObservationRun = std::size_t{1} << 20;

// `name` is the parameter that holds the times (of two groups, the one that
// holds the NaN).
void require_no_nan_time(std::span<const Observation> obs, const char* name) {
  base::in_runs(obs.size(), kObservationRun, [&](std::size_t i0, std::size_t i1) {
    for (const auto& o : obs.subspan(i0, i1 - i0)) {
      if (std::isnan(o.time)) throw StatsError::invalid_parameter(name, "must not contain NaN");
    }
  });
}

// The upper tail of chi-square with one degree of freedom, Q(0.5, chi2/2);
// a gamma function that fails to converge counts as P = 0.
double chi2_1_upper(double statistic) { return hypothesis::chi_square_upper(1.0, statistic); }

using Cholesky = voveve_zida::linalg::decomp::cholesky::CholeskyDecomposition<double>;

// -H with entry (j, k) divided by root_j * root_k, root_j = 2^floor(e_j / 2)
// for the exponent e_j of -H_jj (1 when that is not positive): the diagonal
// lands in [1, 4), and scaling covariate j by 2^k scales root_j by 2^k exactly.
struct ScaledInformation {
  std::vector<double> c, root;
};

ScaledInformation scaled_information(const std::vector<double>& hessian, std::size_t p) {
  ScaledInformation s{std::vector<double>(p * p), std::vector<double>(p, 1.0)};
  for (std::size_t j = 0; j < p; ++j) {
    const double d = -hessian[j * p + j];
    if (d > 0.0 && std::isfinite(d)) {
      const int e = std::ilogb(d);
      s.root[j] = std::ldexp(1.0, e >= 0 ? e / 2 : -((1 - e) / 2));
    }
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < p; ++k) s.c[j * p + k] = -hessian[j * p + k] / s.root[j] / s.root[k];
  return s;
}

// The Cholesky factors of c + ridge I, or none when that is not positive
// definite to working precision.
std::optional<Cholesky> definite_factors(const std::vector<double>& c, std::size_t p, double ridge) {
  std::vector<double> a = c;
  for (std::size_t j = 0; j < p; ++j) a[j * p + j] += ridge;
  try {
    Cholesky f = Cholesky::decompose(Tensor<double>::from_vec(std::move(a), {p, p}));
    for (std::size_t j = 0; j < p; ++j) {
      const double l = f.l_data()[j * p + j];
      if (!(l * l > kDefinite)) return std::nullopt;
    }
    return f;
  } catch (const voveve_zida::CoreError&) {
    return std::nullopt;
  }
}

// The factors of the scaled information, ridged only when it is not positive definite.
Cholesky information_factors(const ScaledInformation& s, std::size_t p) {
  if (auto f = definite_factors(s.c, p, 0.0)) return *std::move(f);
  if (auto f = definite_factors(s.c, p, kRidge)) return *std::move(f);
  throw StatsError::singular_matrix();
}

// Newton's step: the solution of -H delta = g.
std::vector<double> newton_step(const std::vector<double>& hessian, const std::vector<double>& g, std::size_t p) {
  const ScaledInformation s = scaled_information(hessian, p);
  const Cholesky f = information_factors(s, p);
  std::vector<double> rhs(p);
  for (std::size_t j = 0; j < p; ++j) rhs[j] = g[j] / s.root[j];
  std::vector<double> delta = f.solve(Tensor<double>::from_vec(std::move(rhs), {p})).data();
  for (std::size_t j = 0; j < p; ++j) delta[j] /= s.root[j];
  return delta;
}

std::string covariate_list(const std::vector<std::size_t>& columns) {
  std::string out = columns.size() == 1 ? "covariate " : "covariates ";
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (k > 0) out += k + 1 == columns.size() ? " and " : ", ";
    out += std::to_string(columns[k]);
  }
  return out;
}

StatsError invariant_covariate(std::size_t j, std::span<const double> xc, std::size_t n, std::size_t p) {
  bool constant = true;
  for (std::size_t i = 0; i < n && constant; ++i) constant = xc[i * p + j] == 0.0;
  return StatsError::refused("singular matrix: " + covariate_list({j}) +
                             (constant ? " is constant" : " does not vary within the risk sets of the events"));
}

// The refusal for a scaled information c that is not positive definite:
// eliminating the covariates in their order, the first whose pivot vanishes
// either carries no information of its own or is a combination of covariates
// before it, which the null vector of the elimination names. xc holds the
// centred covariates, in which a constant covariate is exactly zero.
StatsError undetermined_covariates(const std::vector<double>& c, std::span<const double> xc, std::size_t n,
                                   std::size_t p) {
  std::vector<double> l(p * p, 0.0);
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < p; ++j) {
    base::check_cancel();
    const double cjj = c[j * p + j];
    // A covariate with information has a scaled diagonal in [1, 4).
    if (!std::isfinite(cjj)) return StatsError::singular_matrix();
    if (!(cjj >= 1.0)) return invariant_covariate(j, xc, n, p);
    double d = cjj;
    for (std::size_t a = 0; a < kept.size(); ++a) {
      const std::size_t k = kept[a];
      double v = c[j * p + k];
      for (std::size_t b = 0; b < a; ++b) v -= l[j * p + kept[b]] * l[k * p + kept[b]];
      v /= l[k * p + k];
      l[j * p + k] = v;
      d -= v * v;
    }
    if (d > kDefinite) {
      l[j * p + j] = std::sqrt(d);
      kept.push_back(j);
      continue;
    }
    // Covariate j (scaled) is sum over kept k of v_k times covariate k, with
    // L^T v = row j of the factor.
    std::vector<double> v(kept.size());
    double biggest = 0.0;
    for (std::size_t a = kept.size(); a-- > 0;) {
      const std::size_t k = kept[a];
      double t = l[j * p + k];
      for (std::size_t b = a + 1; b < kept.size(); ++b) t -= l[kept[b] * p + k] * v[b];
      v[a] = t / l[k * p + k];
      biggest = std::fmax(biggest, std::fabs(v[a]));
    }
    // A share below a millionth of the largest is the rounding of the null vector.
    std::vector<std::size_t> named;
    for (std::size_t a = 0; a < kept.size(); ++a) {
      if (std::fabs(v[a]) > 1e-6 * biggest) named.push_back(kept[a]);
    }
    named.push_back(j);
    if (named.size() == 1) break;
    return StatsError::refused("singular matrix: " + covariate_list(named) + " are collinear");
  }
  return StatsError::singular_matrix();
}

// -H about each risk set's own weighted mean: the weighted mean and the sum of
// weighted squared deviations are updated as each observation joins (West's
// weighted form of Welford's update), so the spread within a risk set keeps
// its digits however far the risk set lies from the covariates' centre, and a
// covariate equal throughout every risk set gives exactly zero.
std::vector<double> centred_information(std::span<const std::size_t> order, std::span<const std::uint8_t> events,
                                        std::span<const double> x, std::span<const double> beta, std::size_t p) {
  std::vector<double> mean(p, 0.0), delta(p), spread(p * p, 0.0), info(p * p, 0.0);
  double r = 0.0;
  RiskShift shift;
  base::CancelCounter cancel;
  for (std::size_t i : order) {
    cancel.add(p * p + 1);
    const double* xi = x.data() + i * p;
    const double eta = linear_predictor(xi, beta, p);
    if (const double factor = shift.rescale_for(eta); factor != 1.0) {
      r *= factor;
      for (double& v : spread) v *= factor;
    }
    const double w = std::exp(eta - shift.shift());
    r += w;
    const double share = w / r;
    for (std::size_t j = 0; j < p; ++j) {
      delta[j] = xi[j] - mean[j];
      mean[j] += share * delta[j];
    }
    for (std::size_t j = 0; j < p; ++j) {
      const double wd = w * delta[j];
      double* row = spread.data() + j * p;
      for (std::size_t k = 0; k < p; ++k) row[k] += wd * (xi[k] - mean[k]);
    }
    if (events[i]) {
      for (std::size_t k = 0; k < p * p; ++k) info[k] += spread[k] / r;
    }
  }
  return info;
}

// Whether a linear predictor (eta(i) for observation i) puts every event at
// the top of its risk set, strictly above someone in one of them at least:
// the partial likelihood then grows without bound along it (a monotone
// likelihood), and a fit has only walked out along it.
template <class Predictor>
bool events_lead_their_risk_sets(std::span<const std::size_t> order, std::span<const std::uint8_t> events,
                                 Predictor eta_of) {
  double top = -std::numeric_limits<double>::infinity(), bottom = std::numeric_limits<double>::infinity();
  bool strict = false;
  base::CancelCounter cancel;
  for (std::size_t i : order) {
    cancel.add();
    const double eta = eta_of(i);
    top = std::fmax(top, eta);
    bottom = std::fmin(bottom, eta);
    if (events[i]) {
      if (eta < top) return false;
      strict = strict || bottom < eta;
    }
  }
  return strict;
}

// The scaled information's inverse, brought back, or none when it is not
// positive definite.
std::optional<std::vector<double>> inverse_information(const std::vector<double>& hessian, std::size_t p) {
  const ScaledInformation s = scaled_information(hessian, p);
  std::optional<Cholesky> f = definite_factors(s.c, p, 0.0);
  if (!f) return std::nullopt;
  std::vector<double> inv = f->inverse().data();
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < p; ++k) inv[j * p + k] = inv[j * p + k] / s.root[j] / s.root[k];
  return inv;
}

// The covariance of the coefficients, the inverse of -H. The ridge that may
// have steered Newton's steps has no part in it: where -H itself is not
// positive definite the data do not determine the coefficients' spread. A
// diagonal within kDefinite of the terms it is the difference of may be
// rounding, not information: the information is then formed again about each
// risk set's own mean, where it keeps its digits (a covariate that varies by
// seconds among those at risk while others lie years away), and what is still
// missing there is missing from the data: a covariate that does not vary
// within the risk sets, or covariates that are collinear.
std::vector<double> coefficient_covariance(const CoxDerivatives& fin, std::span<const std::size_t> order,
                                           std::span<const std::uint8_t> events, std::span<const double> xc,
                                           std::span<const double> beta, std::size_t n, std::size_t p) {
  std::vector<std::size_t> rounded;
  for (std::size_t j = 0; j < p; ++j) {
    if (-fin.hessian[j * p + j] <= kDefinite * fin.risk_squares[j]) rounded.push_back(j);
  }
  if (rounded.empty()) {
    if (auto inv = inverse_information(fin.hessian, p)) return *std::move(inv);
  }
  std::vector<double> hessian = centred_information(order, events, xc, beta, p);
  for (double& v : hessian) v = -v;
  for (std::size_t j = 0; j < p; ++j) {
    if (!(-hessian[j * p + j] > 0.0)) throw invariant_covariate(j, xc, n, p);
  }
  if (auto inv = inverse_information(hessian, p)) return *std::move(inv);
  throw undetermined_covariates(scaled_information(hessian, p).c, xc, n, p);
}

// The covariates along which the fit has walked out on a likelihood without
// a maximum: each alone in the direction of its coefficient, else all of
// them along the coefficients, when that direction puts every event at the
// top of its risk set. Empty when the likelihood has its maximum.
std::vector<std::size_t> separating_covariates(std::span<const std::size_t> order, std::span<const std::uint8_t> events,
                                               std::span<const double> xc, std::span<const double> beta,
                                               std::size_t p) {
  std::vector<std::size_t> named;
  for (std::size_t j = 0; j < p; ++j) {
    if (beta[j] == 0.0) continue;
    const double sign = beta[j] > 0.0 ? 1.0 : -1.0;
    if (events_lead_their_risk_sets(order, events, [&](std::size_t i) { return sign * xc[i * p + j]; }))
      named.push_back(j);
  }
  const auto predictor = [&](std::size_t i) { return linear_predictor(xc.data() + i * p, beta, p); };
  if (named.empty() && p > 1 && events_lead_their_risk_sets(order, events, predictor)) {
    for (std::size_t j = 0; j < p; ++j) {
      if (beta[j] != 0.0) named.push_back(j);
    }
  }
  return named;
}

// Per covariate, the power of two at or below its root mean square (1 for a
// covariate without one).
std::vector<double> covariate_units(std::span<const double> x, std::size_t n, std::size_t p) {
  std::vector<double> big(p, 0.0), squares(p, 0.0), unit(p, 1.0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) big[j] = std::fmax(big[j], std::fabs(x[i * p + j]));
  }
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) {
      if (big[j] > 0.0 && std::isfinite(big[j])) {
        const double v = x[i * p + j] / big[j];
        squares[j] += v * v;
      }
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    const double rms = big[j] * std::sqrt(squares[j] / static_cast<double>(n));
    if (rms > 0.0 && std::isfinite(rms)) unit[j] = std::ldexp(1.0, std::ilogb(rms));
  }
  return unit;
}

// The covariates the fit works on: covariate j of row i is
// centre_j + x[i * p + j] * 2^exponent[j]. The partial likelihood does not
// change under the shift, and its coefficients and their standard errors scale
// by 2^-exponent exactly, but the Hessian's sums of squares keep the digits of
// the covariates' spread instead of losing them to the square of a common
// level (a calendar year, an age in days), and neither they nor the weights
// leave the double range at any power-of-two unit. The centre is the mean
// rounded to a multiple of the power of two at or below the spread about it:
// a covariate at a level well above its spread then loses nothing in the
// subtraction, one at a level that is a multiple of that power of two becomes
// exactly its deviations, and one whose mean lies within half of it of zero is
// not shifted at all. A constant covariate becomes exactly zero. 2^exponent is
// the power of two at or below the root mean square about the centre.
struct FitCovariates {
  std::vector<double> x;
  std::vector<int> exponent;
};

FitCovariates standardised_covariates(std::span<const double> x, std::size_t n, std::size_t p) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> lo(p, kInf), hi(p, -kInf), sum(p, 0.0), centre(p, 0.0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) lo[j] = std::fmin(lo[j], x[i * p + j]), hi[j] = std::fmax(hi[j], x[i * p + j]);
  }
  // Worked in units of the power of two at or below the largest magnitude,
  // where neither a sum nor a difference overflows.
  FitCovariates out{std::vector<double>(n * p), std::vector<int>(p, 0)};
  std::vector<int>& e = out.exponent;
  for (std::size_t j = 0; j < p; ++j) {
    if (lo[j] != hi[j]) e[j] = std::ilogb(std::fmax(std::fabs(lo[j]), std::fabs(hi[j])));
  }
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) sum[j] += std::ldexp(x[i * p + j], -e[j]);
  }
  const auto shifted = [&](const std::vector<double>& by) {
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(p);
      for (std::size_t j = 0; j < p; ++j) out.x[i * p + j] = std::ldexp(x[i * p + j], -e[j]) - by[j];
    }
  };
  for (std::size_t j = 0; j < p; ++j) centre[j] = sum[j] / static_cast<double>(n);
  shifted(centre);
  const std::vector<double> spread = covariate_units(out.x, n, p);
  for (std::size_t j = 0; j < p; ++j)
    centre[j] = lo[j] == hi[j] ? std::ldexp(lo[j], -e[j]) : std::nearbyint(centre[j] / spread[j]) * spread[j];
  shifted(centre);
  const std::vector<double> unit = covariate_units(out.x, n, p);
  for (std::size_t j = 0; j < p; ++j) e[j] += std::ilogb(unit[j]);
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) out.x[i * p + j] /= unit[j];
  }
  return out;
}

double log_likelihood_only(std::span<const std::size_t> order, std::span<const std::uint8_t> events,
                           std::span<const double> x, std::span<const double> beta, std::size_t p) {
  double r = 0.0, l = 0.0;
  RiskShift shift;
  base::CancelCounter cancel;
  for (std::size_t i : order) {
    cancel.add(p + 1);
    const double* xi = x.data() + i * p;
    const double eta = linear_predictor(xi, beta, p);
    r *= shift.rescale_for(eta);
    r += std::exp(eta - shift.shift());
    if (events[i]) l += (eta - shift.shift()) - std::log(r);
  }
  return l;
}

std::vector<Observation> observations_of(std::span<const double> times, std::span<const std::uint8_t> events) {
  return voveve_zida::tensor::buffer::generated<Observation>(
      times.size(), [&](std::size_t i) { return Observation{times[i], events[i] != 0}; });
}

}  // namespace

KaplanMeierResult kaplan_meier(std::span<const double> times, std::span<const std::uint8_t> events) {
  if (times.size() != events.size()) throw StatsError::refused("times and events must have the same length");
  return kaplan_meier(observations_of(times, events));
}

LogRankResult log_rank_test(std::span<const double> times1, std::span<const std::uint8_t> events1,
                            std::span<const double> times2, std::span<const std::uint8_t> events2) {
  if (times1.size() != events1.size() || times2.size() != events2.size())
    throw StatsError::refused("times and events must have the same length within each group");
  return log_rank_test(observations_of(times1, events1), observations_of(times2, events2));
}

KaplanMeierResult kaplan_meier(std::span<const Observation> observations) {
  if (observations.empty()) throw StatsError::empty_input();
  require_no_nan_time(observations, "times");
  // Only the counts at each distinct time matter, not the order of the
  // observations sharing it, so a radix sort of the times suffices.
  std::vector<internal::TaggedKey> v = voveve_zida::tensor::buffer::generated<internal::TaggedKey>(
      observations.size(), [&](std::size_t i) {
        return internal::TaggedKey{observations[i].time, observations[i].event ? std::uint8_t{1} : std::uint8_t{0}};
      });
  internal::radix_sort_by_key(v);
  KaplanMeierResult out;
  std::uint64_t at_risk = v.size();
  double s = 1.0, greenwood = 0.0;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < v.size();) {
    cancel.add();
    std::size_t j = i;
    std::uint64_t d = 0;
    while (j < v.size() && v[j].key == v[i].key) d += v[j].tag, ++j;
    const std::uint64_t c = (j - i) - d;
    if (d > 0) {
      const double n = static_cast<double>(at_risk), fd = static_cast<double>(d);
      // When everyone at risk has the event the variance term has no finite
      // value; the band collapses with S = 0 instead.
      if ((n - fd) * n > 0.0) greenwood += fd / (n * (n - fd));
      s *= 1.0 - fd / n;
      const double h = 1.96 * s * std::sqrt(greenwood);
      out.times.push_back(v[i].key);
      out.survival_prob.push_back(s);
      out.at_risk.push_back(at_risk);
      out.events.push_back(d);
      out.ci_lower.push_back(std::max(s - h, 0.0));
      out.ci_upper.push_back(std::min(s + h, 1.0));
    }
    at_risk -= d + c;
    i = j;
  }
  return out;
}

LogRankResult log_rank_test(std::span<const Observation> group1, std::span<const Observation> group2) {
  if (group1.empty() || group2.empty()) throw StatsError::empty_input();
  require_no_nan_time(group1, "times1");
  require_no_nan_time(group2, "times2");
  // Tag bit 0: event; bit 1: second group. Counts per distinct time do not
  // depend on the order inside a run of equal times.
  const std::size_t n1 = group1.size();
  std::vector<internal::TaggedKey> v = voveve_zida::tensor::buffer::generated<internal::TaggedKey>(
      n1 + group2.size(), [&](std::size_t i) {
        const Observation& o = i < n1 ? group1[i] : group2[i - n1];
        return internal::TaggedKey{o.time, static_cast<std::uint8_t>((i < n1 ? 0 : 2) + (o.event ? 1 : 0))};
      });
  internal::radix_sort_by_key(v);
  double r1 = static_cast<double>(group1.size()), r2 = static_cast<double>(group2.size());
  double u = 0.0, var = 0.0;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < v.size();) {
    std::array<double, 4> count{};  // censored 1, event 1, censored 2, event 2
    std::size_t j = i;
    for (; j < v.size() && v[j].key == v[i].key; ++j) count[v[j].tag] += 1.0;
    cancel.add(j - i);
    const double c1 = count[0], e1 = count[1], c2 = count[2], e2 = count[3];
    const double n = r1 + r2, e = e1 + e2;
    if (n > 0.0 && e > 0.0) {
      u += e1 - r1 * e / n;
      if (n > 1.0) var += (n - e) * r1 * r2 * e / ((n - 1.0) * n * n);
    }
    r1 -= c1 + e1;
    r2 -= c2 + e2;
    i = j;
  }
  if (var <= 0.0) return {0.0, 1.0};
  const double stat = u * u / var;
  if (!(stat > 0.0)) return {stat, 1.0};
  return {stat, chi2_1_upper(stat)};
}

CoxDerivatives cox_grad_hess(std::span<const std::size_t> order, std::span<const std::uint8_t> events,
                             std::span<const double> x, std::span<const double> beta, std::size_t p) {
  CoxDerivatives out{std::vector<double>(p, 0.0), std::vector<double>(p * p, 0.0), 0.0, std::vector<double>(p, 0.0)};
  std::vector<double> s1(p, 0.0), s2(p * p, 0.0);
  double r = 0.0;
  RiskShift shift;
  double* g = out.gradient.data();
  double* h = out.hessian.data();
  base::CancelCounter cancel;
  for (std::size_t i : order) {
    cancel.add(p * p + 1);
    const double* xi = x.data() + i * p;
    const double eta = linear_predictor(xi, beta, p);
    if (const double factor = shift.rescale_for(eta); factor != 1.0) {
      r *= factor;
      for (double& v : s1) v *= factor;
      for (double& v : s2) v *= factor;
    }
    const double w = std::exp(eta - shift.shift());
    for (std::size_t j = 0; j < p; ++j) s1[j] += w * xi[j];
    for (std::size_t j = 0; j < p; ++j) {
      const double wx = w * xi[j];
      double* row = s2.data() + j * p;
      for (std::size_t k = 0; k < p; ++k) row[k] += wx * xi[k];
    }
    r += w;
    if (events[i]) {
      for (std::size_t j = 0; j < p; ++j) g[j] += xi[j] - s1[j] / r;
      const double r2 = r * r;
      for (std::size_t j = 0; j < p; ++j) {
        const double* srow = s2.data() + j * p;
        double* hrow = h + j * p;
        for (std::size_t k = 0; k < p; ++k) hrow[k] -= srow[k] / r - s1[j] * s1[k] / r2;
        out.risk_squares[j] += srow[j] / r;
      }
      out.log_likelihood += (eta - shift.shift()) - std::log(r);
    }
  }
  return out;
}

double compute_concordance(std::span<const double> times, std::span<const std::uint8_t> events,
                           std::span<const double> beta, std::span<const double> x, std::size_t p) {
  const std::size_t n = times.size();
  std::vector<double> risk(n);
  for (std::size_t i = 0; i < n; ++i) {
    risk[i] = linear_predictor(x.data() + i * p, beta, p);
  }
  // Comparable partners of an event are the strictly later times: a suffix of
  // the time order, scanned contiguously.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  std::vector<double> sorted_risk(n), sorted_time(n);
  for (std::size_t k = 0; k < n; ++k) sorted_risk[k] = risk[order[k]], sorted_time[k] = times[order[k]];
  double concordant = 0.0, discordant = 0.0;
  std::size_t later = 0;
  base::CancelCounter cancel;
  for (std::size_t k = 0; k < n; ++k) {
    cancel.add();
    while (later < n && !(sorted_time[later] > sorted_time[k])) ++later;
    if (!events[order[k]]) continue;
    cancel.add(n - later);
    const double ri = sorted_risk[k];
    std::size_t c = 0, d = 0;
    for (std::size_t m = later; m < n; ++m) {
      c += ri > sorted_risk[m];
      d += ri < sorted_risk[m];
    }
    concordant += static_cast<double>(c);
    discordant += static_cast<double>(d);
  }
  if (concordant + discordant == 0.0) return 0.5;
  return concordant / (concordant + discordant);
}

CoxResult cox_ph(std::span<const double> times, std::span<const std::uint8_t> events, const Tensor<double>& covariates) {
  if (covariates.shape().size() != 2) throw StatsError::invalid_parameter("covariates", "must be a 2-D tensor");
  const std::size_t n = times.size();
  const std::size_t rows = covariates.shape()[0], p = covariates.shape()[1];
  if (events.size() != n) throw StatsError::length_mismatch(n, events.size());
  if (rows != n) throw StatsError::length_mismatch(n, rows);
  if (n < p + 1) throw StatsError::insufficient_data(p + 1, n);
  for (double t : times) {
    if (std::isnan(t)) throw StatsError::invalid_parameter("times", "must not contain NaN");
  }
  const std::span<const double> raw(covariates.data());
  regression::require_finite(raw, "covariates");
  if (std::none_of(events.begin(), events.end(), [](std::uint8_t e) { return e != 0; }))
    throw StatsError::refused("no events: every observation is censored");
  // The working copy of the covariates, the risk-set sums, the Hessians and the
  // information about the risk sets' own means.
  base::require_memory(base::bytes_for(base::bytes_plus(base::bytes_for(n, p), base::bytes_for(base::bytes_for(p, p), 8)),
                                       sizeof(double)),
                       "the covariates and information of a Cox fit");
  const FitCovariates fit = standardised_covariates(raw, n, p);
  const std::span<const double> x(fit.x);

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] > times[b]; });

  std::vector<double> beta(p, 0.0), trial(p);
  double l_prev = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0;; ++k) {
    base::check_cancel();
    const CoxDerivatives d = cox_grad_hess(order, events, x, beta, p);
    double l = d.log_likelihood;
    const std::vector<double> delta = newton_step(d.hessian, d.gradient, p);
    double s = 1.0;
    for (int h = 0; h < kHalvings; ++h, s /= 2.0) {
      for (std::size_t j = 0; j < p; ++j) trial[j] = beta[j] + s * delta[j];
      const double lt = log_likelihood_only(order, events, x, trial, p);
      // At the optimum a full step gains less than the rounding of the sum:
      // a loss within that rounding is no overshoot.
      if (lt >= l - kLikelihoodRounding * std::fabs(l)) {
        l = lt;
        break;
      }
    }
    // s is 2^-20 here when no halving was accepted; the likelihood stays.
    double change = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double next = beta[j] + s * delta[j];
      change = std::max(change, std::fabs(next - beta[j]));
      beta[j] = next;
    }
    if (change < kTolerance) break;
    if (k >= 1 && std::fabs(l - l_prev) < kTolerance) break;
    if (k + 1 == kMaxIterations) throw StatsError::convergence_failure(kMaxIterations);
    l_prev = l;
  }

  const CoxDerivatives fin = cox_grad_hess(order, events, x, beta, p);
  if (const std::vector<std::size_t> named = separating_covariates(order, events, x, beta, p); !named.empty())
    throw StatsError::refused("the likelihood has no maximum: " + covariate_list(named) +
                              (named.size() == 1 ? " separates" : " separate") + " the event times");
  const std::vector<double> cov = coefficient_covariance(fin, order, events, x, beta, n, p);
  CoxResult out;
  for (std::size_t j = 0; j < p; ++j) {
    const double v = cov[j * p + j];
    const double se = v > 0.0 ? std::sqrt(v) : 0.0;
    const double z = se > 0.0 ? beta[j] / se : 0.0;
    // Back in the caller's units; z does not change.
    const double b = std::ldexp(beta[j], -fit.exponent[j]);
    const double b_se = std::ldexp(se, -fit.exponent[j]);
    if (!std::isfinite(b) || !std::isfinite(b_se)) throw StatsError::refused("Cox: a coefficient lies beyond the double range");
    out.coefficients.push_back(b);
    out.std_errors.push_back(b_se);
    out.hazard_ratios.push_back(std::exp(b));
    out.p_values.push_back(hypothesis::two_sided_normal_p(std::fabs(z)));
  }
  out.log_likelihood = fin.log_likelihood;
  out.concordance = compute_concordance(times, events, beta, x, p);
  return out;
}

}  // namespace rovezi_rador::survival
