/*
 * Checks Variable, the node of the autograd graph, on small graphs built by hand through from_op.
 * The helper scaled() computes 3 * x and returns a chosen number of gradient copies, so a test can
 * make the gradients outnumber the inputs or fall short of them. backward() on the last node
 * starts a sweep that adds into stored gradients, so a test that reuses an input either calls
 * zero_grad() first or expects the sum. The last test builds a chain of a million nodes to check
 * that neither the sweep nor the release depends on stack depth.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_nn/variable.hpp"
#include "base/fault.hpp"

using ondrel_nn::Variable;
using ondrel_nn::variable::Grads;
using ondrel_nn::variable::Tensor;

namespace {

Tensor vec(std::vector<double> v) {
  // Read before v is moved from.
  const std::size_t n = v.size();
  return Tensor::from_vec(std::move(v), {n});
}

// y = 3 * x, whatever the inputs; the backward function returns `count` copies of 3 * g.
Variable scaled(std::vector<Variable> inputs, std::size_t count) {
  // Computed before inputs is moved into from_op.
  Tensor value = inputs[0].data().mul(3.0);
  return Variable::from_op(std::move(value), std::move(inputs), [count](const Tensor& g) {
    return Grads(count, g.mul(3.0));
  });
}

}  // namespace

TEST(VariableTest, IdsAreConsecutiveInConstructionOrder) {
  Variable a(vec({1}), true);
  Variable b = scaled({a}, 1);
  Variable c(vec({2}), false);
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(c.id(), a.id() + 2);
  EXPECT_TRUE(b.requires_grad());
}

TEST(VariableTest, BackwardFunctionResultsPairWithInputsUpToTheShorterList) {
  Variable a(vec({1, 2}), true);
  Variable b(vec({3, 4}), true);
  // Fewer gradients than inputs: the second input receives nothing.
  Variable short_out = scaled({a, b}, 1);
  short_out.backward();
  EXPECT_EQ(a.grad(), vec({3, 3}));
  EXPECT_FALSE(b.grad().has_value());
  // More gradients than inputs: the surplus is dropped.
  a.zero_grad();
  Variable long_out = scaled({a}, 3);
  long_out.backward();
  EXPECT_EQ(a.grad(), vec({3, 3}));
}

TEST(VariableTest, SameInputTwiceAccumulatesBothGradients) {
  Variable a(vec({1}), true);
  Variable y = scaled({a, a}, 2);
  y.backward();
  EXPECT_EQ(a.grad(), vec({6}));
}

TEST(VariableTest, RepeatedSweepsAddOneSweepEach) {
  Variable x(vec({1, 1}), true);
  Variable y = scaled({x}, 1);
  // One sweep adds 1, 3 and 9 to r, y and x. Passing on the stored sums instead of the sweep's own
  // gradients would put more than 18 in x after the second sweep.
  Variable r = scaled({y}, 1);
  for (double k : {1.0, 2.0, 3.0}) {
    r.backward();
    EXPECT_EQ(r.grad(), vec({k, k}));
    EXPECT_EQ(y.grad(), vec({3 * k, 3 * k}));
    EXPECT_EQ(x.grad(), vec({9 * k, 9 * k}));
  }
}

TEST(VariableTest, AccGradOfAnotherShapeFaultsBeforeTouchingTheStoredGradient) {
  Variable x(vec({1, 2}), true);
  x.acc_grad(vec({1, 1}));
  EXPECT_THROW(x.acc_grad(vec({1, 1, 1})), base::InternalFault);
  EXPECT_EQ(x.grad(), vec({1, 1}));
  x.acc_grad(vec({1, 2}));
  EXPECT_EQ(x.grad(), vec({2, 3}));
}

TEST(VariableTest, SetDataKeepsGradientAndAcceptsAnyShape) {
  Variable x(vec({1}), true);
  x.backward();
  x.set_data(Tensor::zeros({2, 2}));
  EXPECT_EQ(x.shape(), (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(x.grad(), vec({1}));
}

TEST(VariableTest, MillionNodeChainIsSweptAndReleasedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  Variable x(vec({1}), true);
  std::optional<Variable> top = x;
  for (std::size_t i = 0; i < kDepth; ++i) {
    // The value is taken before *top is overwritten; the new node has the old one as its input.
    Tensor value = top->data();
    *top = Variable::from_op(std::move(value), {*top}, [](const Tensor& g) { return Grads{g}; });
  }
  top->backward();
  EXPECT_EQ(x.grad(), vec({1}));
  top.reset();  // the whole chain goes with its last handle
  EXPECT_EQ(x.data(), vec({1}));
}
