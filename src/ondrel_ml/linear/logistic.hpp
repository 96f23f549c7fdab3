#pragma once
// Binary logistic regression trained by full-batch gradient descent from zero
// weights; predict_proba gives the probability of class 1 per row (shape [m]).
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::linear::logistic {

using voveve_zida::Tensor;

class LogisticRegression : public Predictor<double>, public Classifier<double> {
 public:
  // InvalidParameter for learning_rate not above 0 (NaN included), then for max_iter 0.
  LogisticRegression(double learning_rate, std::uint64_t max_iter, double tol);

  // Each iteration steps every weight and the bias by the mean gradient at
  // the iteration's start; stops once tol exceeds the largest weight step.
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  // 1.0 where the probability is at least 0.5, else 0.0 (NaN: 0.0).
  Tensor<double> predict(const Tensor<double>& x) const override;
  Tensor<double> predict_proba(const Tensor<double>& x) const override;

  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  const std::optional<double>& bias() const noexcept { return bias_; }

 private:
  double learning_rate_;
  std::uint64_t max_iter_;
  double tol_;
  std::optional<std::vector<double>> weights_;
  std::optional<double> bias_;
};

}  // namespace ondrel_ml::linear::logistic

namespace ondrel_ml::linear {
using logistic::LogisticRegression;
}  // namespace ondrel_ml::linear
