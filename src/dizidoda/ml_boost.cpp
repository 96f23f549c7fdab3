// The boosting classes of `ml`: gradient, histogram, oblivious-tree and
// explainable boosting.
#include <cstdint>
#include <optional>
#include <string>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

// Trees of the gradient-boosting classes are three levels deep unless told.
constexpr std::uint64_t kDefaultDepth = 3;

// A missing `max_depth` becomes kDefaultDepth, so None gives 3 and 5 stays 5. An explicit 0 is a
// present value and is passed on as 0, not replaced. The loss name is parsed before the model is
// constructed, so the model receives the parsed value, not the string.
PyGradientBoostingRegressor new_gb_regressor(std::uint64_t n_estimators, double learning_rate,
                                             std::optional<std::uint64_t> max_depth, std::string loss) {
  return {ondrel_ml::ensemble::GradientBoostingRegressor(n_estimators, learning_rate, max_depth.value_or(kDefaultDepth),
                                                         ondrel_ml::ensemble::gradient_boosting::parse_loss(loss))};
}
// Same depth rule as the regressor, but with no loss parameter: the classifier's loss can't be
// chosen from Python.
PyGradientBoostingClassifier new_gb_classifier(std::uint64_t n_estimators, double learning_rate,
                                               std::optional<std::uint64_t> max_depth) {
  return {ondrel_ml::ensemble::GradientBoostingClassifier(n_estimators, learning_rate,
                                                          max_depth.value_or(kDefaultDepth))};
}

// Serves both histogram classes. The outer braces fill the wrapper and the inner ones construct
// the library model it holds, so the model's constructor must accept these values in this order
// and must not be explicit. Braces reject narrowing, so swapping the rate with a count fails to
// compile, but swapping the two integer arguments would go unnoticed.
template <class Model>
Model new_hist(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_leaf_nodes) {
  return {{n_estimators, learning_rate, max_leaf_nodes}};
}

// Works like `new_hist` with four values. Here the depth is a plain integer, so the kDefaultDepth
// fallback of the gradient-boosting classes does not apply.
template <class Model>
Model new_catboost(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_depth, double l2_reg) {
  return {{n_estimators, learning_rate, max_depth, l2_reg}};
}

// The first two values are both integers, so exchanging rounds and bins would still compile. Keep
// the order equal to kEbmSignature and to the library constructor.
template <class Model>
Model new_ebm(std::uint64_t max_rounds, std::uint64_t max_bins, double learning_rate) {
  return {{max_rounds, max_bins, learning_rate}};
}

// Registers what the eight classes below share: name, signature and description, then the common
// methods from `add_fit_predict`. The constructor is left to each caller because its function is a
// template argument and differs from class to class.
template <class P>
void define(py::ClassBuilder<P>& c, const char* name, const char* signature, const char* doc) {
  c.name(name);
  c.doc(signature, doc);
  add_fit_predict(c);
}

// Each of these texts is shared by a classifier and its regressor, which also share a constructor
// template. A parameter added to `new_hist`, `new_catboost` or `new_ebm` must be added to the
// matching text too.
constexpr const char* kHistSignature = "(n_estimators, learning_rate, max_leaf_nodes)";
constexpr const char* kCatBoostSignature = "(n_estimators, learning_rate, max_depth, l2_reg)";
constexpr const char* kEbmSignature = "(max_rounds, max_bins, learning_rate)";

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyGradientBoostingClassifier>(ClassBuilder<ml::PyGradientBoostingClassifier>& c) {
  // `max_depth` is listed without a default, yet `new_gb_classifier` takes an optional, and an
  // empty one means three levels.
  ml::define(c, "GradientBoostingClassifier", "(n_estimators, learning_rate, max_depth)", "");
  c.constructor<&ml::new_gb_classifier>();
}

template <>
void dizidoda::py::define_class<ml::PyGradientBoostingRegressor>(ClassBuilder<ml::PyGradientBoostingRegressor>& c) {
  // The None shown for `max_depth` ends up as a depth of 3 in `new_gb_regressor`; it does not mean
  // unlimited depth.
  ml::define(c, "GradientBoostingRegressor", "(n_estimators, learning_rate, max_depth=None, loss=\"mse\")",
             "Gradient boosting regressor with configurable loss ('mse', 'mae', 'huber').");
  c.constructor<&ml::new_gb_regressor>();
}

template <>
void dizidoda::py::define_class<ml::PyHistGradientBoostingClassifier>(
    ClassBuilder<ml::PyHistGradientBoostingClassifier>& c) {
  ml::define(c, "HistGradientBoostingClassifier", ml::kHistSignature, "");
  // The wrapper type must be spelled out: it appears only in the return type of `new_hist`, so it
  // can't be deduced from the arguments.
  c.constructor<&ml::new_hist<ml::PyHistGradientBoostingClassifier>>();
}

template <>
void dizidoda::py::define_class<ml::PyHistGradientBoostingRegressor>(
    ClassBuilder<ml::PyHistGradientBoostingRegressor>& c) {
  ml::define(c, "HistGradientBoostingRegressor", ml::kHistSignature, "");
  c.constructor<&ml::new_hist<ml::PyHistGradientBoostingRegressor>>();
}

template <>
void dizidoda::py::define_class<ml::PyCatBoostClassifier>(ClassBuilder<ml::PyCatBoostClassifier>& c) {
  ml::define(c, "CatBoostClassifier", ml::kCatBoostSignature, "");
  // `new_catboost` is instantiated once for each wrapper, so the classifier and the regressor get
  // separate functions with the same parameters.
  c.constructor<&ml::new_catboost<ml::PyCatBoostClassifier>>();
}

template <>
void dizidoda::py::define_class<ml::PyCatBoostRegressor>(ClassBuilder<ml::PyCatBoostRegressor>& c) {
  ml::define(c, "CatBoostRegressor", ml::kCatBoostSignature, "");
  c.constructor<&ml::new_catboost<ml::PyCatBoostRegressor>>();
}

template <>
void dizidoda::py::define_class<ml::PyEbmClassifier>(ClassBuilder<ml::PyEbmClassifier>& c) {
  ml::define(c, "EbmClassifier", ml::kEbmSignature, "");
  // The template argument must be the class being defined here, since it decides which wrapper the
  // constructor function returns.
  c.constructor<&ml::new_ebm<ml::PyEbmClassifier>>();
}

template <>
void dizidoda::py::define_class<ml::PyEbmRegressor>(ClassBuilder<ml::PyEbmRegressor>& c) {
  ml::define(c, "EbmRegressor", ml::kEbmSignature, "");
  c.constructor<&ml::new_ebm<ml::PyEbmRegressor>>();
}
