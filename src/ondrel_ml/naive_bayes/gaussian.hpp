#pragma once
// Gaussian naive Bayes: per class and feature an independent normal
// distribution (population variance, floored at 2^-52 times the largest
// column variance over all rows); classes are the distinct labels in
// ascending order.
#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::naive_bayes::gaussian {

using voveve_zida::Tensor;

class GaussianNB : public Predictor<double>, public Classifier<double> {
 public:
  GaussianNB() = default;

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  // The class of the largest probability, the smallest label among equals.
  Tensor<double> predict(const Tensor<double>& x) const override;
  // [m, classes], columns in ascending label order; each row normalised
  // through the log-sum-exp of its log-likelihoods.
  Tensor<double> predict_proba(const Tensor<double>& x) const override;

  const std::optional<std::vector<double>>& classes() const noexcept { return classes_; }
  const std::optional<std::vector<double>>& priors() const noexcept { return priors_; }
  // Row-major [classes, n_features].
  const std::optional<std::vector<double>>& means() const noexcept { return means_; }
  const std::optional<std::vector<double>>& variances() const noexcept { return variances_; }
  std::size_t n_features() const noexcept { return n_features_; }

 private:
  std::optional<std::vector<double>> priors_, means_, variances_, classes_;
  std::size_t n_features_ = 0;
};

}  // namespace ondrel_ml::naive_bayes::gaussian

namespace ondrel_ml::naive_bayes {
using gaussian::GaussianNB;
}  // namespace ondrel_ml::naive_bayes
