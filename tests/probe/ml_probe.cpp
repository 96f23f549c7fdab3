// A module that exposes the machine-learning library's vector distances,
// kernels, agglomerative merge trees, random-projection trees and the t-SNE
// kernels and descent settings to the test suite; the Python API reaches them only through the models that use them.
#include <cstdint>
#include <string>
#include <vector>

#include "dizidoda/py.hpp"
#include "ondrel_ml/ann/annoy.hpp"
#include "ondrel_ml/cluster/agglomerative.hpp"
#include "ondrel_ml/decomposition/tsne.hpp"
#include "ondrel_ml/ensemble/catboost.hpp"
#include "ondrel_ml/ensemble/ebm.hpp"
#include "ondrel_ml/ensemble/hist_gradient_boosting.hpp"
#include "ondrel_ml/neighbors/distance.hpp"
#include "ondrel_ml/svm/kernel.hpp"

namespace py = dizidoda::py;

namespace ml_probe {

namespace nd = ondrel_ml::neighbors::distance;
using ondrel_ml::svm::Kernel;

// metric: the encoding 0 (L2), 1 (cosine), 2 (dot), 3 (Hamming).
double distance(std::vector<double> a, std::vector<double> b, std::uint8_t metric) {
  if (metric > 3) py::value_error("metric code out of range");
  return nd::compute_distance(a, b, static_cast<nd::DistanceMetric>(metric));
}

// kind: "linear", "rbf", "poly" or "sigmoid".
double kernel(std::string kind, std::vector<double> a, std::vector<double> b, double gamma, double coef0,
              std::uint32_t degree) {
  Kernel k;
  if (kind == "linear") k = Kernel::linear();
  else if (kind == "rbf") k = Kernel::rbf(gamma);
  else if (kind == "poly") k = Kernel::poly(degree, gamma, coef0);
  else if (kind == "sigmoid") k = Kernel::sigmoid(gamma, coef0);
  else py::value_error("unknown kernel");
  return k.compute(a, b);
}

// The merge records (left, right, distance, size) of an agglomerative fit of
// `rows` rows of `values`; linkage: "single", "complete", "average", "ward".
py::Ref merges(std::vector<double> values, std::size_t rows, std::string linkage) {
  namespace ag = ondrel_ml::cluster::agglomerative;
  const auto kind = ag::linkage_named(linkage);
  if (!kind || rows == 0 || values.size() % rows != 0) py::value_error("bad merges arguments");
  const std::size_t d = values.size() / rows;
  ag::AgglomerativeClustering model(1, *kind);
  model.fit(voveve_zida::Tensor<double>::from_vec(std::move(values), {rows, d}));
  const auto& m = *model.merges();
  return py::list_of(m.size(), [&](std::size_t i) {
    return py::to_py(std::make_pair(std::make_pair(m[i].left, m[i].right), std::make_pair(m[i].distance, m[i].size)));
  });
}

// The nodes of every tree of a random-projection forest, in stored order:
// a split as (left, right, offset), a leaf as its list of point ids.
py::Ref rp_forest(std::vector<double> values, std::size_t dim, std::size_t n_trees, std::size_t leaf, std::uint64_t seed) {
  if (dim == 0 || values.size() % dim != 0) py::value_error("bad forest arguments");
  std::vector<std::vector<double>> points(values.size() / dim);
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i].assign(values.begin() + i * dim, values.begin() + (i + 1) * dim);
  voveve_zida::random::Rng rng(seed);
  const auto index = ondrel_ml::ann::AnnoyIndex::build(std::move(points), n_trees, leaf, rng);
  const auto& trees = index.trees();
  return py::list_of(trees.size(), [&](std::size_t t) {
    return py::list_of(trees[t].size(), [&](std::size_t k) {
      if (const auto* s = std::get_if<ondrel_ml::ann::RpSplit>(&trees[t][k]))
        return py::to_py(std::make_pair(std::make_pair(s->left, s->right), s->offset));
      return py::to_py(std::get<ondrel_ml::ann::RpLeaf>(trees[t][k]).indices);
    });
  });
}

namespace tsne = ondrel_ml::decomposition::tsne;

// The joint affinities of n points from their n × n squared distances.
std::vector<double> tsne_affinities(std::vector<double> distances, std::size_t n, double perplexity) {
  if (n != 0 && distances.size() / n != n) py::value_error("distances must hold n * n values");
  return tsne::compute_joint_probabilities(distances, n, perplexity);
}

// The gradient at the embedding y (n × d) against the affinities p (n × n).
std::vector<double> tsne_gradient(std::vector<double> y, std::vector<double> p, std::size_t n, double exaggeration,
                                  std::size_t d) {
  if (y.size() != n * d || (n != 0 && p.size() / n != n)) py::value_error("y must hold n * d values, p n * n");
  return tsne::compute_gradient(y, p, n, exaggeration, d);
}

