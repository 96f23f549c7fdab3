// The `ml` classes that chain or combine models: Pipeline and the two
// stacking ensembles over their fixed default estimators.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

namespace pre = ondrel_ml::preprocessing;
namespace stk = ondrel_ml::ensemble::stacking;
using ondrel_ml::linear::LinearRegression;
using ondrel_ml::linear::LogisticRegression;

// ---- Pipeline ----

PyPipeline new_pipeline() { return {}; }

// The pipeline becomes the owner of the new, unfitted scaler. The type string is written by hand
// beside the constructed type, here and in the three functions below, so the two must be changed
// together.
void add_standard_scaler(PyPipeline& self, std::string name) {
  self.model.add_step(std::move(name), std::make_unique<pre::StandardScaler>(), "StandardScaler");
}
void add_min_max_scaler(PyPipeline& self, std::string name) {
  self.model.add_step(std::move(name), std::make_unique<pre::MinMaxScaler>(), "MinMaxScaler");
}
// The PCA is built before the pipeline is touched. If its constructor throws on `n_components`, no
// step has been added.
void add_pca(PyPipeline& self, std::string name, std::uint64_t n_components) {
  auto step = std::make_unique<ondrel_ml::decomposition::PCA>(n_components);
  self.model.add_step(std::move(name), std::move(step), "PCA");
}
// Two adjacent bools, and a degree that converts to bool without an error: the order degree, bias,
// interaction has to agree with the signature text and with the library constructor.
void add_polynomial_features(PyPipeline& self, std::string name, std::uint64_t degree, bool include_bias,
                             bool interaction_only) {
  auto step = std::make_unique<ondrel_ml::PolynomialFeatures>(degree, include_bias, interaction_only);
  self.model.add_step(std::move(name), std::move(step), "PolynomialFeatures");
}
// Goes through `set_predictor`, not `add_step`, so the model takes the final place and is left out
// of `n_steps`.
void set_linear_regression(PyPipeline& self, std::string name) {
  self.model.set_predictor(std::move(name), std::make_unique<LinearRegression>());
}
// Ridge refuses a negative alpha in its constructor, which runs before `set_predictor`; the
// pipeline then stays as it was.
void set_ridge(PyPipeline& self, std::string name, double alpha) {
  auto predictor = std::make_unique<ondrel_ml::linear::Ridge>(alpha);
  self.model.set_predictor(std::move(name), std::move(predictor));
}
// An empty `max_depth` is passed on to the tree as an empty optional. It is not replaced by a
// number here, so "no depth given" stays distinct from a depth of 0.
void set_decision_tree_regressor(PyPipeline& self, std::string name, std::optional<std::uint64_t> max_depth,
                                 std::uint64_t min_samples_split) {
  self.model.set_predictor(std::move(name),
                           std::make_unique<ondrel_ml::tree::DecisionTreeRegressor>(max_depth, min_samples_split));
}
// Two scalers and a Ridge predictor count as 2.
std::uint64_t n_steps(const PyPipeline& self) { return self.model.n_steps(); }


// ---- stacking ----

// Every base model of a class is the same default model, and so is its meta
// model (the regressor's with the rank rule below).
constexpr double kLogisticLearningRate = 0.01;
// An upper bound for each logistic model separately. Base and meta models of the classifier come
// from the same factory, so a change to any of the three constants affects both levels.
constexpr std::uint64_t kLogisticIterations = 100;
constexpr double kLogisticTolerance = 1e-6;

// The return type is the common boxed predictor, not the concrete model, so that the default
// factories share one signature and can be passed to `stack_of` as plain function pointers.
ondrel_ml::traits::BoxedPredictor<double> default_regressor() { return std::make_unique<LinearRegression>(); }
ondrel_ml::traits::BoxedPredictor<double> default_classifier() {
  return std::make_unique<LogisticRegression>(kLogisticLearningRate, kLogisticIterations, kLogisticTolerance);
}

// Identical base models give identical meta columns, so the regressor's meta
// model takes the minimum-norm coefficients of a rank-deficient design.
ondrel_ml::traits::BoxedPredictor<double> meta_regressor() {
  // Suppose three identical columns c and a target of 3c. Coefficients (3, 0, 0) and (1, 1, 1) fit
  // equally well, with norms 3 and about 1.73. The minimum-norm rule picks (1, 1, 1), which makes
  // the answer unique and spreads the weight evenly over the bases.
  return std::make_unique<LinearRegression>(LinearRegression::RankDeficient::MinimumNorm);
}

