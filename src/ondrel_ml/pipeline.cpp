#include "ondrel_ml/pipeline.hpp"

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::pipeline {

Pipeline& Pipeline::add_step(std::string name, traits::BoxedTransformer<double> step) {
  steps_.emplace_back(std::move(name), std::move(step));
  return *this;
}

Pipeline& Pipeline::set_predictor(std::string name, traits::BoxedPredictor<double> predictor) {
  predictor_.reset();
  predictor_.emplace(std::move(name), std::move(predictor));
  return *this;
}

// The steps only read their input, so the first one reads x itself rather
// than a copy of it; each later one reads the output before it. A value a
// later step or the predictor refuses came, as a rule, from x through the
// steps before it (a scaler keeps a NaN, polynomial features spread it over
// their columns), and is named where x holds it.
void Pipeline::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::naming_callers_x(x, [&] {
    std::optional<Tensor<double>> current;
    for (auto& [name, step] : steps_) current = step->fit_transform(current ? *current : x);
    if (!predictor_) throw MlError::invalid_parameter("predictor", "pipeline has no predictor set");
    predictor_->second->fit(current ? *current : x, y);
  });
}

Tensor<double> Pipeline::predict(const Tensor<double>& x) const {
  return internal::naming_callers_x(x, [&] {
    std::optional<Tensor<double>> current;
    for (const auto& [name, step] : steps_) current = step->transform(current ? *current : x);
    if (!predictor_) throw MlError::not_fitted();
    return predictor_->second->predict(current ? *current : x);
  });
}

}  // namespace ondrel_ml::pipeline
