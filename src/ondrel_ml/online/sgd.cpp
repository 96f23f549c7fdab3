/*
 * Fits a linear model row by row and scores rows with it, for both regression and two-class
 * classification. update carries the weights and bias from batch to batch, starting at zero, and
 * its flag changes only how a row's error is formed. decision yields the raw scores, which the
 * regressor returns as they are and the classifier turns into 0.0 or 1.0. Scoring needs an earlier
 * update of the same width.
 */
#include "ondrel_ml/online/sgd.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/row_dot.hpp"

namespace ondrel_ml::online::sgd {

SgdLearner::SgdLearner(double learning_rate, double l2_penalty)
    : learning_rate_(learning_rate), l2_penalty_(std::fmax(l2_penalty, 0.0)) {
  if (!(learning_rate > 0.0)) throw MlError::invalid_parameter("learning_rate", "must be positive");
  // fmax passes over NaN: a NaN penalty becomes 0.0 as well
}

void SgdLearner::update(const Tensor<double>& x, const Tensor<double>& y, bool logistic) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  internal::require_targets(y, n);
  if (weights_) internal::require_width(x, n_features_);
  internal::require_finite(x);
  internal::require_finite_targets(y);
  // Moves the stored weights out instead of copying them, so the throwing checks must stay above:
  // an exception after this would leave weights_ engaged but emptied.
  std::vector<double> w = weights_ ? std::move(*weights_) : std::vector<double>(p, 0.0);
  double b = weights_ ? bias_ : 0.0;
  const double* in = x.raw();
  const double* yv = y.raw();
  const double rate = learning_rate_, l2 = l2_penalty_;
  double* wv = w.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = in + i * p;
    double z = b;
    for (std::size_t j = 0; j < p; ++j) z = z + wv[j] * row[j];
    // Prediction minus target is the loss gradient in z for both log loss and half the squared
    // error, so one update step serves both.
    const double e = logistic ? 1.0 / (1.0 + std::exp(0.0 - z)) - yv[i] : z - yv[i];
    // The penalty shrinks the weights but not the bias. From zeros with rate 0.1, no penalty, row
    // 2 and target 1 in regression, e is -1, the weight becomes 0.2 and the bias 0.1.
    for (std::size_t j = 0; j < p; ++j) wv[j] = wv[j] - rate * (l2 * wv[j] + row[j] * e);
    b = b - rate * e;
  }
  weights_ = std::move(w);
  bias_ = b;
  n_features_ = p;
  n_samples_seen_ += n;
}

std::vector<double> SgdLearner::decision(const Tensor<double>& x) const {
  internal::require_fitted(weights_.has_value());
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  const std::size_t m = x.shape()[0];
  std::vector<double> out(m);
  internal::row_dots(x.raw(), m, n_features_, weights_->data(), nullptr, bias_, out.data());
  return out;
}

Tensor<double> SGDRegressor::predict(const Tensor<double>& x) const {
  std::vector<double> out = decision(x);
  const std::size_t m = out.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

Tensor<double> SGDClassifier::predict(const Tensor<double>& x) const {
  std::vector<double> out = decision(x);
  // A score of 0 gives exactly 0.5 and so class 1.0.
  for (double& z : out) z = 1.0 / (1.0 + std::exp(0.0 - z)) >= 0.5 ? 1.0 : 0.0;
  const std::size_t m = out.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

}  // namespace ondrel_ml::online::sgd
