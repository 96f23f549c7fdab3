#pragma once
// Explainable boosting machines: additive models with one shape function per
// feature (a score per value bin), learned by cyclic boosting over the
// features, and optional pairwise interaction tables. The score of a row is
// the intercept plus the shape value of each feature's bin plus the
// interaction values of its bin pairs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::ensemble::ebm {

using voveve_zida::Tensor;

struct InteractionTerm {
  std::size_t feature_i = 0;
  std::size_t feature_j = 0;  // > feature_i
  std::vector<std::vector<double>> table;  // one row per bin of feature_i, one entry per bin of feature_j
  // The pair's own bin edges: scoring looks the table up with the binning it
  // was fitted on (the main binning has other bins).
  std::vector<double> edges_i;
  std::vector<double> edges_j;
};

// Target minus model output, on the output's scale, for the shorter length.
using ResidualFn = std::vector<double> (*)(std::span<const double> y, std::span<const double> predictions);
std::vector<double> mse_residuals(std::span<const double> y, std::span<const double> predictions);
std::vector<double> logloss_residuals(std::span<const double> y, std::span<const double> scores);

// The bin of v under strictly increasing edges: the number of edges <= v,
// except that a value equal to the last edge (or NaN) shares the bin below.
std::size_t bin_of(double v, std::span<const double> edges) noexcept;

// Quantile edges of every feature of the row-major x and the bin of every
// training value (binned[f][r]).
std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::uint32_t>>> compute_bins(
    std::span<const double> x, std::size_t n_rows, std::size_t n_features, std::size_t max_bins);

// max_rounds rounds over the features in column order, each step moving every
// non-empty bin (and its rows' predictions) by learning_rate times its mean
// residual.
void boost_shape_fns(std::span<const double> y, std::vector<double>& predictions,
                     std::vector<std::vector<double>>& shape_fns, double learning_rate,
                     const std::vector<std::vector<std::uint32_t>>& binned, std::span<const std::size_t> bin_counts,
                     std::size_t max_rounds, ResidualFn residuals);

// One table per feature pair (i < j, in order) on a binning of its own, fitted
// on the running predictions left by the pairs before it; none when switched
// off or with fewer than two features.
std::vector<InteractionTerm> fit_interactions(bool enabled, std::size_t n_features, std::span<const double> x,
                                              std::size_t n_rows, double learning_rate, std::size_t interaction_bins,
                                              std::span<const double> y, std::vector<double>& predictions,
                                              std::size_t max_rounds, ResidualFn residuals);

// Raw scores of the rows of x; x must have exactly one column per shape function.
std::vector<double> compute_scores(const Tensor<double>& x, const std::vector<std::vector<double>>& shape_fns,
                                   const std::vector<std::vector<double>>& bin_edges, double intercept,
                                   const std::vector<InteractionTerm>& interactions);

struct EbmSettings {
  std::uint64_t max_rounds = 100;
  std::uint64_t max_bins = 256;
  double learning_rate = 0.1;
  std::uint64_t interaction_bins = 32;
  bool interactions_enabled = false;
};

// The fitted parts both models keep.
struct EbmParts {
  double init_score = 0.0;
  std::vector<std::vector<double>> shape_functions;
  std::vector<std::vector<double>> bin_edges;
  std::vector<InteractionTerm> interactions;
};

// What both explainable boosters hold; they differ in their loss.
class EbmModel : public Predictor<double> {
 public:
  // InvalidParameter, in this order: no rounds (`max_rounds`), fewer than two
  // bins (`max_bins`), a rate outside (0, 1] (`learning_rate`).
  EbmModel(std::uint64_t max_rounds, std::uint64_t max_bins, double learning_rate);
  const std::optional<EbmParts>& parts() const noexcept { return parts_; }

  EbmSettings settings;

 protected:
  std::optional<EbmParts> parts_;
};

class EbmRegressor : public EbmModel {
 public:
  using EbmModel::EbmModel;
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
};

// Labels 0 and 1; predicts 1 where the probability is at least 0.5.
class EbmClassifier : public EbmModel {
 public:
  using EbmModel::EbmModel;
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
};

}  // namespace ondrel_ml::ensemble::ebm

namespace ondrel_ml::ensemble {
using ebm::EbmClassifier;
using ebm::EbmRegressor;
}  // namespace ondrel_ml::ensemble
