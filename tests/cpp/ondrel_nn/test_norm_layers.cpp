// The normalisation layers with a scale and shift other than the initial ones
// (Python cannot set them until the optimisers exist): the forward applies
// gamma and beta per feature, and the input gradient matches central finite
// differences of the summed output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "ondrel_nn/layer/batchnorm.hpp"
#include "ondrel_nn/layer/batchnorm2d.hpp"
#include "ondrel_nn/layer/layer.hpp"
#include "ondrel_nn/layer/layernorm.hpp"

using ondrel_nn::Variable;
using ondrel_nn::layer::Layer;
using ondrel_nn::variable::Shape;
using ondrel_nn::variable::Tensor;

namespace {

double summed(const Layer& layer, const std::vector<double>& x, const Shape& shape) {
  Tensor y = layer.forward(Variable(Tensor::from_vec(x, shape), false)).data();
  double s = 0.0;
  for (std::size_t i = 0; i < y.numel(); ++i) s += y.raw()[i] * static_cast<double>(i % 3 + 1);
  return s;
}

// Sets gamma and beta, then checks the output against the unit layer's output
// scaled and shifted, and the input gradient of sum(y * w) against finite
// differences (w = 1, 2, 3, 1, 2, 3, ... so that the gradient is not uniform).
void check(Layer& layer, Layer& unit, const std::vector<double>& x, const Shape& shape, std::size_t features,
           std::size_t inner) {
  std::vector<double> gamma(features), beta(features);
  for (std::size_t k = 0; k < features; ++k) {
    gamma[k] = 0.5 + static_cast<double>(k);
    beta[k] = 1.0 - static_cast<double>(k);
  }
  layer.parameters()[0].set_data(Tensor::from_vec(gamma, {features}));
  layer.parameters()[1].set_data(Tensor::from_vec(beta, {features}));
  const Tensor y = layer.forward(Variable(Tensor::from_vec(x, shape), false)).data();
  const Tensor base = unit.forward(Variable(Tensor::from_vec(x, shape), false)).data();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t k = (i / inner) % features;
    EXPECT_NEAR(y.raw()[i], base.raw()[i] * gamma[k] + beta[k], 1e-12) << i;
  }
  Variable xv(Tensor::from_vec(x, shape), true);
  Variable out = layer.forward(xv);
  std::vector<double> w(x.size());
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<double>(i % 3 + 1);
  // sum(y * w) through a product node whose backward hands w on.
  Variable loss = Variable::from_op(out.data(), {out}, [w, shape](const Tensor&) {
    return ondrel_nn::variable::Grads{Tensor::from_vec(w, shape)};
  });
  loss.backward();
  const Tensor g = *xv.grad();
  const double h = 1e-6;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    const double numeric = (summed(layer, up, shape) - summed(layer, down, shape)) / (2 * h);
    EXPECT_NEAR(g.raw()[i], numeric, 1e-5) << i;
  }
}

std::vector<double> sample(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(static_cast<double>(i) * 1.7) * 3.0 + static_cast<double>(i % 5);
  return x;
}

}  // namespace

TEST(NormLayerTest, LayerNormScalesShiftsAndDifferentiates) {
  ondrel_nn::layer::layernorm::LayerNorm layer(4), unit(4);
  check(layer, unit, sample(12), {3, 4}, 4, 1);
}

TEST(NormLayerTest, BatchNorm1dScalesShiftsAndDifferentiatesInBothModes) {
  ondrel_nn::layer::batchnorm::BatchNorm1d layer(3), unit(3);
  check(layer, unit, sample(15), {5, 3}, 3, 1);
  // Fresh layers for evaluation mode: the training passes above moved the
  // running statistics of one of them more often than the other's.
  ondrel_nn::layer::batchnorm::BatchNorm1d eval_layer(3), eval_unit(3);
  eval_layer.eval();
  eval_unit.eval();
  check(eval_layer, eval_unit, sample(15), {5, 3}, 3, 1);
}

TEST(NormLayerTest, BatchNorm2dScalesShiftsAndDifferentiatesInBothModes) {
  ondrel_nn::layer::batchnorm2d::BatchNorm2d layer(2), unit(2);
  check(layer, unit, sample(24), {2, 2, 2, 3}, 2, 6);
  // Fresh layers for evaluation mode: the training passes above moved the
  // running statistics of one of them more often than the other's.
  ondrel_nn::layer::batchnorm2d::BatchNorm2d eval_layer(2), eval_unit(2);
  eval_layer.eval();
  eval_unit.eval();
  check(eval_layer, eval_unit, sample(24), {2, 2, 2, 3}, 2, 6);
}
