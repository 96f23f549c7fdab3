// The feature-selection classes of `ml`.
#include <algorithm>
#include <cstdint>
#include <string>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// The string is resolved by `parse_score_function` while the selector is being built, so the
// choice of score is settled before any data arrives. `k` is handed on unchecked here.
PySelectKBest new_select_k_best(std::uint64_t k, std::string scoring) {
  return {ondrel_ml::feature_selection::SelectKBest(k, ondrel_ml::feature_selection::select_k_best::parse_score_function(scoring))};
}

// Writes the fit result into `self.model`; `skb_transform`, `skb_scores` and `skb_selected` take a
// const self and only read it, so what they return depends on this call or `skb_fit_transform`
// having run.
void skb_fit(PySelectKBest& self, const PyTensor& x, const PyTensor& y) { self.model.fit(as_f64(x), as_f64(y)); }
py::Ref skb_transform(const PySelectKBest& self, const PyTensor& x) { return wrap(self.model.transform(as_f64(x))); }
py::Ref skb_fit_transform(PySelectKBest& self, const PyTensor& x, const PyTensor& y) {
  return wrap(self.model.fit_transform(as_f64(x), as_f64(y)));
}
// Gives None, not an empty list, while the model holds no scores, so Python callers can tell an
// unfitted selector from a fitted one.
py::Ref skb_scores(const PySelectKBest& self) {
  const auto& s = self.model.scores();
  return s ? py::to_py(*s) : py::none();
}
py::Ref skb_selected(const PySelectKBest& self) {
  const auto& s = self.model.selected_features();
  return s ? py::to_py(*s) : py::none();
}

// The template argument of `std::max` is spelled out because `step` is 64-bit unsigned and the
// literal 1 is an int, from which no single type could be deduced. A step of 3 stays 3.
PyRFE new_rfe(std::uint64_t n_features_to_select, std::uint64_t step) {
  // a step of 0 would never end the elimination; it means one at a time
  return {ondrel_ml::feature_selection::RFE(n_features_to_select, std::max<std::uint64_t>(step, 1))};
}

// Passes a newly built LinearRegression on each call. The estimator is fixed here, so Python has
// no way to supply another one.
void rfe_fit(PyRFE& self, const PyTensor& x, const PyTensor& y) {
  self.model.fit(ondrel_ml::linear::LinearRegression(), as_f64(x), as_f64(y));
}
py::Ref rfe_transform(const PyRFE& self, const PyTensor& x) { return wrap(self.model.transform(as_f64(x))); }
// None stands for a mask that does not exist yet, the same convention as the selector above.
py::Ref rfe_support(const PyRFE& self) {
  const auto& s = self.model.support();
  return s ? py::to_py(*s) : py::none();
}
py::Ref rfe_ranking(const PyRFE& self) {
  const auto& r = self.model.ranking();
  return r ? py::to_py(*r) : py::none();
}

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

// An explicit specialization has to sit in a namespace that encloses `dizidoda::py`, which is why
// this comes after `dizidoda::ml` is closed and uses the `ml` alias.
template <>
void dizidoda::py::define_class<ml::PySelectKBest>(ClassBuilder<ml::PySelectKBest>& c) {
  c.name("SelectKBest");
  c.doc("(k, scoring)", "Univariate feature selector that keeps the k best features scored by\nchi2 or f_classif.");
  c.constructor<&ml::new_select_k_best>();
  c.method<&ml::skb_fit>("fit", "($self, x, y)", "Compute feature scores and determine the top-k indices.");
  c.method<&ml::skb_transform>("transform", "($self, x)", "Project `x` onto the selected features.");
  c.method<&ml::skb_fit_transform>("fit_transform", "($self, x, y)", "Fit and transform in one step.");
  c.method<&ml::skb_scores>("scores", "($self)", "Per-feature scores computed during fit.");
  c.method<&ml::skb_selected>("selected_features", "($self)", "Indices of the selected features (sorted ascending).");
}

template <>
void dizidoda::py::define_class<ml::PyRFE>(ClassBuilder<ml::PyRFE>& c) {
  c.name("RFE");
  // The default step appears only in this text; `new_rfe` declares no default argument of its own.
  c.doc("(n_features_to_select, step=1)",
        "Recursive Feature Elimination using an estimator's importances.\n\n"
        "Currently uses `LinearRegression` as the internal estimator.");
  c.constructor<&ml::new_rfe>();
  c.method<&ml::rfe_fit>("fit", "($self, x, y)", "Fit RFE using a LinearRegression estimator.");
  c.method<&ml::rfe_transform>("transform", "($self, x)", "Project `x` onto the selected features.");
  c.method<&ml::rfe_support>("support", "($self)", "Boolean mask of selected features.");
  // the ranks rise with later rounds; the text below is the class's published wording
  c.method<&ml::rfe_ranking>("ranking", "($self)", "Feature ranking: 1 = selected, higher = eliminated earlier.");
}