// The embedding of `rows` rows of `values` with every setting of the descent.
py::Ref tsne_embed(std::vector<double> values, std::size_t rows, std::uint64_t n_components, double perplexity,
                   double learning_rate, std::uint64_t n_iter, std::uint64_t seed) {
  if (rows == 0 || values.size() % rows != 0) py::value_error("bad embedding arguments");
  const std::size_t p = values.size() / rows;
  tsne::TSNE model(n_components, perplexity);
  model.set_descent(learning_rate, n_iter, seed);
  return py::to_py(model.fit_transform(voveve_zida::Tensor<double>::from_vec(std::move(values), {rows, p})).data());
}

// The number of columns of `rows` rows of `values`, or ValueError.
std::size_t columns(const std::vector<double>& values, std::size_t rows) {
  if (rows == 0 || values.size() % rows != 0) py::value_error("bad matrix arguments");
  return values.size() / rows;
}

// The histogram binner's edges per feature and its feature-major bins.
py::Ref bin_mapper(std::vector<double> values, std::size_t rows, std::size_t max_bins) {
  namespace hg = ondrel_ml::ensemble::hist_gradient_boosting;
  const std::size_t p = columns(values, rows);
  if (max_bins > hg::kMaxBins) py::value_error("max_bins above 256");
  const hg::BinMapper m = hg::BinMapper::fit(values, rows, p, max_bins);
  const std::vector<std::uint8_t> bins = m.transform(values, rows, p);
  return py::to_py(std::make_pair(m.bin_edges, std::vector<std::uint64_t>(bins.begin(), bins.end())));
}

// The explainable booster's quantile edges per feature and the bin of every value.
py::Ref ebm_bins(std::vector<double> values, std::size_t rows, std::size_t max_bins) {
  namespace eb = ondrel_ml::ensemble::ebm;
  auto [edges, binned] = eb::compute_bins(values, rows, columns(values, rows), max_bins);
  std::vector<std::vector<std::uint64_t>> bins;
  for (const auto& b : binned) bins.emplace_back(b.begin(), b.end());
  return py::to_py(std::make_pair(edges, bins));
}

// One oblivious tree: its (feature, threshold) levels and its leaf values.
py::Ref oblivious_tree(std::vector<double> values, std::size_t rows, std::vector<double> residuals, double l2_reg,
                       std::size_t depth) {
  const std::size_t p = columns(values, rows);
  if (residuals.size() < rows || depth > 20) py::value_error("bad tree arguments");
  const auto t = ondrel_ml::ensemble::catboost::fit_oblivious_tree(values, residuals, rows, l2_reg, {p, depth});
  std::vector<std::uint64_t> features;
  std::vector<double> thresholds;
  for (const auto& [f, th] : t.splits) features.push_back(f), thresholds.push_back(th);
  return py::to_py(std::make_pair(std::make_pair(features, thresholds), t.leaf_values));
}

}  // namespace ml_probe

static PyModuleDef ml_probe_def = {PyModuleDef_HEAD_INIT, "_ml_probe", nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__ml_probe(void) {
  namespace mp = ml_probe;
  PyObject* raw = PyModule_Create(&ml_probe_def);
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  bool ok = py::guard<bool>(false, [&] {
    m.add_function<&mp::distance>("distance", "(a, b, metric)", "Distance of two vectors by metric code.");
    m.add_function<&mp::kernel>("kernel", "(kind, a, b, gamma=1.0, coef0=0.0, degree=3)", "Kernel of two vectors.");
    m.add_function<&mp::merges>("merges", "(values, rows, linkage)", "Merge records of an agglomerative fit.");
    m.add_function<&mp::tsne_affinities>("tsne_affinities", "(distances, n, perplexity)", "t-SNE joint affinities.");
    m.add_function<&mp::tsne_gradient>("tsne_gradient", "(y, p, n, exaggeration, d)", "t-SNE gradient.");
    m.add_function<&mp::tsne_embed>("tsne_embed", "(values, rows, n_components, perplexity, learning_rate, n_iter, seed)",
                                    "t-SNE embedding with every descent setting.");
    m.add_function<&mp::rp_forest>("rp_forest", "(values, dim, n_trees, leaf, seed)", "Nodes of a random-projection forest.");
    m.add_function<&mp::bin_mapper>("bin_mapper", "(values, rows, max_bins)", "Edges and bins of the histogram binner.");
    m.add_function<&mp::ebm_bins>("ebm_bins", "(values, rows, max_bins)", "Quantile edges and bins of the explainable booster.");
    m.add_function<&mp::oblivious_tree>("oblivious_tree", "(values, rows, residuals, l2_reg, depth)",
                                        "Levels and leaf values of one oblivious tree.");
    return true;
  });
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
