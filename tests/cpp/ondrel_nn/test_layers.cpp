// The layers and operations on values Python cannot set directly (a weight of
// ones, a bias longer than the columns) and the dropout layer's mask rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <tuple>
#include <vector>

#include "ondrel_nn/init.hpp"
#include "ondrel_nn/layer/conv.hpp"
#include "ondrel_nn/layer/dropout.hpp"
#include "ondrel_nn/layer/embedding.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/ops.hpp"

using ondrel_nn::Variable;
using ondrel_nn::variable::Shape;
using ondrel_nn::variable::Tensor;
using voveve_zida::random::Rng;

namespace {

Tensor t(std::vector<double> v, Shape s) { return Tensor::from_vec(std::move(v), std::move(s)); }

}  // namespace

TEST(ConvTest, KernelOfOnesSumsWindowsWithoutFlipping) {
  Rng rng(0);
  ondrel_nn::layer::conv::Conv2d layer(1, 1, 2, 2, false, rng);
  // With all weights 1, each output is the plain sum of its 2x2 window: the first is 1 + 2 + 4 + 5
  // = 12.
  layer.parameters()[0].set_data(Tensor::ones({1, 1, 2, 2}));
  Variable x(t({1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 3, 3}), true);
  Variable y = layer.forward(x);
  EXPECT_EQ(y.data(), t({12, 16, 24, 28}, {1, 1, 2, 2}));
  y.backward();
  // The gradient of each input counts the windows that cover it: 1 at the corners, 2 at the edges
  // and 4 in the centre.
  EXPECT_EQ(*x.grad(), t({1, 2, 1, 2, 4, 2, 1, 2, 1}, {1, 1, 3, 3}));
  // Each weight collects the four inputs it meets as the window slides; the top-left one meets 1,
  // 2, 4 and 5, which again gives 12.
  EXPECT_EQ(*layer.parameters()[0].grad(), t({12, 16, 24, 28}, {1, 1, 2, 2}));
}

TEST(InitTest, FansAndBounds) {
  // Each row holds a shape, its fan-in and its fan-out. Fan-out is the first dimension and fan-in
  // the product of the others, so {5, 2, 1, 3} gives 2 * 1 * 3 = 6 and 5. A one-dimensional shape
  // uses its length for both.
  const std::vector<std::tuple<Shape, std::size_t, std::size_t>> fans = {
      {{4, 3}, 3, 4}, {{7}, 7, 7}, {{2, 3, 4}, 12, 2}, {{5, 2, 1, 3}, 6, 5}};
  for (const auto& [shape, in, out] : fans) {
    EXPECT_EQ(ondrel_nn::init::compute_fans(shape), std::make_pair(in, out));
  }
  // Both initialisers and the replay below start from the same seed, so element i of either tensor
  // must come from draw i.
  Rng a(3), b(3);
  const Tensor x = ondrel_nn::init::xavier_uniform({4, 3}, a);
  const Tensor k = ondrel_nn::init::kaiming_uniform({4, 3}, b);
  Rng draws(3);
  // For the shape {4, 3} the bounds are sqrt(6 / (3 + 4)) and sqrt(6 / 3).
  const double bx = std::sqrt(6.0 / 7.0), bk = std::sqrt(2.0);
  for (std::size_t i = 0; i < 12; ++i) {
    const double u = draws.next_f64();
    // The comparison is exact, so the order of operations matters: a rearranged formula could
    // differ in the last bit. A draw of 0 maps to -bx and a draw of 0.5 to 0.
    EXPECT_EQ(x.raw()[i], (u * 2.0) * bx - bx);
    EXPECT_EQ(k.raw()[i], (u * 2.0) * bk - bk);
    EXPECT_TRUE(x.raw()[i] >= -bx && x.raw()[i] < bx && k.raw()[i] >= -bk && k.raw()[i] < bk);
  }
  // An empty shape draws nothing: the generator continues where it was.
  Rng c(3), d(3);
  EXPECT_EQ(ondrel_nn::init::kaiming_uniform({0, 5}, c).numel(), 0u);
  EXPECT_EQ(c.next_u64(), d.next_u64());
}

