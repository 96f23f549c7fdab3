// The preprocessing classes of `ml`: the two scalers, the label encoder and
// the polynomial expansion.
#include <cstdint>
#include <vector>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// The three methods of every tensor transformer, for binding types whose
// library model is `model`.
template <class P>
void fit(P& self, const PyTensor& x) {
  // Replaces the state inside `self.model`; nothing is returned, so the fitted values are reached
  // through `transform`.
  self.model.fit(as_f64(x));
}
// Const on self, so applying the transformer cannot alter what `fit` learned, and the same fitted
// object can be used on training and test data alike.
template <class P>
py::Ref transform(const P& self, const PyTensor& x) {
  return wrap(self.model.transform(as_f64(x)));
}
// Delegates to the library's combined call instead of chaining the two functions above, so the
// model decides how the steps are joined. Self is not const because the fit is kept for later
// `transform` calls.
template <class P>
py::Ref fit_transform(P& self, const PyTensor& x) {
  return wrap(self.model.fit_transform(as_f64(x)));
}

// Deduces P from the builder and registers the trio in one go. It suits models that learn from x
// alone; the label encoder works on plain sequences and the target encoder needs y, so both
// register their own methods.
template <class P>
void transformer_methods(py::ClassBuilder<P>& c) {
  c.template method<&fit<P>>("fit", "($self, x)", "");
  c.template method<&transform<P>>("transform", "($self, x)", "");
  c.template method<&fit_transform<P>>("fit_transform", "($self, x)", "");
}

// The three encoders without parameters start from a default-constructed model and learn only in
// `fit`.
PyOneHotEncoder new_one_hot_encoder() { return {}; }
PyOrdinalEncoder new_ordinal_encoder() { return {}; }
PyBinaryEncoder new_binary_encoder() { return {}; }
// Smoothing is fixed at construction; later fits of the same object have no argument to change it.
PyTargetEncoder new_target_encoder(double smoothing) { return {ondrel_ml::preprocessing::TargetEncoder(smoothing)}; }

// Calls `fit_supervised`, since the encoding is computed from the targets; the generic `fit` above
// has no place for y.
void target_fit(PyTargetEncoder& self, const PyTensor& x, const PyTensor& y) {
  self.model.fit_supervised(as_f64(x), as_f64(y));
}
py::Ref target_transform(const PyTargetEncoder& self, const PyTensor& x) {
  return wrap(self.model.transform(as_f64(x)));
}
// Unlike the generic version, this one joins the steps itself: the fit has to come first, as
// `transform` reads what it stored. x is converted once and the reference serves both steps. A
// failed conversion of y throws before the model is changed.
py::Ref target_fit_transform(PyTargetEncoder& self, const PyTensor& x, const PyTensor& y) {
  const auto& xs = as_f64(x);
  self.model.fit_supervised(xs, as_f64(y));
  return wrap(self.model.transform(xs));
}

PyMinMaxScaler new_min_max_scaler() { return {}; }
PyStandardScaler new_standard_scaler() { return {}; }
PyLabelEncoder new_label_encoder() { return {}; }

// The same argument order as the pipeline's `add_polynomial_features`, so both routes configure
// the expansion alike.
PyPolynomialFeatures new_polynomial_features(std::uint64_t degree, bool include_bias, bool interaction_only) {
  return {ondrel_ml::PolynomialFeatures(degree, include_bias, interaction_only)};
}

