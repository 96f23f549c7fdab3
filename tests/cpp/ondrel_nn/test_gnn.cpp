// What Python cannot reach in the graph layers: a parameter whose value an
// outside writer (an optimiser, a loader) gave another shape, and the product
// that leaves a constant operand without a gradient or forms a gradient from
// either kept form of the other operand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <tuple>
#include <vector>

#include "ondrel_nn/layer/gnn.hpp"
#include "ondrel_nn/ops.hpp"

using ondrel_nn::NnError;
using ondrel_nn::Variable;
using ondrel_nn::variable::Tensor;
using voveve_zida::random::Rng;

namespace {

Tensor t(std::vector<double> v, ondrel_nn::variable::Shape s) { return Tensor::from_vec(std::move(v), std::move(s)); }

void expect_shape_mismatch(const auto& layer, const Variable& x, const Tensor& adj, const char* text) {
  try {
    (void)layer.forward(x, adj);
    ADD_FAILURE() << "no error";
  } catch (const NnError& e) {
    EXPECT_EQ(e.debug(), text);
  }
}

}  // namespace

TEST(GraphLayers, ParameterOfAnotherShapeIsRefused) {
  Rng rng(1);
  const Variable x(t({1.0, 2.0}, {1, 2}), false);
  const Tensor adj = t({0.0}, {1, 1});
  ondrel_nn::layer::gnn::GCNConv gcn(2, 3, true, rng);
  gcn.parameters()[1].set_data(t({0.0, 0.0}, {2}));
  expect_shape_mismatch(gcn, x, adj, "ShapeMismatch { expected: [3], got: [2] }");
  ondrel_nn::layer::gnn::SAGEConv sage(2, 3, false, rng);
  sage.parameters()[0].set_data(t(std::vector<double>(6, 0.0), {2, 3}));
  expect_shape_mismatch(sage, x, adj, "ShapeMismatch { expected: [4, 3], got: [2, 3] }");
  ondrel_nn::layer::gnn::GATConv gat(2, 3, rng);
  gat.parameters()[2].set_data(t({0.0}, {1}));
  expect_shape_mismatch(gat, x, adj, "ShapeMismatch { expected: [3], got: [1] }");
}

TEST(GraphLayers, MatmulGivesNoGradientToAConstantOperand) {
  const Variable c(t({1.0, 2.0, 3.0, 4.0}, {2, 2}), false);
  const Variable x(t({1.0, -1.0, 0.5, 2.0}, {2, 2}), true);
  ondrel_nn::ops::matmul(c, x).backward();
  EXPECT_FALSE(c.grad().has_value());
  ASSERT_TRUE(x.grad().has_value());
  // c^T times a gradient of ones: the column sums of c, repeated per column.
  const Tensor g = *x.grad();
  EXPECT_EQ(std::vector<double>(g.raw(), g.raw() + 4), (std::vector<double>{4.0, 4.0, 6.0, 6.0}));
}

// Both operands take gradients; the shapes make each operand in turn the
// larger one to transpose, so both kept forms are compared with plain sums.
class MatmulGradients : public testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t>> {};

TEST_P(MatmulGradients, MatchPlainSums) {
  const auto [m, k, n] = GetParam();
  auto fill = [](std::size_t count, double phase) {
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = std::sin(phase + 0.7 * static_cast<double>(i));
    return v;
  };
  const std::vector<double> av = fill(m * k, 0.3), bv = fill(k * n, 1.1);
  const Variable a(t(av, {m, k}), true), b(t(bv, {k, n}), true);
  ondrel_nn::ops::matmul(a, b).backward();  // the incoming gradient is all ones
  const Tensor ga = *a.grad(), gb = *b.grad();
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t p = 0; p < k; ++p) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += bv[p * n + j];
      EXPECT_NEAR(ga.raw()[i * k + p], s, 1e-12);
    }
  }
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t i = 0; i < m; ++i) s += av[i * k + p];
      EXPECT_NEAR(gb.raw()[p * n + j], s, 1e-12);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatmulGradients,
                         testing::Values(std::make_tuple(3, 4, 5), std::make_tuple(40, 40, 2),
                                         std::make_tuple(1, 30, 30), std::make_tuple(2, 50, 1)));