TEST(OpsTest, AddBiasUsesTheFirstColumnsAndKeepsTheShape) {
  Variable x(t({1, 2, 3, 4, 5, 6}, {2, 3, 1}), true);
  // The bias has five values for three columns, so 40 and 50 must stay unused.
  Variable bias(t({10, 20, 30, 40, 50}, {5}), true);
  Variable y = ondrel_nn::ops::add_bias(x, bias);
  EXPECT_EQ(y.data(), t({11, 22, 33, 14, 25, 36}, {2, 3, 1}));
  y.backward();
  // The gradient has the length of the part used, 3 and not 5; each value is 2 because two rows
  // add that bias.
  EXPECT_EQ(*bias.grad(), t({2, 2, 2}, {3}));
  EXPECT_EQ(*x.grad(), Tensor::ones({2, 3, 1}));
}

TEST(OpsTest, MatmulOfAVariableWithItselfAccumulatesBothGradients) {
  Variable a(t({1, 2, 3, 4}, {2, 2}), true);
  // The left operand contributes the row sums 3 and 7, the right one the column sums 4 and 6.
  // Keeping only the last share would lose one of them.
  ondrel_nn::ops::matmul(a, a).backward();
  // g * a^T + a^T * g with g all ones
  EXPECT_EQ(*a.grad(), t({3 + 4, 7 + 4, 3 + 6, 7 + 6}, {2, 2}));
}

TEST(OpsTest, ReshapeCarriesTheGradientBack) {
  Variable x(t({1, 2, 3, 4, 5, 6}, {2, 3}), true);
  Variable y = ondrel_nn::ops::reshape(x, {3, 1, 2});
  EXPECT_EQ(y.shape(), (Shape{3, 1, 2}));
  y.backward();
  EXPECT_EQ(*x.grad(), Tensor::ones({2, 3}));
  // Six elements cannot fill a shape of four.
  EXPECT_THROW(ondrel_nn::ops::reshape(x, {4}), ondrel_nn::NnError);
}

TEST(OpsTest, AddSumsOneShapeAndHandsTheGradientToBoth) {
  Variable a(t({1, 2, 3, 4, 5, 6}, {2, 3}), true);
  Variable b(t({0.5, -2, 0, 1, 1, 1}, {2, 3}), true);
  Variable y = ondrel_nn::ops::add(a, b);
  EXPECT_EQ(y.data(), t({1.5, 0, 3, 5, 6, 7}, {2, 3}));
  // Multiplying by a constant column sends the gradient 1, 2, 3 into each row of y. Unlike a
  // gradient of ones, this shows that add passes values on in their places.
  ondrel_nn::ops::matmul(y, Variable(t({1, 2, 3}, {3, 1}), false)).backward();
  EXPECT_EQ(*a.grad(), t({1, 2, 3, 1, 2, 3}, {2, 3}));
  EXPECT_EQ(*b.grad(), *a.grad());
  // one operand twice: both shares reach it
  Variable c(t({1, 2}, {2}), true);
  ondrel_nn::ops::add(c, c).backward();
  EXPECT_EQ(*c.grad(), t({2, 2}, {2}));
  try {
    // Both shapes hold six elements, so comparing element counts alone would let this pair
    // through.
    ondrel_nn::ops::add(a, Variable(t({1, 2, 3, 4, 5, 6}, {3, 2}), false));
    ADD_FAILURE() << "shapes [2, 3] and [3, 2] added";
  } catch (const ondrel_nn::NnError& e) {
    EXPECT_EQ(e.debug(), "ShapeMismatch { expected: [2, 3], got: [3, 2] }");
  }
}

TEST(EmbeddingTest, IndexRule) {
  using ondrel_nn::layer::embedding::index_of;
  // Halves round up, 2.5 to 3 and 9.5 to 10. A set sign bit refuses the value even where it would
  // round to zero, as with -0.0 and -0.2. 2^64 does not fit the index type, while 2^64 - 2048, the
  // largest double below it, does.
  const std::vector<std::pair<double, std::optional<std::uint64_t>>> table = {
      {2.5, 3},       {1.4, 1},          {0.49, 0},          {-0.0, std::nullopt}, {-0.2, std::nullopt},
      {-2.5, std::nullopt}, {NAN, std::nullopt}, {INFINITY, std::nullopt}, {18446744073709551616.0, std::nullopt},
      {18446744073709549568.0, 18446744073709549568ull}, {9.5, 10}};
  for (const auto& [v, want] : table) EXPECT_EQ(index_of(v), want) << v;
}

