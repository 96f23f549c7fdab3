// The optimisers on gradients whose shapes disagree with their parameter or
// their stored state: autograd never makes such gradients, so Python cannot
// reach these paths. Each is an internal fault raised before the parameter
// changes; a gradient with more elements than its parameter moves only the
// parameter's own elements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_nn/optim/adamw.hpp"
#include "ondrel_nn/optim/rmsprop.hpp"
#include "ondrel_nn/optim/sgd.hpp"

using ondrel_nn::Variable;
using ondrel_nn::variable::Shape;
using ondrel_nn::variable::Tensor;

namespace {

Tensor t(std::vector<double> v, Shape s) { return Tensor::from_vec(std::move(v), std::move(s)); }

// The fault's message starts with `prefix`, and p keeps its value.
void expect_fault(const std::function<void()>& step, const Variable& p, const std::string& prefix) {
  const Tensor before = p.data();
  try {
    step();
    ADD_FAILURE() << "no fault, expected " << prefix;
  } catch (const base::InternalFault& f) {
    EXPECT_EQ(std::string(f.what()).rfind(prefix, 0), 0u) << f.what();
  }
  EXPECT_EQ(p.data(), before);
}

}  // namespace

TEST(OptimTest, GradientShorterThanItsParameterFaults) {
  Variable p(t({1, 2, 3}, {3}), true);
  p.acc_grad(t({1, 1}, {2}));
  ondrel_nn::optim::adam::Adam adam({p}, 0.1);
  expect_fault([&] { adam.step(); }, p, "update data length matches param shape: ");
  ondrel_nn::optim::rmsprop::RMSprop rms({p}, 0.1);
  expect_fault([&] { rms.step(); }, p, "update data length matches param shape: ");
  ondrel_nn::optim::sgd::SGD sgd({p}, 0.1, 0.0, 0.5);
  expect_fault([&] { sgd.step(); }, p, "grad and param shapes match: ");
  ondrel_nn::optim::sgd::SGD plain({p}, 0.1, 0.0, 0.0);
  expect_fault([&] { plain.step(); }, p, "param and grad shapes match: ");
}

TEST(OptimTest, StoredStateOfAnotherShapeFaults) {
  Variable p(t({1, 2, 3}, {3}), true);
  ondrel_nn::optim::adamw::AdamW adamw({p}, 0.1, 0.01);
  ondrel_nn::optim::rmsprop::RMSprop rms({p}, 0.1);
  ondrel_nn::optim::sgd::SGD sgd({p}, 0.1, 0.9, 0.0);
  p.acc_grad(t({1, 1, 1}, {3}));
  adamw.step();
  rms.step();
  sgd.step();
  p.zero_grad();
  p.acc_grad(t({1, 1, 1}, {1, 3}));
  expect_fault([&] { adamw.step(); }, p, "moment and grad shapes match: ");
  expect_fault([&] { rms.step(); }, p, "v and grad shapes match: ");
  expect_fault([&] { sgd.step(); }, p, "velocity and grad shapes match: ");
}

TEST(OptimTest, LongerGradientMovesOnlyTheParametersElements) {
  Variable p(t({1, 1}, {2}), true);
  p.acc_grad(t({1, -1, 5}, {3}));
  ondrel_nn::optim::adam::Adam adam({p}, 0.5);
  adam.step();
  const Tensor v = p.data();
  EXPECT_EQ(v.shape(), Shape{2});
  EXPECT_NEAR(v.data()[0], 0.5, 1e-7);
  EXPECT_NEAR(v.data()[1], 1.5, 1e-7);
  adam.step();  // the stored moments keep the gradient's shape
  EXPECT_NEAR(p.data().data()[0], 0.0, 1e-7);
}
