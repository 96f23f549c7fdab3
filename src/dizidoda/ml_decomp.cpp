// The decomposition classes of `ml`: PCA, truncated SVD and t-SNE.
#include <cstdint>
#include <optional>
#include <vector>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// A fitted vector as a new list, None before a fit.
py::Ref list_or_none(const std::optional<std::vector<double>>& v) { return v ? py::to_py(*v) : py::none(); }

PyPCA new_pca(std::uint64_t n_components) { return {ondrel_ml::decomposition::PCA(n_components)}; }
PyTruncatedSVD new_truncated_svd(std::uint64_t n_components) {
  return {ondrel_ml::decomposition::TruncatedSVD(n_components)};
}

// Has a perplexity next to the number of components, which is why t-SNE does not share a
// constructor form with the other two.
PyTSNE new_tsne(std::uint64_t n_components, double perplexity) {
  return {ondrel_ml::decomposition::TSNE(n_components, perplexity)};
}
// Takes the object as const, unlike the `fit_transform` template below: the embedding is handed
// back and no fitted result is offered for later reading.
py::Ref tsne_fit_transform(const PyTSNE& self, const PyTensor& x) { return wrap(self.model.fit_transform(as_f64(x))); }

// This and the templates that follow work for a wrapper whose `model` has the member of the same
// name. They are instantiated for PCA and truncated SVD.
template <class P>
void fit(P& self, const PyTensor& x) {
  self.model.fit(as_f64(x));
}
// Reads the fitted model without changing it, so one fit can serve several calls on different
// data.
template <class P>
py::Ref transform(const P& self, const PyTensor& x) {
  return wrap(self.model.transform(as_f64(x)));
}
// Needs a mutable object because it also fits, so the readers below reflect this data afterwards.
template <class P>
py::Ref fit_transform(P& self, const PyTensor& x) {
  return wrap(self.model.fit_transform(as_f64(x)));
}
// Goes through `list_or_none`, so asking before a fit gives None.
template <class P>
py::Ref explained_variance(const P& self) {
  return list_or_none(self.model.explained_variance());
}
template <class P>
py::Ref explained_variance_ratio(const P& self) {
  return list_or_none(self.model.explained_variance_ratio());
}
// The components come back as one flat list, since `list_or_none` takes a plain vector of doubles.
// Two components over 3 features would be 6 numbers in a row, and the caller must restore the
// shape.
template <class P>
py::Ref components(const P& self) {
  return list_or_none(self.model.components());
}

// Registers the six methods PCA and truncated SVD have in common. The `template` keyword is
// required because the type of `c` depends on P; without it the compiler would read the following
// `<` as less-than.
template <class P>
void decomposition_methods(py::ClassBuilder<P>& c) {
  c.template method<&fit<P>>("fit", "($self, x)", "");
  c.template method<&transform<P>>("transform", "($self, x)", "");
  c.template method<&fit_transform<P>>("fit_transform", "($self, x)", "");
  c.template method<&explained_variance<P>>("explained_variance", "($self)", "");
  c.template method<&explained_variance_ratio<P>>("explained_variance_ratio", "($self)", "");
  c.template method<&components<P>>("components", "($self)", "");
}

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyPCA>(ClassBuilder<ml::PyPCA>& c) {
  c.name("PCA");
  c.doc("(n_components)", "");
  c.constructor<&ml::new_pca>();
  // Called with the PCA builder, so P is deduced and all six method templates are instantiated for
  // this wrapper.
  ml::decomposition_methods(c);
}

template <>
void dizidoda::py::define_class<ml::PyTruncatedSVD>(ClassBuilder<ml::PyTruncatedSVD>& c) {
  c.name("TruncatedSVD");
  c.doc("(n_components)", "");
  c.constructor<&ml::new_truncated_svd>();
  ml::decomposition_methods(c);
}

// Registers `fit_transform` alone and does not use `decomposition_methods`, which would also
// demand `transform`, `components` and the variance readers of the t-SNE model.
template <>
void dizidoda::py::define_class<ml::PyTSNE>(ClassBuilder<ml::PyTSNE>& c) {
  c.name("TSNE");
  c.doc("(n_components=2, perplexity=30.0)", "t-SNE non-linear dimensionality reduction for visualization.");
  c.constructor<&ml::new_tsne>();
  c.method<&ml::tsne_fit_transform>("fit_transform", "($self, x)", "");
}
