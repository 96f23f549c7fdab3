// The explanation functions of `ml`: each takes a fitted DecisionTreeRegressor
// object and hands its tree to one explanation routine of the library.
#include <cstdint>
#include <optional>

#include "dizidoda/ml.hpp"
#include "ondrel_ml/explain/explain.hpp"

namespace dizidoda::ml {

namespace {

namespace ex = ondrel_ml::explain;
using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// Explains the rows of `x_explain` with `x_train` as reference data. An empty `kernel_width` is
// passed on as it is, so the choice of a width is left to the library.
py::Ref lime_explain(const PyDecisionTreeRegressor& model, const PyTensor& x_train, const PyTensor& x_explain,
                     std::uint64_t n_perturbations, std::optional<double> kernel_width, std::uint64_t seed) {
  // Binding to a const reference works whether `as_f64` returns a reference or a new tensor; a
  // temporary would live until the end of the function.
  const auto& xt = as_f64(x_train);
  const auto& xe = as_f64(x_explain);
  const std::vector<ex::lime::LimeExplanation> out =
      ex::lime::lime(model.model, xt, xe, n_perturbations, kernel_width, seed);
  // Builds one dict per explanation, in the order of `out`. `release` ends the chain by giving up
  // the finished dict as the reference the lambda returns.
  return py::list_of(out.size(), [&](std::size_t i) {
    return py::Dict()
        .set("weights", out[i].weights)
        .set("intercept", out[i].intercept)
        .set("score", out[i].score)
        .set("prediction", out[i].prediction)
        .release();
  });
}

// The routine returns two results, which are unpacked by value so that both can be moved into
// tensors. Only one feature is handled per call, and `feature_index` is passed on without a range
// check here.
py::Ref partial_dependence(const PyDecisionTreeRegressor& model, const PyTensor& x, std::uint64_t feature_index,
                           std::uint64_t grid_resolution) {
  auto [grid, means] = ex::pdp::partial_dependence(model.model, as_f64(x), feature_index, grid_resolution);
  return py::Dict()
      .set("feature_values", wrap(std::move(grid)))
      .set("average_predictions", wrap(std::move(means)))
      .release();
}

// The score is fixed to R2 by passing `r2_scorer` as a function pointer, so Python can set the
// repeats and the seed but not the metric. Supporting another score would need a new parameter
// here and in the signature text.
py::Ref permutation_importance(const PyDecisionTreeRegressor& model, const PyTensor& x, const PyTensor& y,
                               std::uint64_t n_repeats, std::uint64_t seed) {
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  // `r` is deliberately not const: a const result would turn the two moves below into copies.
  auto r = ex::permutation_importance::permutation_importance(model.model, xs, ys, n_repeats,
                                                              &ex::permutation_importance::r2_scorer, seed);
  return py::Dict()
      .set("importances_mean", wrap(std::move(r.importances_mean)))
      .set("importances_std", wrap(std::move(r.importances_std)))
      .release();
}

// Needs background data as well as the rows to explain, plus a sample count and a seed. The result
// is a single tensor, so it is wrapped directly without a dict.
py::Ref kernel_shap(const PyDecisionTreeRegressor& model, const PyTensor& x_background, const PyTensor& x_explain,
                    std::uint64_t n_samples, std::uint64_t seed) {
  const auto& xb = as_f64(x_background);
  const auto& xe = as_f64(x_explain);
  return wrap(ex::shap_kernel::kernel_shap(model.model, xb, xe, n_samples, seed));
}

// Takes neither background data nor a sample count or seed, unlike `kernel_shap`; the tree and the
// rows are its only inputs.
py::Ref tree_shap(const PyDecisionTreeRegressor& model, const PyTensor& x) {
  return wrap(ex::shap_tree::tree_shap(model.model, as_f64(x)));
}

}  // namespace

// Stands outside the anonymous namespace so that other source files can call it, while the five
// functions it registers stay private to this one.
void add_explanation_functions(py::Module& m) {
  // The names in each signature text follow the parameter order of the C++ function. A
  // `kernel_width` of None corresponds to the empty optional in `lime_explain`.
  m.add_function<&lime_explain>(
      "lime_explain", "(model, x_train, x_explain, n_perturbations=500, kernel_width=None, seed=42)",
      "Compute LIME explanations for instances using a DecisionTreeRegressor.\n\n"
      "Returns a list of dicts, each with keys: 'weights', 'intercept', 'score',\n'prediction'.");
  // Both `feature_index` and `grid_resolution` are listed without defaults, so the caller has to
  // choose them.
  m.add_function<&partial_dependence>("partial_dependence", "(model, x, feature_index, grid_resolution)",
                                      "Compute partial dependence for a single feature using a\n"
                                      "DecisionTreeRegressor.\n\n"
                                      "Returns a dict with keys: 'feature_values', 'average_predictions'.");
  // The dict keys named in this description are the literals set in `permutation_importance`;
  // renaming one means changing both places.
  m.add_function<&permutation_importance>("permutation_importance", "(model, x, y, n_repeats=5, seed=42)",
                                          "Compute permutation feature importance using a DecisionTreeRegressor\n"
                                          "with R2 as the scoring metric.\n\n"
                                          "Returns a dict with keys: 'importances_mean', 'importances_std'.");
  m.add_function<&kernel_shap>("kernel_shap", "(model, x_background, x_explain, n_samples=100, seed=42)",
                               "Compute Kernel SHAP values for instances using a DecisionTreeRegressor.\n\n"
                               "Returns a Tensor of shape `[n_explain, n_features]` with SHAP values.");
  m.add_function<&tree_shap>("tree_shap", "(model, x)",
                             "Compute Tree SHAP values for a fitted DecisionTreeRegressor.\n\n"
                             "Returns a Tensor of shape `[n_samples, n_features]` with SHAP values.");
}

}  // namespace dizidoda::ml