// Labels come as a plain sequence of numbers, not as a tensor, and are compared as doubles.
void encoder_fit(PyLabelEncoder& self, std::vector<double> y) { self.model.fit(y); }
// Maps labels to unsigned indexes using the classes learned in `fit`; `encoder_inverse_transform`
// goes the other way with the same classes.
std::vector<std::uint64_t> encoder_transform(const PyLabelEncoder& self, std::vector<double> y) {
  return self.model.transform(y);
}
std::vector<double> encoder_inverse_transform(const PyLabelEncoder& self, std::vector<std::uint64_t> indices) {
  return self.model.inverse_transform(indices);
}
std::optional<std::uint64_t> encoder_n_classes(const PyLabelEncoder& self) {
  const auto& classes = self.model.classes();
  // Without classes the optional must not be dereferenced. Returning nullopt also keeps "not
  // fitted" apart from a count: labels 3, 1, 3 hold two distinct classes, whereas an encoder that
  // has seen nothing reports no number at all.
  if (!classes) return std::nullopt;
  return classes->size();
}

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyMinMaxScaler>(ClassBuilder<ml::PyMinMaxScaler>& c) {
  c.name("MinMaxScaler");
  c.doc("()", "");
  c.constructor<&ml::new_min_max_scaler>();
  // Adds `fit`, `transform` and `fit_transform`, each instantiated for this binding type; nothing
  // further is exposed for the scaler.
  ml::transformer_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyStandardScaler>(ClassBuilder<ml::PyStandardScaler>& c) {
  c.name("StandardScaler");
  c.doc("()", "");
  c.constructor<&ml::new_standard_scaler>();
  ml::transformer_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyLabelEncoder>(ClassBuilder<ml::PyLabelEncoder>& c) {
  c.name("LabelEncoder");
  c.doc("()", "Encode target labels as integer indices and decode them back.");
  c.constructor<&ml::new_label_encoder>();
  // Registered one by one, because the shared trio takes tensors while these take and return lists
  // of numbers.
  c.method<&ml::encoder_fit>("fit", "($self, y)", "");
  c.method<&ml::encoder_transform>("transform", "($self, y)", "");
  c.method<&ml::encoder_inverse_transform>("inverse_transform", "($self, indices)", "");
  c.method<&ml::encoder_n_classes>("n_classes", "");
}

template <>
void dizidoda::py::define_class<ml::PyPolynomialFeatures>(ClassBuilder<ml::PyPolynomialFeatures>& c) {
  c.name("PolynomialFeatures");
  // No defaults are shown, so the signature asks for all three values, as the pipeline's method of
  // the same purpose does.
  c.doc("(degree, include_bias, interaction_only)", "");
  c.constructor<&ml::new_polynomial_features>();
  ml::transformer_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyOneHotEncoder>(ClassBuilder<ml::PyOneHotEncoder>& c) {
  c.name("OneHotEncoder");
  c.doc("()", "");
  c.constructor<&ml::new_one_hot_encoder>();
  // The encoder shares the scalers' interface: it is fitted on x alone and needs no targets.
  ml::transformer_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyOrdinalEncoder>(ClassBuilder<ml::PyOrdinalEncoder>& c) {
  c.name("OrdinalEncoder");
  c.doc("()", "");
  c.constructor<&ml::new_ordinal_encoder>();
  ml::transformer_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyBinaryEncoder>(ClassBuilder<ml::PyBinaryEncoder>& c) {
  c.name("BinaryEncoder");
  c.doc("()", "");
  c.constructor<&ml::new_binary_encoder>();
  ml::transformer_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyTargetEncoder>(ClassBuilder<ml::PyTargetEncoder>& c) {
  c.name("TargetEncoder");
  // The default smoothing of 1.0 is stated only in this text; `new_target_encoder` always receives
  // a value.
  c.doc("(smoothing=1.0)",
        "Target (supervised) encoder that uses target statistics to encode categories.\n\n"
        "Unlike standard transformers, TargetEncoder needs both X and y for fitting.");
  c.constructor<&ml::new_target_encoder>();
  // Takes y, so this class cannot stand in where code calls `fit` with x only. `transform` needs
  // no targets, which lets it encode rows whose target is unknown.
  c.method<&ml::target_fit>("fit", "($self, x, y)", "Fit the encoder using both features X and target y.");
  c.method<&ml::target_transform>("transform", "($self, x)", "Transform features using the fitted encoding.");
  c.method<&ml::target_fit_transform>("fit_transform", "($self, x, y)", "Fit and transform in one step.");
}
