#pragma once
// An ordered chain of named transformers followed by one named predictor,
// fitted and applied as a unit. The pipeline owns its steps and predictor;
// names are labels only (never looked up, duplicates allowed). It checks no
// shapes of its own: every check belongs to a step or the predictor. A NaN or
// an infinity that a step or the predictor refuses is named by its place in
// the x the pipeline was given, or, where x holds none, in the output of the
// step that made it.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::pipeline {

using voveve_zida::Tensor;

class Pipeline {
 public:
  Pipeline() = default;

  struct Step {
    std::string name;
    std::string kind;  // the transformer's class, for messages; may be empty
    traits::BoxedTransformer<double> transformer;
  };

  // Builders: they never fail and never refit anything.
  Pipeline& add_step(std::string name, traits::BoxedTransformer<double> step, std::string kind = {});
  // Replaces (and releases) any earlier predictor, fitted or not.
  Pipeline& set_predictor(std::string name, traits::BoxedPredictor<double> predictor);

  // Each step is fitted on the output of the steps before it (fit_transform),
  // then the predictor on the last output and y. Without a predictor:
  // InvalidParameter {"predictor", "pipeline has no predictor set"}, after
  // every step was fitted. The first error ends the fit; nothing is rolled back.
  void fit(const Tensor<double>& x, const Tensor<double>& y);
  // Each step's transform in order, then the predictor's predict; NotFitted
  // without a predictor, after the transforms ran.
  Tensor<double> predict(const Tensor<double>& x) const;

  std::size_t n_steps() const noexcept { return steps_.size(); }

 private:
  std::vector<Step> steps_;
  std::optional<std::pair<std::string, traits::BoxedPredictor<double>>> predictor_;
};

}  // namespace ondrel_ml::pipeline

namespace ondrel_ml {
using pipeline::Pipeline;
}  // namespace ondrel_ml
