#include "ondrel_ml/pipeline.hpp"

#include <string>
#include <utility>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::pipeline {

Pipeline& Pipeline::add_step(std::string name, traits::BoxedTransformer<double> step, std::string kind) {
  steps_.push_back({std::move(name), std::move(kind), std::move(step)});
  return *this;
}

Pipeline& Pipeline::set_predictor(std::string name, traits::BoxedPredictor<double> predictor) {
  predictor_.reset();
  predictor_.emplace(std::move(name), std::move(predictor));
  return *this;
}

namespace {

// The name of step `made` (1-based), the last of the first `made` steps, as
// a refusal of a value of its output gives it.
std::string output_of(const std::vector<Pipeline::Step>& steps, std::size_t made) {
  const Pipeline::Step& step = steps[made - 1];
  std::string out = "the output of step " + std::to_string(made) + " (\"" + step.name + "\"";
  if (!step.kind.empty()) out += ", " + step.kind;
  return out + ")";
}

// Runs f, in which the first `made` steps have run before the one that is
// running; a refusal of a NaN or an infinity is named in x where x holds one,
// else in the output of the last step that ran.
template <class F>
decltype(auto) naming_the_source(const Tensor<double>& x, const std::vector<Pipeline::Step>& steps,
                                 const std::size_t& made, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const MlError& e) {
    internal::report_in_callers_x(e, x);
    if (made > 0) internal::report_as_made(e, output_of(steps, made));
    throw;
  }
}

}  // namespace

// The steps only read their input, so the first one reads x itself rather
// than a copy of it; each later one reads the output before it. A value a
// later step or the predictor refuses came, as a rule, from x through the
// steps before it (a scaler keeps a NaN, polynomial features spread it over
// their columns), and is named where x holds it; one that x does not hold
// (finite values a step carried beyond the double range) is named in the
// output of the step that made it.
void Pipeline::fit(const Tensor<double>& x, const Tensor<double>& y) {
  std::size_t made = 0;
  naming_the_source(x, steps_, made, [&] {
    std::optional<Tensor<double>> current;
    for (Step& s : steps_) {
      current = s.transformer->fit_transform(current ? *current : x);
      ++made;
    }
    if (!predictor_) throw MlError::invalid_parameter("predictor", "pipeline has no predictor set");
    predictor_->second->fit(current ? *current : x, y);
  });
}

Tensor<double> Pipeline::predict(const Tensor<double>& x) const {
  std::size_t made = 0;
  return naming_the_source(x, steps_, made, [&] {
    std::optional<Tensor<double>> current;
    for (const Step& s : steps_) {
      current = s.transformer->transform(current ? *current : x);
      ++made;
    }
    if (!predictor_) throw MlError::not_fitted();
    return predictor_->second->predict(current ? *current : x);
  });
}

}  // namespace ondrel_ml::pipeline
