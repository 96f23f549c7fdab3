#include "ondrel_ml/naive_bayes/gaussian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_ml::naive_bayes::gaussian {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kBlock = 64;

using LogLikelihoodFn = void (*)(const double*, std::size_t, std::size_t, std::size_t, const double*, const double*,
                                 const double*, const double*, double*, double*);

// Log-likelihoods of a block of rows, out[c * kBlock + r]; rows run side by
// side on a transposed copy so that each row's chain over the features stays
// in feature order. half_log[c*p + j] = ln(v * 2 pi) * 0.5, twice_var = v * 2.
[[gnu::always_inline]] inline void block_log_likelihood(const double* x, std::size_t rows, std::size_t p,
                                                        std::size_t k, const double* log_prior, const double* means,
                                                        const double* twice_var, const double* half_log,
                                                        double* out, double* t) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < p; ++j) t[j * kBlock + r] = x[r * p + j];
  for (std::size_t c = 0; c < k; ++c) {
    double acc[kBlock];
    for (std::size_t r = 0; r < kBlock; ++r) acc[r] = log_prior[c];
    for (std::size_t j = 0; j < p; ++j) {
      const double mu = means[c * p + j], v2 = twice_var[c * p + j], hl = half_log[c * p + j];
      const double* col = t + j * kBlock;
      for (std::size_t r = 0; r < kBlock; ++r) {
        const double d = col[r] - mu;
        acc[r] = acc[r] - ((d * d) / v2 + hl);
      }
    }
    std::copy(acc, acc + kBlock, out + c * kBlock);
  }
}

#define ONDREL_ML_GNB(NAME, TARGET)                                                                             \
  TARGET void NAME(const double* x, std::size_t rows, std::size_t p, std::size_t k, const double* log_prior,     \
                   const double* means, const double* twice_var, const double* half_log, double* out, double* t) { \
    block_log_likelihood(x, rows, p, k, log_prior, means, twice_var, half_log, out, t);                         \
  }
ONDREL_ML_GNB(log_likelihood_baseline, )
ONDREL_ML_GNB(log_likelihood_avx2, __attribute__((target("avx2"))))
ONDREL_ML_GNB(log_likelihood_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_GNB

LogLikelihoodFn best_log_likelihood() {
  static const LogLikelihoodFn fn = [] {
    if (base::cpu::has_avx512f()) return &log_likelihood_avx512;
    if (base::cpu::has_avx2()) return &log_likelihood_avx2;
    return &log_likelihood_baseline;
  }();
  return fn;
}

// The smallest variance a class keeps for a feature: 2^-52 times the largest
// variance of a column over all rows, so that a column constant within a
// class weighs the same in any units of the data. With no spread at all (or
// one that overflowed) the floor is 2^-52 itself: every class then has the
// same floor on every column and its size does not matter.
double variance_floor(const std::vector<double>& spread, std::size_t n) {
  double top = 0.0;
  for (double s : spread) top = s > top ? s : top;  // NaN passed over
  top /= static_cast<double>(n);
  if (!(top > 0.0) || std::isinf(top)) return internal::kLabelTolerance;
  return top * internal::kLabelTolerance;
}

}  // namespace

