#include "rovezi_rador/bayesian/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/order.hpp"

namespace rovezi_rador::bayesian::diagnostics {

namespace {

double as_f64(std::size_t n) noexcept { return static_cast<double>(n); }

// Mean and sample variance of `len` draws of one parameter, starting at draw
// `first` of one chain (values `stride` apart).
struct MeanVar {
  double mean, var;
};
MeanVar mean_var(const double* first, std::size_t len, std::size_t stride) noexcept {
  double s = 0.0;
  for (std::size_t t = 0; t < len; ++t) s += first[t * stride];
  const double mean = s / as_f64(len);
  double ss = 0.0;
  for (std::size_t t = 0; t < len; ++t) {
    const double dv = first[t * stride] - mean;
    ss += dv * dv;
  }
  return {mean, ss / as_f64(len - 1)};
}

// The values of parameter j of every draw, chain after chain.
void pool(const Draws& chains, std::size_t j, std::vector<double>& out) {
  const std::size_t p = chains.n_params(), n = chains.n_chains() * chains.n_draws();
  out.resize(n);
  const double* src = chains.values().data() + j;
  for (std::size_t t = 0; t < n; ++t) out[t] = src[t * p];
}

// Lags evaluated side by side: each lag keeps its own accumulator, summed in
// time order, so the block only changes how many lags one pass serves.
constexpr std::size_t kLagBlock = 8;

// The sums sum_{t < n - l} d[t] * d[t + l] for the lags l0 .. l0 + kLagBlock - 1
// (every one below n).
std::array<double, kLagBlock> lagged_products(const double* d, std::size_t n, std::size_t l0) noexcept {
  std::array<double, kLagBlock> acc{};
  const std::size_t common = n - (l0 + kLagBlock - 1);  // t range every lag of the block covers
  for (std::size_t t = 0; t < common; ++t) {
    const double dt = d[t];
    const double* ahead = d + t + l0;
    for (std::size_t k = 0; k < kLagBlock; ++k) acc[k] += dt * ahead[k];
  }
  for (std::size_t k = 0; k + 1 < kLagBlock; ++k) {
    for (std::size_t t = common; t < n - l0 - k; ++t) acc[k] += d[t] * d[t + l0 + k];
  }
  return acc;
}

double ess_of(std::vector<double>& x) {
  const std::size_t n = x.size();
  const double nf = as_f64(n);
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / nf;
  double s = 0.0;
  for (double& v : x) {
    v -= mean;  // from here on x holds the deviations
    s += v * v;
  }
  if (n < 4 || s / nf <= 0.0) return nf;
  const double denom = (s / nf) * nf;
  const std::size_t half = n / 2;
  double tau = 1.0;
  base::CancelCounter cancel;
  for (std::size_t l0 = 1; l0 < half; l0 += kLagBlock) {
    cancel.add(kLagBlock * n);
    const std::size_t count = std::min(kLagBlock, half - l0);
    std::array<double, kLagBlock> acc{};
    if (count == kLagBlock) {
      acc = lagged_products(x.data(), n, l0);
    } else {
      for (std::size_t k = 0; k < count; ++k)
        for (std::size_t t = 0; t < n - l0 - k; ++t) acc[k] += x[t] * x[t + l0 + k];
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double rho = acc[k] / denom;
      if (rho < 0.0) return nf / tau;
      tau += 2.0 * rho;
    }
    // NaN stays NaN whatever follows.
    if (std::isnan(tau)) break;
  }
  return nf / tau;
}

double quantile_sorted(const std::vector<double>& s, double p) {
  const std::size_t n = s.size();
  if (n == 1) return s[0];
  const double h = as_f64(n - 1) * p;
  const double lo_f = std::floor(h), hi_f = std::ceil(h);
  const auto lo = static_cast<std::size_t>(lo_f), hi = static_cast<std::size_t>(hi_f);
  if (hi >= n || lo == hi) return s[std::min(lo, n - 1)];
  return s[lo] + (h - lo_f) * (s[hi] - s[lo]);
}

}  // namespace

std::vector<double> rhat(const Draws& chains) {
  if (chains.degenerate()) return {};
  internal::require_no_nan(chains.values(), "chains");
  const std::size_t p = chains.n_params(), len = chains.n_draws();
  const bool split = len >= 2;
  const std::size_t m = split ? 2 * chains.n_chains() : chains.n_chains();
  const std::size_t n = split ? len / 2 : len;
  std::vector<double> out(p, 1.0);
  if (m == 1 || n < 2) return out;

  // A chain of odd length leaves its second half one draw longer; each half's
  // mean and variance are those of its own draws.
  std::vector<MeanVar> halves(m);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t c = 0, h = 0; c < chains.n_chains(); ++c) {
      const double* first = chains.values().data() + c * len * p + j;
      halves[h++] = mean_var(first, n, p);
      halves[h++] = mean_var(first + n * p, len - n, p);
    }
    double mean_sum = 0.0, w_sum = 0.0;
    for (const MeanVar& h : halves) mean_sum += h.mean;
    const double grand = mean_sum / as_f64(m);
    double b_sum = 0.0;
    for (const MeanVar& h : halves) {
      const double dv = h.mean - grand;
      b_sum += dv * dv;
    }
    for (const MeanVar& h : halves) w_sum += h.var;
    const double nf = as_f64(n);
    const double b = nf / as_f64(m - 1) * b_sum;
    const double w = w_sum / as_f64(m);
    // An infinite draw leaves W NaN: no verdict, not the 1.0 of constant chains.
    if (w > 0.0) out[j] = std::sqrt(((1.0 - 1.0 / nf) * w + b / nf) / w);
    else if (std::isnan(w)) out[j] = w;
  }
  return out;
}

std::vector<double> effective_sample_size(const Draws& chains) {
  if (chains.degenerate()) return {};
  internal::require_no_nan(chains.values(), "chains");
  std::vector<double> out(chains.n_params());
  std::vector<double> scratch;
  for (std::size_t j = 0; j < out.size(); ++j) {
    pool(chains, j, scratch);
    out[j] = ess_of(scratch);
  }
  return out;
}

TraceSummary trace_summary(const McmcResult& result) {
  const Draws& draws = result.samples;
  TraceSummary s;
  if (draws.degenerate()) return s;
  internal::require_no_nan(draws.values(), "samples");
  s.rhat = rhat(draws);
  s.n_eff = effective_sample_size(draws);
  const std::size_t p = draws.n_params();
  for (auto* v : {&s.mean, &s.std, &s.q025, &s.q25, &s.q50, &s.q75, &s.q975}) v->resize(p);
  std::vector<double> sorted;
  for (std::size_t j = 0; j < p; ++j) {
    base::check_cancel();
    pool(draws, j, sorted);
    std::stable_sort(sorted.begin(), sorted.end());
    const double nf = as_f64(sorted.size());
    double sum = 0.0;
    for (double v : sorted) sum += v;
    const double mean = sum / nf;
    double ss = 0.0;
    for (double v : sorted) {
      const double dv = v - mean;
      ss += dv * dv;
    }
    s.mean[j] = mean;
    s.std[j] = std::sqrt(ss / nf);
    s.q025[j] = quantile_sorted(sorted, 0.025);
    s.q25[j] = quantile_sorted(sorted, 0.25);
    s.q50[j] = quantile_sorted(sorted, 0.5);
    s.q75[j] = quantile_sorted(sorted, 0.75);
    s.q975[j] = quantile_sorted(sorted, 0.975);
  }
  return s;
}

}  // namespace rovezi_rador::bayesian::diagnostics