TEST(DropoutTest, OneDrawPerElementDropsWhenPExceedsIt) {
  using ondrel_nn::layer::dropout::Dropout;
  Dropout half(0.5, 7), twin(0.5, 7);
  // Infinity and NaN are included because multiplying them by a zero mask would give NaN, whereas
  // a dropped element must be exactly 0.
  const std::vector<double> in = {1, -2, 3, 4, INFINITY, 6, 7, 8, NAN, 10, 11, 12};
  Variable x(t(in, {3, 4}), true);
  Variable y = half.forward(x);
  // Replays the layer's draws from the same seed, one per element in storage order.
  Rng draws(7);
  const Tensor yv = y.data();
  y.backward();
  std::size_t dropped_count = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The comparison is strict, so a draw equal to p keeps the element. Kept values are scaled by
    // 1 / (1 - 0.5) = 2, and so is their gradient.
    const bool dropped = 0.5 > draws.next_f64();
    dropped_count += dropped;
    if (dropped) {
      EXPECT_EQ(yv.raw()[i], 0.0) << i;  // whatever the input held, NaN and infinity included
    } else if (!std::isnan(in[i])) {
      EXPECT_EQ(yv.raw()[i], in[i] * 2.0) << i;
    }
    EXPECT_EQ(x.grad()->raw()[i], dropped ? 0.0 : 2.0) << i;
  }
  // Makes sure that the loop has met both dropped and kept elements.
  EXPECT_TRUE(dropped_count > 0 && dropped_count < in.size());
  // The same seed gives the same mask; the stream continues across passes.
  Variable finite(t({1, 2, 3, 4, 5, 6}, {6}), false);
  Dropout a(0.3, 11), b(0.3, 11);
  EXPECT_EQ(a.forward(finite).data(), b.forward(finite).data());
  EXPECT_EQ(a.forward(finite).data(), b.forward(finite).data());

  // The edge values of p: 0 keeps everything unscaled, 1 and above give zeros without dividing by
  // 1 - p, and -1 drops nothing but scales by 1 / 2.
  for (double p : {0.0, 1.0, 1.5, -1.0}) {
    Dropout d(p, 1);
    const Tensor out = d.forward(finite).data();
    for (std::size_t i = 0; i < 6; ++i) {
      const double v = finite.data().raw()[i];
      EXPECT_EQ(out.raw()[i], p >= 1.0 ? 0.0 : v * (1.0 / (1.0 - p))) << p;
    }
  }
  half.eval();
  // In evaluation mode the input node itself comes back, not a copy; training mode makes a new
  // node again.
  EXPECT_TRUE(same_node(half.forward(x), x));
  half.train();
  EXPECT_FALSE(same_node(half.forward(x), x));
}

TEST(LayerTest, BoxedLayersRunThroughTheInterface) {
  using ondrel_nn::layer::Layer;
  Rng rng(5);
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<ondrel_nn::layer::linear::Linear>(3, 2, true, rng));
  layers.push_back(std::make_unique<ondrel_nn::layer::dropout::Dropout>(0.5, 1));
  Variable x(t({1, 2, 3}, {1, 3}), false);
  // Taken before the switch to evaluation mode, this is the output of the linear layer alone. The
  // whole chain must reproduce it once dropout passes its input through.
  const Tensor before = layers[0]->forward(x).data();
  for (auto& l : layers) l->eval();  // Linear has no mode; Dropout stops dropping
  Variable y = x;
  for (const auto& l : layers) y = l->forward(y);
  EXPECT_EQ(y.data(), before);
  // The linear layer reports its weight and bias, while dropout has nothing to train.
  EXPECT_EQ(layers[0]->parameters().size(), 2u);
  EXPECT_TRUE(layers[1]->parameters().empty());
}
