#pragma once
// Least-squares regressors with an intercept: LinearRegression by Householder
// QR of the design matrix [x | 1], Ridge by the normal equations of the
// centred data with alpha on the diagonal (the intercept is not penalised).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_ml/persist/persistable.hpp"
#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::linear::regression {

using voveve_zida::Tensor;

class LinearRegression : public Predictor<double>, public Persistable {
 public:
  // What fit does with a design [x | 1] that is not of full column rank:
  // refuse it with the QR solve's error, or take the least-squares
  // coefficients of smallest norm (weights and intercept together). A
  // full-rank design is solved by QR either way.
  enum class RankDeficient : std::uint8_t { Refuse, MinimumNorm };

  LinearRegression() = default;
  explicit LinearRegression(RankDeficient rank_deficient) : rank_deficient_(rank_deficient) {}

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  // out[i] = bias, then += x[i, j] * weights[j] in column order.
  Tensor<double> predict(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  static LinearRegression load(const std::string& path);

  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  const std::optional<double>& bias() const noexcept { return bias_; }

 private:
  RankDeficient rank_deficient_ = RankDeficient::Refuse;
  std::optional<std::vector<double>> weights_;
  std::optional<double> bias_;
};

class Ridge : public Predictor<double>, public Persistable {
 public:
  // InvalidParameter {"alpha", "must be non-negative"} for alpha not at least 0 (NaN included).
  explicit Ridge(double alpha);

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  static Ridge load(const std::string& path);

  double alpha() const noexcept { return alpha_; }
  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  const std::optional<double>& bias() const noexcept { return bias_; }

 private:
  Ridge() = default;
  double alpha_ = 0.0;
  std::optional<std::vector<double>> weights_;
  std::optional<double> bias_;
};

// The prediction both regressors share; checks: fitted, x 2-D, rows, width.
Tensor<double> predict_linear(const std::optional<std::vector<double>>& weights, const std::optional<double>& bias,
                              const Tensor<double>& x);

// The centred Gram matrix and right-hand side of ridge, before alpha:
// a[i*p + j] = sum over rows k in order of (x[k, j] - m_j) * (x[k, i] - m_i),
// b[j] = sum over rows k in order of (x[k, j] - m_j) * (y[k] - ybar).
void centred_gram(const double* x, const double* y, std::size_t n, std::size_t p, const double* means, double ybar,
                  double* a, double* b);

}  // namespace ondrel_ml::linear::regression

namespace ondrel_ml::linear {
using regression::LinearRegression;
using regression::Ridge;
}  // namespace ondrel_ml::linear
