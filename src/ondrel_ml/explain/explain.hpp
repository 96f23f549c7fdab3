#pragma once
// Explanations of a fitted regression tree: partial dependence, the
// cover-weighted tree attributions, Kernel SHAP, LIME and permutation
// importance. Apart from the tree attributions, which walk the tree, every
// routine uses the tree only through its predict, so a narrower x is refused
// there as everywhere.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ondrel_ml/tree/decision_tree.hpp"
#include "voveve_zida/random/rng.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::explain {

using tree::DecisionTreeRegressor;
using voveve_zida::Tensor;

namespace pdp {
// The grid of `grid_resolution` values evenly spaced from the smallest to the
// largest value of column `feature` (one value: their midpoint), and the mean
// prediction over x with that column set to each grid value.
std::pair<Tensor<double>, Tensor<double>> partial_dependence(const DecisionTreeRegressor& model, const Tensor<double>& x,
                                                             std::uint64_t feature, std::uint64_t grid_resolution);
}  // namespace pdp

namespace shap_tree {
// The cover of every node of a tree, by position: 1 for a leaf, the sum of
// its children's covers for a split (the number of leaves below it).
std::vector<double> annotate_tree(const tree::decision_tree::Tree& t);
// Per row and feature: every split on the path adds 1 - G to its feature's
// share, G being the product of the taken children's cover fractions so far,
// and the leaf spreads (1 - G) * value evenly over all features. A
// cover-weighted rule: the shares do not in general sum to the prediction.
Tensor<double> tree_shap(const DecisionTreeRegressor& model, const Tensor<double>& x);
}  // namespace shap_tree

namespace shap_kernel {
// The Shapley kernel weight of a coalition of s present features out of m.
double shap_kernel_weight(std::uint64_t m, std::uint64_t s);
// Contributions [n_explain, p] estimated from n_samples random coalitions per
// row (one generator for the whole call), fitted by weighted least squares and
// rescaled to sum to f(x) - the mean background prediction.
Tensor<double> kernel_shap(const DecisionTreeRegressor& model, const Tensor<double>& x_background,
                           const Tensor<double>& x_explain, std::uint64_t n_samples, std::uint64_t seed);
}  // namespace shap_kernel

namespace lime {
struct LimeExplanation {
  std::vector<double> weights;
  double intercept;
  double score;
  double prediction;
};
// n_perturbations random keep/replace patterns per row (replacements drawn in
// [mean, mean + std) of the training column), weighted by
// exp(-replaced^2 / width^2), and a weighted linear fit on the pattern.
// n_samples x n_features keep flags, row-major, one next_f64 each (kept when > 0.5).
std::vector<unsigned char> generate_binary_masks(voveve_zida::random::Rng& rng, std::uint64_t n_samples,
                                                 std::uint64_t n_features);
std::vector<LimeExplanation> lime(const DecisionTreeRegressor& model, const Tensor<double>& x_train,
                                  const Tensor<double>& x_explain, std::uint64_t n_perturbations,
                                  std::optional<double> kernel_width, std::uint64_t seed);
}  // namespace lime

namespace permutation_importance {
struct PermutationImportanceResult {
  Tensor<double> importances_mean;  // [p]
  Tensor<double> importances_std;   // [p], population form
  Tensor<double> importances;       // [p, n_repeats]
};
using Scorer = double (*)(const Tensor<double>& y_true, const Tensor<double>& y_pred);
// R^2 over the flat elements; exactly 0 when y_true is constant or empty.
double r2_scorer(const Tensor<double>& y_true, const Tensor<double>& y_pred);
// The drop of the score when one column at a time is shuffled (Fisher-Yates
// from the bottom with next_u64), n_repeats times per column.
PermutationImportanceResult permutation_importance(const DecisionTreeRegressor& model, const Tensor<double>& x,
                                                   const Tensor<double>& y, std::uint64_t n_repeats, Scorer scorer,
                                                   std::uint64_t seed);
}  // namespace permutation_importance

}  // namespace ondrel_ml::explain
