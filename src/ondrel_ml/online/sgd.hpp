#pragma once
// Online linear learners trained by plain stochastic gradient descent, one
// update per row in order: least squares (SGDRegressor) and two-class
// logistic loss (SGDClassifier). The first batch fixes the width.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::online::sgd {

using voveve_zida::Tensor;

class SgdLearner {
 public:
  // InvalidParameter {"learning_rate", "must be positive"} for a rate <= 0
  // or NaN; a negative or NaN penalty becomes 0.0.
  SgdLearner(double learning_rate, double l2_penalty);

  std::uint64_t n_samples_seen() const noexcept { return n_samples_seen_; }
  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  double bias() const noexcept { return bias_; }

 protected:
  // One pass over the rows; y may have any shape with one element per row.
  void update(const Tensor<double>& x, const Tensor<double>& y, bool logistic);
  // bias + sum of weights[j] * x[i, j], features ascending, per row.
  std::vector<double> decision(const Tensor<double>& x) const;

 private:
  std::optional<std::vector<double>> weights_;
  double bias_ = 0.0;
  double learning_rate_;
  double l2_penalty_;
  std::size_t n_features_ = 0;
  std::uint64_t n_samples_seen_ = 0;
};

class SGDRegressor : public SgdLearner {
 public:
  using SgdLearner::SgdLearner;
  void partial_fit(const Tensor<double>& x, const Tensor<double>& y) { update(x, y, false); }
  Tensor<double> predict(const Tensor<double>& x) const;
};

class SGDClassifier : public SgdLearner {
 public:
  using SgdLearner::SgdLearner;
  void partial_fit(const Tensor<double>& x, const Tensor<double>& y) { update(x, y, true); }
  // 1.0 where the probability is at least 0.5, else 0.0 (NaN: 0.0).
  Tensor<double> predict(const Tensor<double>& x) const;
};

}  // namespace ondrel_ml::online::sgd

namespace ondrel_ml::online {
using sgd::SGDClassifier;
using sgd::SGDRegressor;
}  // namespace ondrel_ml::online
