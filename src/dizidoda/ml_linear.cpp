// The linear, naive-Bayes, neighbour and online SGD classes of `ml`.
#include <cstdint>
#include <optional>
#include <vector>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// Works for a binding type whose `model` has a const `predict_proba`; this file uses it for
// logistic regression and Gaussian naive Bayes.
template <class P>
py::Ref predict_proba(const P& self, const PyTensor& x) {
  return wrap(self.model.predict_proba(as_f64(x)));
}
// Both tensors are converted before the model is touched, so a conversion that throws leaves the
// running state as it was. The separate statements also fix the order, x before y, which function
// arguments would leave open.
template <class P>
void partial_fit(P& self, const PyTensor& x, const PyTensor& y) {
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  self.model.partial_fit(xs, ys);
}
// The count is kept by the library model; the binding holds no counter that could drift from it.
template <class P>
std::uint64_t n_samples_seen(const P& self) {
  return self.model.n_samples_seen();
}

// Empty braces leave the library model default-constructed, that is, not yet fitted.
PyLinearRegression new_linear_regression() { return {}; }
PyRidge new_ridge(double alpha) { return {ondrel_ml::linear::Ridge(alpha)}; }
// `learning_rate` and `tol` are both doubles, so swapping them would still compile. Keep the order
// equal to the signature text of the class and to the library constructor.
PyLogisticRegression new_logistic_regression(double learning_rate, std::uint64_t max_iter, double tol) {
  return {ondrel_ml::linear::LogisticRegression(learning_rate, max_iter, tol)};
}
PyGaussianNB new_gaussian_nb() { return {}; }

PyKNNRegressor new_knn_regressor(std::uint64_t k) { return {ondrel_ml::neighbors::KNNRegressor(k)}; }
PyKNNClassifier new_knn_classifier(std::uint64_t k) { return {ondrel_ml::neighbors::KNNClassifier(k)}; }

// Rate first, penalty second, in both SGD factories; the two doubles can be exchanged without a
// compile error.
PySGDRegressor new_sgd_regressor(double learning_rate, double l2_penalty) {
  return {ondrel_ml::online::SGDRegressor(learning_rate, l2_penalty)};
}
PySGDClassifier new_sgd_classifier(double learning_rate, double l2_penalty) {
  return {ondrel_ml::online::SGDClassifier(learning_rate, l2_penalty)};
}

// None until the model has weights; otherwise the stored weights are converted to a Python object.
py::Ref linear_weights(const PyLinearRegression& self) {
  const auto& w = self.model.weights();
  return w ? py::to_py(*w) : py::none();
}
// Returned as an optional instead of being turned into None here, so the binding layer does the
// conversion for a missing bias.
std::optional<double> linear_bias(const PyLinearRegression& self) { return self.model.bias(); }

// Shared by both SGD classes so that their signatures cannot diverge. The parameter order must
// match the two factories, which carry no C++ defaults.
constexpr const char* kSgdSignature = "(learning_rate=0.01, l2_penalty=0.0)";

// Registers the methods the two SGD classes have in common; only the predict text differs. There
// is `partial_fit` but no `fit`, because these models learn batch by batch and keep their state
// between calls.
template <class P>
void sgd_methods(py::ClassBuilder<P>& c, const char* predict_doc) {
  // The `template` keyword is required: the type of `c` depends on P, and without it the `<` would
  // be read as less-than.
  c.template method<&partial_fit<P>>("partial_fit", "($self, x, y)", "Update the model with a mini-batch of data.");
  c.template method<&supervised_predict<P>>("predict", "($self, x)", predict_doc);
  c.template method<&n_samples_seen<P>>("n_samples_seen", "Total number of training samples seen so far.");
}

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyLinearRegression>(ClassBuilder<ml::PyLinearRegression>& c) {
  c.name("LinearRegression");
  c.doc("()", "Ordinary least-squares linear regression model.");
  c.constructor<&ml::new_linear_regression>();
  // P is deduced from the builder, so the same helper call serves the batch models here; extra
  // accessors such as the weights and bias are registered separately after it.
  ml::add_fit_predict(c);
  c.method<&ml::linear_weights>("weights", "");
  c.method<&ml::linear_bias>("bias", "");
}

template <>
void dizidoda::py::define_class<ml::PyRidge>(ClassBuilder<ml::PyRidge>& c) {
  c.name("Ridge");
  c.doc("(alpha)", "");
  c.constructor<&ml::new_ridge>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PyLogisticRegression>(ClassBuilder<ml::PyLogisticRegression>& c) {
  c.name("LogisticRegression");
  c.doc("(learning_rate, max_iter, tol)", "");
  c.constructor<&ml::new_logistic_regression>();
  ml::add_fit_predict(c);
  // The template argument has to be written out, because a function passed as a template argument
  // offers nothing from which P could be deduced.
  c.method<&ml::predict_proba<ml::PyLogisticRegression>>("predict_proba", "($self, x)", "");
}

template <>
void dizidoda::py::define_class<ml::PyGaussianNB>(ClassBuilder<ml::PyGaussianNB>& c) {
  c.name("GaussianNB");
  c.doc("()", "Gaussian Naive Bayes classifier assuming normally distributed features.");
  c.constructor<&ml::new_gaussian_nb>();
  ml::add_fit_predict(c);
  c.method<&ml::predict_proba<ml::PyGaussianNB>>("predict_proba", "($self, x)", "");
}

template <>
void dizidoda::py::define_class<ml::PyKNNRegressor>(ClassBuilder<ml::PyKNNRegressor>& c) {
  c.name("KNNRegressor");
  c.doc("(k)", "");
  c.constructor<&ml::new_knn_regressor>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PyKNNClassifier>(ClassBuilder<ml::PyKNNClassifier>& c) {
  c.name("KNNClassifier");
  c.doc("(k)", "");
  c.constructor<&ml::new_knn_classifier>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PySGDRegressor>(ClassBuilder<ml::PySGDRegressor>& c) {
  c.name("SGDRegressor");
  c.doc(ml::kSgdSignature, "Online linear regression trained with mini-batch SGD.");
  c.constructor<&ml::new_sgd_regressor>();
  // Names in the unnamed namespace can be reached through `ml::` in the same source file, which is
  // how these specializations call the helpers above.
  ml::sgd_methods(c, "Predict targets for new features.");
}

template <>
void dizidoda::py::define_class<ml::PySGDClassifier>(ClassBuilder<ml::PySGDClassifier>& c) {
  c.name("SGDClassifier");
  c.doc(ml::kSgdSignature, "Online binary classifier trained with logistic-loss SGD.");
  c.constructor<&ml::new_sgd_classifier>();
  ml::sgd_methods(c, "Predict class labels (0.0 or 1.0) for new features.");
}
