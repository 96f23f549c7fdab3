// The boosting classes of `ml`: gradient, histogram, oblivious-tree and
// explainable boosting.
#include <cstdint>
#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using ondrel_ml::MlError;
using ondrel_ml::ensemble::BoostingLoss;

// Trees of the gradient-boosting classes are three levels deep unless told.
constexpr std::uint64_t kDefaultDepth = 3;

void require_rounds(const char* name, std::uint64_t n) {
  if (n == 0) throw MlError::invalid_parameter(name, "must be at least 1");
}
// Refuses exactly the rates with rate <= 0 or rate > 1: NaN passes.
void require_rate(double rate) {
  if (rate <= 0.0 || rate > 1.0) throw MlError::invalid_parameter("learning_rate", "must be in (0, 1]");
}

BoostingLoss parse_loss(const std::string& name) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "mse") return BoostingLoss::Mse;
  if (lower == "mae") return BoostingLoss::Mae;
  if (lower == "huber") return BoostingLoss::Huber;
  py::value_error("loss must be 'mse', 'mae', or 'huber'");
}

PyGradientBoostingRegressor new_gb_regressor(std::uint64_t n_estimators, double learning_rate,
                                             std::optional<std::uint64_t> max_depth, std::string loss) {
  const BoostingLoss l = parse_loss(loss);
  require_rounds("n_estimators", n_estimators);
  require_rate(learning_rate);
  return {ondrel_ml::ensemble::GradientBoostingRegressor(n_estimators, learning_rate, max_depth.value_or(kDefaultDepth),
                                                         l)};
}
PyGradientBoostingClassifier new_gb_classifier(std::uint64_t n_estimators, double learning_rate,
                                               std::optional<std::uint64_t> max_depth) {
  require_rounds("n_estimators", n_estimators);
  require_rate(learning_rate);
  return {ondrel_ml::ensemble::GradientBoostingClassifier(n_estimators, learning_rate,
                                                          max_depth.value_or(kDefaultDepth))};
}

template <class Model>
Model new_hist(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_leaf_nodes) {
  require_rounds("n_estimators", n_estimators);
  require_rate(learning_rate);
  if (max_leaf_nodes < 2) throw MlError::invalid_parameter("max_leaf_nodes", "must be at least 2");
  return {{n_estimators, learning_rate, max_leaf_nodes}};
}

template <class Model>
Model new_catboost(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_depth, double l2_reg) {
  require_rounds("n_estimators", n_estimators);
  require_rate(learning_rate);
  if (max_depth == 0) throw MlError::invalid_parameter("max_depth", "must be at least 1");
  if (l2_reg < 0.0) throw MlError::invalid_parameter("l2_reg", "must be non-negative");
  return {{n_estimators, learning_rate, max_depth, l2_reg}};
}

template <class Model>
Model new_ebm(std::uint64_t max_rounds, std::uint64_t max_bins, double learning_rate) {
  require_rounds("max_rounds", max_rounds);
  if (max_bins < 2) throw MlError::invalid_parameter("max_bins", "must be at least 2");
  require_rate(learning_rate);
  return {{max_rounds, max_bins, learning_rate}};
}

template <class P>
void define(py::ClassBuilder<P>& c, const char* name, const char* signature, const char* doc) {
  c.name(name);
  c.doc(signature, doc);
  add_fit_predict(c);
}

constexpr const char* kHistSignature = "(n_estimators, learning_rate, max_leaf_nodes)";
constexpr const char* kCatBoostSignature = "(n_estimators, learning_rate, max_depth, l2_reg)";
constexpr const char* kEbmSignature = "(max_rounds, max_bins, learning_rate)";

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyGradientBoostingClassifier>(ClassBuilder<ml::PyGradientBoostingClassifier>& c) {
  ml::define(c, "GradientBoostingClassifier", "(n_estimators, learning_rate, max_depth)", "");
  c.constructor<&ml::new_gb_classifier>();
}

template <>
void dizidoda::py::define_class<ml::PyGradientBoostingRegressor>(ClassBuilder<ml::PyGradientBoostingRegressor>& c) {
  ml::define(c, "GradientBoostingRegressor", "(n_estimators, learning_rate, max_depth=None, loss=\"mse\")",
             "Gradient boosting regressor with configurable loss ('mse', 'mae', 'huber').");
  c.constructor<&ml::new_gb_regressor>();
}

template <>
void dizidoda::py::define_class<ml::PyHistGradientBoostingClassifier>(
    ClassBuilder<ml::PyHistGradientBoostingClassifier>& c) {
  ml::define(c, "HistGradientBoostingClassifier", ml::kHistSignature, "");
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
  c.constructor<&ml::new_ebm<ml::PyEbmClassifier>>();
}

template <>
void dizidoda::py::define_class<ml::PyEbmRegressor>(ClassBuilder<ml::PyEbmRegressor>& c) {
  ml::define(c, "EbmRegressor", ml::kEbmSignature, "");
  c.constructor<&ml::new_ebm<ml::PyEbmRegressor>>();
}
