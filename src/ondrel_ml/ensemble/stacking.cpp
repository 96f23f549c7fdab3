#include "ondrel_ml/ensemble/stacking.hpp"

#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/model_selection.hpp"

namespace ondrel_ml::ensemble::stacking {

namespace ms = model_selection;

namespace {

// A base model's predictions for `rows` rows, refused unless there is one per row.
Tensor<double> predictions_for(const Predictor<double>& model, const Tensor<double>& x, std::size_t rows) {
  Tensor<double> out = model.predict(x);
  if (out.numel() != rows) throw MlError::dimension_mismatch(rows, out.numel());
  return out;
}

// The [n, k] matrix whose row i holds entry i of columns 0..k-1.
Tensor<double> meta_matrix(const std::vector<std::vector<double>>& columns, std::size_t n) {
  const std::size_t k = columns.size();
  std::vector<double> out(n * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t i = 0; i < n; ++i) out[i * k + c] = columns[c][i];
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {n, k}); });
}

// Runs f, which fits or applies the meta model to the meta features made
// from x: a refused NaN or infinity is named in x where x holds one, else in
// the meta-feature matrix (column b holds base model b's predictions).
template <class F>
decltype(auto) naming_meta_features(const Tensor<double>& x, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const MlError& e) {
    internal::report_in_callers_x(e, x);
    internal::report_as_made(e, "the meta-feature matrix");
    throw;
  }
}

}  // namespace

std::vector<BaseFactory> repeated_factory(const BaseFactory& make, std::uint64_t count) {
  base::require_memory(base::bytes_for(count, sizeof(BaseFactory)), std::to_string(count) + " base estimators");
  return std::vector<BaseFactory>(static_cast<std::size_t>(count), make);
}

Stacking::Stacking(std::vector<BaseFactory> base_factories, traits::BoxedPredictor<double> meta_model,
                   std::size_t cv_folds, std::uint64_t seed)
    : base_factories_(std::move(base_factories)), meta_model_(std::move(meta_model)), cv_folds_(cv_folds), seed_(seed) {
  if (base_factories_.empty())
    throw MlError::invalid_parameter("base_factories", "must provide at least one base estimator");
  if (cv_folds_ < 2) throw MlError::invalid_parameter("cv_folds", "must be at least 2");
}

void Stacking::fit(const Tensor<double>& x, const Tensor<double>& y) {
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
  const std::size_t n = x.shape()[0], p = x.shape()[1], k = base_factories_.size();
  internal::require_targets(y, n);
  // The base models see y a fold at a time, the meta model as a whole.
  internal::require_finite_targets(y);
  ms::Rng rng(seed_);
  const ms::KFold folds(cv_folds_, n, rng);

  // The out-of-fold meta columns, one per base model, and the refitted models.
  base::require_memory(base::bytes_for(k, base::bytes_plus(base::bytes_for(n, 2 * sizeof(double)), 64)),
                       "meta columns of " + std::to_string(k) + " base estimators over " + std::to_string(n) + " rows");
  std::vector<std::vector<double>> columns(k, std::vector<double>(n, 0.0));
  // A base model that refuses a value of a fold's rows is reported against x.
  internal::naming_callers_x(x, [&] {
    ms::KFoldIter it(folds);
    while (std::optional<ms::Fold> f = it.next()) {
      const Tensor<double> x_train = ms::subset_rows(x.raw(), f->train, p);
      const Tensor<double> y_train = ms::subset_vec(y.raw(), f->train);
      const Tensor<double> x_test = ms::subset_rows(x.raw(), f->test, p);
      for (std::size_t b = 0; b < k; ++b) {
        base::check_cancel();
        traits::BoxedPredictor<double> model = base_factories_[b]();
        model->fit(x_train, y_train);
        const Tensor<double> out = predictions_for(*model, x_test, f->test.size());
        for (std::size_t i = 0; i < f->test.size(); ++i) columns[b][f->test[i]] = out.raw()[i];
      }
    }
  });
  naming_meta_features(x, [&] { meta_model_->fit(meta_matrix(columns, n), y); });

  std::vector<traits::BoxedPredictor<double>> refitted;
  refitted.reserve(k);
  for (const BaseFactory& make : base_factories_) {
    base::check_cancel();
    refitted.push_back(make());
    refitted.back()->fit(x, y);
  }
  base_models_ = std::move(refitted);
}

Tensor<double> Stacking::predict(const Tensor<double>& x) const {
  internal::require_fitted(base_models_.has_value());
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
  const std::size_t n = x.shape()[0];
  std::vector<std::vector<double>> columns;
  columns.reserve(base_models_->size());
  for (const auto& model : *base_models_) columns.push_back(predictions_for(*model, x, n).data());
  return naming_meta_features(x, [&] { return meta_model_->predict(meta_matrix(columns, n)); });
}

}  // namespace ondrel_ml::ensemble::stacking