// Ensemble appears only in the return type, so it cannot be deduced and each caller names it.
template <class Ensemble>
Ensemble stack_of(std::uint64_t n_base, std::uint64_t cv_folds, std::uint64_t seed,
                  ondrel_ml::traits::BoxedPredictor<double> (*make)(),
                  ondrel_ml::traits::BoxedPredictor<double> (*make_meta)()) {
  // Repeats one factory `n_base` times: with 3, the ensemble gets three entries that make equal
  // unfitted models. The bases go in as factories so that fresh ones can be made for the folds,
  // while the meta model is built once, right here.
  std::vector<stk::BaseFactory> bases = stk::repeated_factory(make, n_base);
  return Ensemble(std::move(bases), make_meta(), cv_folds, seed);
}

// Base and meta factories differ: only the meta model sees the base predictions as its columns, so
// only it gets the minimum-norm rule.
PyStackingRegressor new_stacking_regressor(std::uint64_t n_base, std::uint64_t cv_folds, std::uint64_t seed) {
  return {stack_of<stk::StackingRegressor>(n_base, cv_folds, seed, &default_regressor, &meta_regressor)};
}
// The same factory fills both roles, so the meta model is a logistic regression with the same
// rate, iteration limit and tolerance as the bases.
PyStackingClassifier new_stacking_classifier(std::uint64_t n_base, std::uint64_t cv_folds, std::uint64_t seed) {
  return {stack_of<stk::StackingClassifier>(n_base, cv_folds, seed, &default_classifier, &default_classifier)};
}

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyPipeline>(ClassBuilder<ml::PyPipeline>& c) {
  c.name("Pipeline");
  c.doc("()",
        "A machine learning pipeline that chains transformer steps followed by a\npredictor.\n\n"
        "Build the pipeline by adding named transformer steps and optionally setting\n"
        "a final predictor. During `fit`, each transformer is fit-transformed\n"
        "sequentially; the final transformed data is passed to the predictor.");
  // Construction takes no arguments and yields a pipeline without steps; everything else is added
  // through the methods below, before `fit`.
  c.constructor<&ml::new_pipeline>();
  c.method<&ml::add_standard_scaler>("add_standard_scaler", "($self, name)", "Add a StandardScaler transformer step.");
  c.method<&ml::add_min_max_scaler>("add_min_max_scaler", "($self, name)", "Add a MinMaxScaler transformer step.");
  c.method<&ml::add_pca>("add_pca", "($self, name, n_components)", "Add a PCA transformer step.");
  // The names in this text stand in the order of the C++ parameters after `self`. Neither bool has
  // a default here, unlike the stacking arguments further down.
  c.method<&ml::add_polynomial_features>("add_polynomial_features",
                                         "($self, name, degree, include_bias, interaction_only)",
                                         "Add a PolynomialFeatures transformer step.");
  c.method<&ml::set_linear_regression>("set_linear_regression", "($self, name)",
                                       "Set a LinearRegression as the final predictor.");
  c.method<&ml::set_ridge>("set_ridge", "($self, name, alpha)", "Set a Ridge regression as the final predictor.");
  c.method<&ml::set_decision_tree_regressor>("set_decision_tree_regressor",
                                             "($self, name, max_depth, min_samples_split)",
                                             "Set a DecisionTreeRegressor as the final predictor.");
  c.method<&ml::n_steps>("n_steps", "($self)", "Number of transformer steps (excluding the final predictor).");
  // Passes its own texts to the shared helper, because fitting here covers the transformers as
  // well as the predictor. The stacking classes below call it without any.
  ml::add_fit_predict(c, "Fit the full pipeline (transformers + predictor) on X and y.",
                      "Predict using the fitted pipeline.");
}

template <>
void dizidoda::py::define_class<ml::PyStackingRegressor>(ClassBuilder<ml::PyStackingRegressor>& c) {
  c.name("StackingRegressor");
  // All three arguments are 64-bit integers, so nothing but position tells them apart. This text,
  // the factory and `stack_of` use the same order: base count, folds, seed.
  c.doc("(n_base=3, cv_folds=5, seed=42)",
        "Stacking regressor that combines base estimators via a meta-learner.\n\n"
        "Uses LinearRegression as both base estimators and meta-learner by default.\n"
        "`n_base` controls how many base LinearRegression estimators to stack.");
  c.constructor<&ml::new_stacking_regressor>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PyStackingClassifier>(ClassBuilder<ml::PyStackingClassifier>& c) {
  c.name("StackingClassifier");
  // Repeats the regressor's defaults by hand; a change to one class's defaults does not carry over
  // to the other.
  c.doc("(n_base=3, cv_folds=5, seed=42)",
        "Stacking classifier that combines base estimators via a meta-learner.\n\n"
        "Uses LogisticRegression as base estimators and meta-learner by default.\n"
        "`n_base` controls how many base estimators to stack.");
  c.constructor<&ml::new_stacking_classifier>();
  ml::add_fit_predict(c);
}