void GaussianNB::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  internal::require_targets(y, n);
  internal::require_finite(x);
  internal::require_finite_targets(y);
  const std::span<const double> labels = y.data();
  std::vector<double> classes = internal::label_set(labels);
  const std::span<const double> ordered = internal::ordered_classes(classes);
  const std::size_t k = classes.size();
  // A label that matches no class (NaN) counts as class 0.
  std::vector<std::size_t> row_class(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = internal::find_class(ordered, labels[i]);
    row_class[i] = c == internal::npos ? 0 : c;
  }
  internal::require_holdable(k * p, sizeof(double));
  std::vector<double> count(k, 0.0), mean(k * p, 0.0), var(k * p, 0.0);
  const double* in = x.raw();
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    const std::size_t c = row_class[i];
    count[c] += 1.0;
    double* m = mean.data() + c * p;
    const double* row = in + i * p;
    for (std::size_t j = 0; j < p; ++j) m[j] += row[j];
  }
  // the mean of every column over all rows, from the class sums
  std::vector<double> grand(p, 0.0), spread(p, 0.0);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < p; ++j) grand[j] += mean[c * p + j];
  for (std::size_t j = 0; j < p; ++j) grand[j] /= static_cast<double>(n);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < p; ++j) mean[c * p + j] /= count[c];
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(2 * p + 1);
    const std::size_t c = row_class[i];
    const double* m = mean.data() + c * p;
    double* v = var.data() + c * p;
    const double* row = in + i * p;
    for (std::size_t j = 0; j < p; ++j) {
      const double d = row[j] - m[j];
      v[j] += d * d;
      const double g = row[j] - grand[j];
      spread[j] += g * g;
    }
  }
  const double floor = variance_floor(spread, n);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < p; ++j) {
      const double v = var[c * p + j] / count[c];
      // the floor replaces a smaller variance; NaN stays NaN
      var[c * p + j] = v < floor ? floor : v;
    }
  std::vector<double> priors(k);
  for (std::size_t c = 0; c < k; ++c) priors[c] = count[c] / static_cast<double>(n);
  priors_ = std::move(priors);
  means_ = std::move(mean);
  variances_ = std::move(var);
  classes_ = std::move(classes);
  n_features_ = p;
}

namespace {

// Calls sink(i, probs) with the k class probabilities of each row of x in
// order. Rows are scored a block at a time, so nothing of size m * k is held.
template <class Sink>
void each_row_probabilities(const GaussianNB& model, const Tensor<double>& x, std::size_t p, Sink&& sink) {
  const std::size_t m = x.shape()[0], k = model.priors()->size();
  const std::vector<double>& variances = *model.variances();
  std::vector<double> log_prior(k), twice_var(k * p), half_log(k * p);
  for (std::size_t c = 0; c < k; ++c) log_prior[c] = std::log((*model.priors())[c]);
  for (std::size_t i = 0; i < k * p; ++i) {
    const double v = variances[i];
    twice_var[i] = v * 2.0;
    half_log[i] = std::log(v * kTwoPi) * 0.5;
  }
  std::vector<double> t(kBlock * p), ll(kBlock * k), o(k);
  const LogLikelihoodFn fn = best_log_likelihood();
  const double* in = x.raw();
  base::CancelCounter cancel;
  for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
    const std::size_t rows = std::min(kBlock, m - i0);
    cancel.add(rows * k * (p + 3));
    fn(in + i0 * p, rows, p, k, log_prior.data(), model.means()->data(), twice_var.data(), half_log.data(),
       ll.data(), t.data());
    for (std::size_t r = 0; r < rows; ++r) {
      // the largest log-likelihood, NaN passed over
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < k; ++c) top = std::fmax(top, ll[c * kBlock + r]);
      double s = 0.0;
      for (std::size_t c = 0; c < k; ++c) s += std::exp(ll[c * kBlock + r] - top);
      const double lse = top + std::log(s);
      for (std::size_t c = 0; c < k; ++c) o[c] = std::exp(ll[c * kBlock + r] - lse);
      sink(i0 + r, o.data());
    }
  }
}

}  // namespace

Tensor<double> GaussianNB::predict_proba(const Tensor<double>& x) const {
  internal::require_fitted(priors_ && means_ && variances_ && classes_);
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  const std::size_t m = x.shape()[0], k = priors_->size();
  base::require_memory(base::bytes_for(base::bytes_for(m, k), sizeof(double)),
                       "class probabilities of " + std::to_string(m) + " rows x " + std::to_string(k) + " classes");
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(m * k);
  each_row_probabilities(*this, x, n_features_, [&](std::size_t, const double* o) { out.insert(out.end(), o, o + k); });
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m, k}); });
}

Tensor<double> GaussianNB::predict(const Tensor<double>& x) const {
  internal::require_fitted(priors_ && means_ && variances_ && classes_);
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  const std::size_t m = x.shape()[0], k = priors_->size();
  std::vector<double> out(m);
  each_row_probabilities(*this, x, n_features_, [&](std::size_t i, const double* o) {
    std::size_t best = 0;
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c)
      if (o[c] > top) {
        top = o[c];
        best = c;
      }
    out[i] = (*classes_)[best];
  });
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

}  // namespace ondrel_ml::naive_bayes::gaussian
