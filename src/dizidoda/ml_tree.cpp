// The decision-tree and random-forest classes of `ml`.
#include <cstdint>
#include <optional>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using ondrel_ml::ensemble::random_forest::ForestSettings;


// An empty max_depth is handed on as it is, so the tree class decides what having no value means.
// The same holds for the classifier.
PyDecisionTreeRegressor new_tree_regressor(std::optional<std::uint64_t> max_depth, std::uint64_t min_samples_split) {
  return {ondrel_ml::tree::DecisionTreeRegressor(max_depth, min_samples_split)};
}
PyDecisionTreeClassifier new_tree_classifier(std::optional<std::uint64_t> max_depth,
                                             std::uint64_t min_samples_split) {
  return {ondrel_ml::tree::DecisionTreeClassifier(max_depth, min_samples_split)};
}

// Forests always split nodes of two rows or more.
constexpr std::uint64_t kForestMinSamplesSplit = 2;

// Gathers the four arguments both forests share, so the regressor and the classifier cannot drift
// apart in how they fill the settings.
ForestSettings forest_settings(std::uint64_t n_trees, std::optional<std::uint64_t> max_depth,
                               std::optional<std::uint64_t> max_features, std::uint64_t seed) {
  // The fields are filled by position, in another order than the parameters. Arguments (100, none,
  // 3, 7) become {none, 3, 100, 2, 7}. Several of them have the same type, so a swap would go
  // unnoticed by the compiler.
  return {max_depth, max_features, n_trees, kForestMinSamplesSplit, seed};
}
PyRandomForestRegressor new_forest_regressor(std::uint64_t n_trees, std::optional<std::uint64_t> max_depth,
                                             std::optional<std::uint64_t> max_features, std::uint64_t seed) {
  return {ondrel_ml::ensemble::RandomForestRegressor(forest_settings(n_trees, max_depth, max_features, seed))};
}
PyRandomForestClassifier new_forest_classifier(std::uint64_t n_trees, std::optional<std::uint64_t> max_depth,
                                               std::optional<std::uint64_t> max_features, std::uint64_t seed) {
  return {ondrel_ml::ensemble::RandomForestClassifier(forest_settings(n_trees, max_depth, max_features, seed))};
}

// Both tree constructors take these two parameters in this order, so one text serves both. It
// gives no defaults.
constexpr const char* kTreeSignature = "(max_depth, min_samples_split)";
// The minimum split size is absent because forest_settings fills it with a constant. Adding it
// here would also need a new parameter in both forest constructors.
constexpr const char* kForestSignature = "(n_trees, max_depth, max_features, seed)";

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyDecisionTreeRegressor>(ClassBuilder<ml::PyDecisionTreeRegressor>& c) {
  c.name("DecisionTreeRegressor");
  c.doc(ml::kTreeSignature, "");
  c.constructor<&ml::new_tree_regressor>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PyDecisionTreeClassifier>(ClassBuilder<ml::PyDecisionTreeClassifier>& c) {
  c.name("DecisionTreeClassifier");
  c.doc(ml::kTreeSignature, "");
  c.constructor<&ml::new_tree_classifier>();
  ml::add_fit_predict(c);
}

// Both forest classes share one signature text and one settings helper, so a new parameter has to
// be added to both constructors together.
template <>
void dizidoda::py::define_class<ml::PyRandomForestRegressor>(ClassBuilder<ml::PyRandomForestRegressor>& c) {
  c.name("RandomForestRegressor");
  c.doc(ml::kForestSignature, "");
  c.constructor<&ml::new_forest_regressor>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PyRandomForestClassifier>(ClassBuilder<ml::PyRandomForestClassifier>& c) {
  c.name("RandomForestClassifier");
  c.doc(ml::kForestSignature, "");
  c.constructor<&ml::new_forest_classifier>();
  ml::add_fit_predict(c);
}
