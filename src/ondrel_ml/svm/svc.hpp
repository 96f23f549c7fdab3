#pragma once
// Kernel support vector classification: each two-class machine is trained by
// simplified sequential minimal optimisation over the whole Gram matrix;
// more than two classes train one machine per pair and vote.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/svm/kernel.hpp"
#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::svm::svc {

using voveve_zida::Tensor;
using Rows = std::vector<std::vector<double>>;

struct BinaryModel {
  std::vector<double> alphas;
  Rows support_vectors;
  std::vector<double> support_labels;
  double positive_class = 0.0;  // voted for when the decision value is >= 0
  double negative_class = 0.0;
  double bias = 0.0;
};

struct SmoResult {
  std::vector<double> alpha;
  double bias = 0.0;
};

// The multipliers (in row order) and bias for rows with signs y (+1 / -1).
// The Gram matrix is held whole: base::MemoryLimit when n x n values cannot be.
SmoResult smo_train(const Kernel& kernel, const Rows& rows, std::span<const double> y, double c, double tol,
                    std::uint64_t max_passes);

struct SupportVectors {
  std::vector<double> alphas;
  Rows rows;
  std::vector<double> labels;
};
// The entries whose multiplier exceeds 1e-8, in row order.
SupportVectors extract_support_vectors(std::span<const double> alpha, const Rows& rows, std::span<const double> y);

// The n x n kernel matrix of the rows (row-major, symmetric), each unordered
// pair evaluated once; base::MemoryLimit when it cannot be held.
std::vector<double> gram_matrix(const Kernel& kernel, const Rows& rows);

// Row r of a [n, p] matrix as its own vector, for every r.
Rows split_rows(const Tensor<double>& x);

// InvalidParameter (`c`) unless c > 0 (NaN refused).
void require_positive_c(double c);

class SVC : public Predictor<double> {
 public:
  // tol 0.001 and max_passes 1000. InvalidParameter (`c`) unless c > 0 (NaN refused).
  SVC(Kernel kernel, double c);

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;

  const std::optional<std::vector<double>>& classes() const noexcept { return classes_; }
  const std::optional<std::vector<BinaryModel>>& models() const noexcept { return models_; }
  const std::optional<std::vector<double>>& alphas() const noexcept { return alphas_; }
  double bias() const noexcept { return bias_; }

 private:
  Kernel kernel_;
  double c_;
  double tol_ = 0.001;
  std::uint64_t max_passes_ = 1000;
  std::optional<std::vector<double>> classes_;
  std::optional<std::vector<double>> alphas_;
  std::optional<Rows> support_vectors_;
  std::optional<std::vector<double>> support_labels_;
  double bias_ = 0.0;
  std::optional<std::vector<BinaryModel>> models_;
};

}  // namespace ondrel_ml::svm::svc

namespace ondrel_ml::svm {
using svc::SVC;
}  // namespace ondrel_ml::svm
