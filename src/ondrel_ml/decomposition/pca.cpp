/*
 * Centres the columns of the data, has leading_axes decompose them, and projects later rows on the
 * kept axes after checking their width. Fit fills the state that transform, the variance ratio and
 * save read; load rebuilds that state from a file and checks its sizes before returning it.
 */
#include "ondrel_ml/decomposition/pca.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/projection.hpp"
#include "ondrel_ml/persist/model_file.hpp"

namespace ondrel_ml::decomposition::pca {

namespace {

constexpr const char* kTag = "PCA";

// An absent vector passes, so a model saved before any fit can be loaded again.
bool length_is(const Vec& v, std::uint64_t n) { return !v || v->size() == n; }

}  // namespace

PCA::PCA(std::uint64_t n_components) : n_components_(n_components) {
  if (n_components == 0) throw MlError::invalid_parameter("n_components", "must be at least 1");
}

void PCA::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  n_features_ = p;
  // The minimum is at most n, so the cast loses nothing: 5 rows, 3 columns and 10 requested
  // components give k = 3.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({n, p, n_components_}));
  internal::Centred centred = internal::centred_columns(x.raw(), n, p);
  // Only the values are moved out; the mean and exponent stay readable.
  internal::Axes axes = internal::leading_axes(std::move(centred.values), n, p, k, centred.exponent);
  mean_ = std::move(centred.mean);
  components_ = std::move(axes.components);
  explained_variance_ = std::move(axes.explained_variance);
  total_variance_ = axes.total_variance;
  // Must match the rows in components_, since transform passes it to project and load checks it
  // against the stored lengths.
  n_components_ = k;
}

Tensor<double> PCA::transform(const Tensor<double>& x) const {
  internal::require_fitted(components_ && mean_);
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  return internal::project(x, mean_->data(), *components_, n_components_);
}

Vec PCA::explained_variance_ratio() const {
  if (!explained_variance_ || !total_variance_) return std::nullopt;
  return internal::variance_ratio(*explained_variance_, *total_variance_);
}

void PCA::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, kTag);
  // load reads the fields in this same order, so change both together.
  w.write_usize(n_components_);
  w.write_option_vec_float(mean_);
  w.write_option_vec_float(components_);
  w.write_option_vec_float(explained_variance_);
  w.write_option_float(total_variance_);
  w.write_usize(n_features_);
  w.finish();
}

PCA PCA::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, kTag);
  PCA m;
  m.n_components_ = r.read_usize();
  m.mean_ = r.read_option_vec_float();
  m.components_ = r.read_option_vec_float();
  m.explained_variance_ = r.read_option_vec_float();
  m.total_variance_ = r.read_option_float();
  m.n_features_ = r.read_usize();
  // transform walks n_components rows of n_features values: every stored
  // vector must hold exactly what the counts promise
  const std::uint64_t k = m.n_components_, p = m.n_features_;
  // Rules out a wrapped k * p before it is compared: k = 2^63 with p = 2 would wrap to 0 and match
  // an empty vector. The p == 0 test comes first to avoid dividing by zero.
  const bool cells_fit = p == 0 || k <= std::numeric_limits<std::uint64_t>::max() / p;
  if (!cells_fit || !length_is(m.mean_, p) || !length_is(m.components_, k * p) ||
      !length_is(m.explained_variance_, k))
    throw persist::invalid_file();
  return m;
}

}  // namespace ondrel_ml::decomposition::pca
