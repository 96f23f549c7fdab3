/*
 * Scores each scaler and model pairing by cross-validation and keeps both the winner and the full
 * score grid. The folds are drawn once, before the loops, so the pairings are compared on the same
 * rows and the draws from the generator do not depend on how many pairings there are. Within a
 * fold, data runs from row subsets through the scaler to the model and its score.
 */
#include "ondrel_ml/automl.hpp"

#include <limits>
#include <optional>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/model_selection.hpp"

namespace ondrel_ml::automl {

namespace ms = model_selection;

PipelineSearchResult optimize_pipeline(const SearchSpace& space, const Tensor<double>& x, const Tensor<double>& y,
                                       std::size_t k_folds, Rng& rng) {
  if (space.scalers.empty())
    throw MlError::invalid_parameter("scalers", "search space must have at least one scaler");
  internal::require_samples(x);
  // Reading both extents relies on the check above having refused an x that is not 2-D.
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  if (y.numel() < n) throw MlError::dimension_mismatch(n, y.numel());
  // The first n targets are the ones read.
  internal::require_finite_targets({y.raw(), n});
  const ms::KFold splitter(k_folds, n, rng);
  std::vector<ms::Fold> folds;
  ms::KFoldIter it(splitter);
  while (std::optional<ms::Fold> f = it.next()) folds.push_back(std::move(*f));

  // R² has no lower bound, so a start of 0 would hide a search whose means are all negative.
  PipelineSearchResult r{-std::numeric_limits<double>::infinity(), 0, 0, {}};
  r.scores.resize(space.scalers.size());
  for (std::size_t s = 0; s < space.scalers.size(); ++s) {
    for (std::size_t m = 0; m < space.models.size(); ++m) {
      double sum = 0.0;
      // A refusal of a value of a fold's rows, scaled or not, is reported
      // against x.
      internal::naming_callers_x(x, [&] {
        for (const ms::Fold& f : folds) {
          const Tensor<double> x_train = ms::subset_rows(x.raw(), f.train, p);
          const Tensor<double> y_train = ms::subset_vec(y.raw(), f.train);
          const Tensor<double> x_test = ms::subset_rows(x.raw(), f.test, p);
          const Tensor<double> truth = ms::subset_vec(y.raw(), f.test);
          traits::BoxedTransformer<double> scaler = space.scalers[s]();
          const Tensor<double> train_scaled = scaler->fit_transform(x_train);
          // Only transform here: the held-out rows must not influence the scaling learned from the
          // training rows.
          const Tensor<double> test_scaled = scaler->transform(x_test);
          traits::BoxedPredictor<double> model = space.models[m]();
          model->fit(train_scaled, y_train);
          sum += ms::fold_score(truth.data(), model->predict(test_scaled).data());
        }
      });
      const double mean = sum / static_cast<double>(folds.size());
      // A NaN mean fails this test but is still recorded below: means 0.4, NaN, 0.7, 0.7 select
      // index 2.
      if (mean > r.best_score) {
        r.best_score = mean;
        r.best_scaler_idx = s;
        r.best_model_idx = m;
      }
      r.scores[s].push_back(mean);
    }
  }
  return r;
}

}  // namespace ondrel_ml::automl
