// The approximate nearest-neighbour index classes of `ml`: HnswIndex and
// AnnoyIndex.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

using ondrel_ml::neighbors::NearestNeighborResult;
using tensor::as_f64;
using tensor::PyTensor;


// Packs one search result as a pair, indices first and distances second, before conversion. Both
// HNSW searches go through here, so a single search and each entry of a batch have the same
// layout: two parallel sequences, not a list of (index, distance) pairs.
py::Ref answer(const NearestNeighborResult& r) { return py::to_py(std::make_pair(r.indices, r.distances)); }

// The metric name is parsed here, once, and the index keeps the parsed value. No method registered
// below changes the metric or the dimension later, so a different metric means a new index.
PyHnswIndex new_hnsw(std::uint64_t dim, std::string metric) {
  return {ondrel_ml::neighbors::HnswIndex(dim, ondrel_ml::neighbors::distance::parse_metric(metric))};
}
void hnsw_add(PyHnswIndex& self, const PyTensor& vectors) { self.index.add(as_f64(vectors)); }
py::Ref hnsw_search(const PyHnswIndex& self, std::vector<double> query, std::uint64_t k) {
  return answer(self.index.search(query, k));
}
// Runs the whole batch in the library first, then converts result by result in the order the
// library gave them. For a batch with three results, `answer` is called for i = 0, 1 and 2 and the
// list has three entries. The lambda reads `all` by reference, so the list must be complete before
// this function returns.
py::Ref hnsw_batch_search(const PyHnswIndex& self, const PyTensor& queries, std::uint64_t k) {
  const std::vector<NearestNeighborResult> all = self.index.batch_search(as_f64(queries), k);
  return py::list_of(all.size(), [&](std::size_t i) { return answer(all[i]); });
}
// Changes the index itself, not a single call, so the value applies to later `search` and
// `batch_search` calls until it is set again.
void hnsw_set_ef_search(PyHnswIndex& self, std::uint64_t ef) { self.index.set_ef_search(ef); }

// Builds the whole forest at construction from one flat vector, with `dim` telling the library how
// to cut it into points: 6 numbers with dim 2 are 3 points. No add method is registered, so new
// data needs a new index. The generator lives only for the build and starts from `seed`, so the
// same seed gives the same stream of random draws.
PyAnnoyIndex new_annoy(std::vector<double> data, std::uint64_t dim, std::uint64_t n_trees, std::uint64_t max_leaf_size,
                       std::uint64_t seed) {
  voveve_zida::random::Rng rng(seed);
  return {ondrel_ml::ann::AnnoyIndex::build_flat(data, dim, n_trees, max_leaf_size, rng)};
}
// Converts each hit by itself, so Python gets a list of pairs. This is the opposite layout to the
// HNSW searches, which return one pair of sequences; code that switches between the two indexes
// has to unpack differently.
py::Ref annoy_query(const PyAnnoyIndex& self, std::vector<double> point, std::uint64_t k) {
  const auto hits = self.index.query(point, k);
  return py::list_of(hits.size(), [&](std::size_t i) { return py::to_py(hits[i]); });
}
// The three readers from here on take nothing but the index and forward to it. They are registered
// with a name and a description only, without a signature text.
std::uint64_t annoy_len(const PyAnnoyIndex& self) { return self.index.len(); }
std::uint64_t annoy_n_trees(const PyAnnoyIndex& self) { return self.index.n_trees(); }
std::uint64_t annoy_dim(const PyAnnoyIndex& self) { return self.index.dim(); }

}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

// The specialization has to stand outside `dizidoda::ml` because the primary template belongs to
// `dizidoda::py`. The helpers in the anonymous namespace can still be named as `ml::...` within
// this source file.
template <>
void dizidoda::py::define_class<ml::PyHnswIndex>(ClassBuilder<ml::PyHnswIndex>& c) {
  c.name("HnswIndex");
  // The signature text is the only place here that mentions the "l2" default, as `new_hnsw` has no
  // C++ default arguments. Keep names and order in step with its parameters.
  c.doc("(dim, metric=\"l2\")",
        "Hierarchical Navigable Small World graph index for approximate nearest\nneighbor search.");
  c.constructor<&ml::new_hnsw>();
  c.method<&ml::hnsw_add>("add", "($self, vectors)", "Add vectors (as a 2-D tensor of shape [n, dim]) to the index.");
  c.method<&ml::hnsw_search>("search", "($self, query, k)",
                             "Search for the k nearest neighbors of `query` (a flat list of dim floats).\n\n"
                             "Returns a tuple `(indices, distances)`.");
  c.method<&ml::hnsw_batch_search>("batch_search", "($self, queries, k)",
                                   "Batch search for the k nearest neighbors of each query row.\n\n"
                                   "`queries` is a 2-D tensor of shape [n_queries, dim].\n"
                                   "Returns a list of `(indices, distances)` tuples, one per query.");
  c.method<&ml::hnsw_set_ef_search>("set_ef_search", "($self, ef)",
                                    "Set the ef_search parameter (controls search accuracy vs speed).");
}

template <>
void dizidoda::py::define_class<ml::PyAnnoyIndex>(ClassBuilder<ml::PyAnnoyIndex>& c) {
  c.name("AnnoyIndex");
  // These five names follow the parameter order of `new_annoy`. The defaults stand only in this
  // text, not in the C++ function.
  c.doc("(data, dim, n_trees=10, max_leaf_size=10, seed=42)",
        "Approximate nearest-neighbor index using random projection trees.");
  c.constructor<&ml::new_annoy>();
  c.method<&ml::annoy_query>("query", "($self, point, k)",
                             "Query for the `k` approximate nearest neighbors of `point`.\n\n"
                             "Returns a list of `(index, distance)` tuples sorted by ascending distance.");
  c.method<&ml::annoy_len>("len", "Number of data points in the index.");
  c.method<&ml::annoy_n_trees>("n_trees", "Number of trees in the index.");
  c.method<&ml::annoy_dim>("dim", "Dimensionality of the indexed vectors.");
}
