#pragma once
// Brute-force k-nearest neighbours under the Euclidean distance. The nearest
// rows are the k smallest by (distance, training index), NaN distances last;
// the regressor averages their targets in that order, the classifier takes
// the label with the most votes (among equal counts the one met last).
#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::neighbors::knn {

using voveve_zida::Tensor;

// The training data and the query walk both estimators share.
class KnnBase {
 public:
  static constexpr std::size_t kPanel = 8;

  // InvalidParameter (`k`) for k = 0.
  explicit KnnBase(std::size_t k);

  // Stores a copy of x (and y) in place of an earlier fit.
  void fit_data(const Tensor<double>& x, const Tensor<double>& y);

  std::size_t k() const noexcept { return k_; }
  std::size_t n_samples() const noexcept { return n_samples_; }
  std::size_t n_features() const noexcept { return n_features_; }

 protected:
  // Checks x (fitted, 2-D, rows, width), then out[q] = reduce(targets of the
  // k_eff nearest training rows of query q in order, k_eff) for every row q.
  using Reduce = double (*)(const double* targets, std::size_t count);
  Tensor<double> walk(const Tensor<double>& x, Reduce reduce) const;

 private:
  std::size_t k_;
  // The training rows in panels of kPanel rows, feature-major within a panel
  // (panel q, feature l, row r at (q * p + l) * kPanel + r), so that one
  // query's distances to a panel's rows vectorise; the last panel is padded.
  std::optional<std::vector<double>> panels_;
  std::optional<std::vector<double>> y_train_;
  std::size_t n_samples_ = 0, n_features_ = 0;
};

class KNNRegressor : public KnnBase, public Predictor<double> {
 public:
  explicit KNNRegressor(std::size_t k) : KnnBase(k) {}
  void fit(const Tensor<double>& x, const Tensor<double>& y) override { fit_data(x, y); }
  Tensor<double> predict(const Tensor<double>& x) const override;
};

class KNNClassifier : public KnnBase, public Predictor<double> {
 public:
  explicit KNNClassifier(std::size_t k) : KnnBase(k) {}
  void fit(const Tensor<double>& x, const Tensor<double>& y) override { fit_data(x, y); }
  Tensor<double> predict(const Tensor<double>& x) const override;
};

}  // namespace ondrel_ml::neighbors::knn

namespace ondrel_ml::neighbors {
using knn::KNNClassifier;
using knn::KNNRegressor;
}  // namespace ondrel_ml::neighbors
