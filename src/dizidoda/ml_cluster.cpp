// The clustering classes of `ml`: KMeans, DBSCAN, AgglomerativeClustering and
// OnlineKMeans.
#include <cstdint>
#include <string>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// k-means from Python always stops on a centroid shift below this many times
// the data's spread.
constexpr double kKMeansTol = 1e-6;

// The tolerance is slipped in between `max_iter` and `n_init`, so the library call has five
// arguments where Python passes four. Callers can limit the work through `max_iter` but can't
// change the stopping threshold.
PyKMeans new_kmeans(std::uint64_t n_clusters, std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed) {
  return {ondrel_ml::cluster::KMeans(n_clusters, max_iter, kKMeansTol, n_init, seed)};
}
void kmeans_fit(PyKMeans& self, const PyTensor& x) { self.model.fit(as_f64(x)); }
py::Ref kmeans_predict(const PyKMeans& self, const PyTensor& x) { return wrap(self.model.predict(as_f64(x))); }
// Returned as an optional so that a model without an inertia can be told apart from one whose
// inertia is really 0.
std::optional<double> kmeans_inertia(const PyKMeans& self) { return self.model.inertia(); }
// Gives None while the model holds no centroids, otherwise a one-dimensional tensor. The shape is
// just the element count: 3 clusters in 2 dimensions are 6 values and give shape [6], so the
// caller has to regroup them. `c` is const, so the values can't be moved out of the model.
py::Ref kmeans_centroids(const PyKMeans& self) {
  const auto& c = self.model.centroids();
  if (!c) return py::none();
  return wrap(voveve_zida::Tensor<double>::from_vec(*c, {c->size()}));
}

PyDBSCAN new_dbscan(double eps, std::uint64_t min_samples) { return {ondrel_ml::cluster::DBSCAN(eps, min_samples)}; }
void dbscan_fit(PyDBSCAN& self, const PyTensor& x) { self.model.fit(as_f64(x)); }
// Goes through `to_py`, while `dbscan_fit_predict` returns its labels through `wrap` as a tensor.
// The two ways of getting labels therefore give Python different kinds of object.
py::Ref dbscan_labels(const PyDBSCAN& self) { return py::to_py(self.model.fitted_labels()); }
py::Ref dbscan_fit_predict(PyDBSCAN& self, const PyTensor& x) { return wrap(self.model.fit_predict(as_f64(x))); }

// The linkage name is parsed at construction, so `fit` already works with the parsed value.
PyAgglomerativeClustering new_agglomerative(std::uint64_t n_clusters, std::string linkage) {
  return {ondrel_ml::cluster::AgglomerativeClustering(n_clusters,
                                                     ondrel_ml::cluster::agglomerative::parse_linkage(linkage))};
}
void agglomerative_fit(PyAgglomerativeClustering& self, const PyTensor& x) { self.model.fit(as_f64(x)); }
py::Ref agglomerative_labels(const PyAgglomerativeClustering& self) { return py::to_py(self.model.fitted_labels()); }
// Fits first and reads the labels afterwards; the other way round would return those of an earlier
// fit. If the model holds no labels, the result is an empty list, not None. Unlike the DBSCAN
// version it converts with `to_py`, the same as `agglomerative_labels`.
py::Ref agglomerative_fit_predict(PyAgglomerativeClustering& self, const PyTensor& x) {
  self.model.fit(as_f64(x));
  const auto& l = self.model.labels();
  return l ? py::to_py(*l) : py::to_py(std::vector<std::uint64_t>{});
}

PyOnlineKMeans new_online_kmeans(std::uint64_t n_clusters, std::uint64_t seed) {
  return {ondrel_ml::online::OnlineKMeans(n_clusters, seed)};
}
// Takes the model as mutable because each batch changes its state, which `online_predict` and
// `online_centroids` then read.
void online_partial_fit(PyOnlineKMeans& self, const PyTensor& x) { self.model.partial_fit(as_f64(x)); }
py::Ref online_predict(const PyOnlineKMeans& self, const PyTensor& x) { return wrap(self.model.predict(as_f64(x))); }
// Returns None while there are no centroids. Otherwise the values are converted with `to_py`,
// whereas `kmeans_centroids` wraps them as a tensor.
py::Ref online_centroids(const PyOnlineKMeans& self) {
  const auto& c = self.model.centroids();
  return c ? py::to_py(*c) : py::none();
}
std::uint64_t online_n_samples_seen(const PyOnlineKMeans& self) { return self.model.n_samples_seen(); }

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PyKMeans>(ClassBuilder<ml::PyKMeans>& c) {
  c.name("KMeans");
  // The tolerance is absent from this list because `new_kmeans` supplies it itself.
  c.doc("(n_clusters, max_iter=100, n_init=3, seed=42)", "K-Means clustering with multiple random initializations.");
  c.constructor<&ml::new_kmeans>();
  c.method<&ml::kmeans_fit>("fit", "($self, x)", "");
  c.method<&ml::kmeans_predict>("predict", "($self, x)", "");
  c.method<&ml::kmeans_inertia>("inertia", "");
  c.method<&ml::kmeans_centroids>("centroids", "");
}

// No `predict` is registered for DBSCAN: labels are available for the fitted data only, through
// `labels` or `fit_predict`.
template <>
void dizidoda::py::define_class<ml::PyDBSCAN>(ClassBuilder<ml::PyDBSCAN>& c) {
  c.name("DBSCAN");
  c.doc("(eps=0.5, min_samples=5)", "DBSCAN density-based clustering. Labels noise points as -1.");
  c.constructor<&ml::new_dbscan>();
  c.method<&ml::dbscan_fit>("fit", "($self, x)", "");
  c.method<&ml::dbscan_labels>("labels", "");
  c.method<&ml::dbscan_fit_predict>("fit_predict", "($self, x)", "");
}

// Like DBSCAN, this class offers no way to label new samples without fitting again.
template <>
void dizidoda::py::define_class<ml::PyAgglomerativeClustering>(ClassBuilder<ml::PyAgglomerativeClustering>& c) {
  c.name("AgglomerativeClustering");
  c.doc("(n_clusters, linkage=\"ward\")", "Agglomerative (hierarchical) clustering with configurable linkage strategy.");
  c.constructor<&ml::new_agglomerative>();
  c.method<&ml::agglomerative_fit>("fit", "($self, x)", "");
  c.method<&ml::agglomerative_labels>("labels", "");
  c.method<&ml::agglomerative_fit_predict>("fit_predict", "($self, x)", "");
}

// Offers `partial_fit` in place of `fit`, so data can arrive in several calls on the same object.
// There is no inertia method here.
template <>
void dizidoda::py::define_class<ml::PyOnlineKMeans>(ClassBuilder<ml::PyOnlineKMeans>& c) {
  c.name("OnlineKMeans");
  c.doc("(n_clusters, seed=42)", "Online (mini-batch) K-Means clustering.");
  c.constructor<&ml::new_online_kmeans>();
  c.method<&ml::online_partial_fit>("partial_fit", "($self, x)", "Update centroids with a new batch of data.");
  c.method<&ml::online_predict>("predict", "($self, x)", "Assign each sample to the nearest centroid.");
  c.method<&ml::online_centroids>("centroids", "Current centroid coordinates (flattened).");
  c.method<&ml::online_n_samples_seen>("n_samples_seen", "Total number of training samples seen across all batches.");
}
