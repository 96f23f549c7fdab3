#pragma once
// The estimator interfaces every model of the library implements. Pipelines,
// stacking and the pipeline search hold models as boxed interface objects
// (std::unique_ptr<Predictor<T>> / std::unique_ptr<Transformer<T>>).
#include <memory>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::traits {

using voveve_zida::Tensor;

// A supervised model. fit replaces the fitted state; predict gives one value
// per row (shape [n]) and never changes the model. Failures throw MlError.
template <class T>
class Predictor {
 public:
  virtual ~Predictor() = default;
  virtual void fit(const Tensor<T>& x, const Tensor<T>& y) = 0;
  virtual Tensor<T> predict(const Tensor<T>& x) const = 0;
};

// An unsupervised feature transformation.
template <class T>
class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual void fit(const Tensor<T>& x) = 0;
  virtual Tensor<T> transform(const Tensor<T>& x) const = 0;
  // Not overridable: fit, then (only when fit succeeded) transform of the same x.
  Tensor<T> fit_transform(const Tensor<T>& x) {
    fit(x);
    return transform(x);
  }
};

// A model that gives class probabilities, in a shape of its own.
template <class T>
class Classifier {
 public:
  virtual ~Classifier() = default;
  virtual Tensor<T> predict_proba(const Tensor<T>& x) const = 0;
};

template <class T>
using BoxedPredictor = std::unique_ptr<Predictor<T>>;
template <class T>
using BoxedTransformer = std::unique_ptr<Transformer<T>>;

}  // namespace ondrel_ml::traits

namespace ondrel_ml {
using traits::Classifier;
using traits::Predictor;
using traits::Transformer;
}  // namespace ondrel_ml
