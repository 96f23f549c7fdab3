#pragma once
// Graph layers over a dense adjacency. They are not Layers: their forward
// takes the node features x [n, in_features] and the adjacency A [n, n], where
// A[i][j] is the weight with which node i takes in node j's features. The
// adjacency enters every graph as a constant and is never differentiated.
//
// Every forward refuses, in order: x not 2-D (ShapeMismatch {[0, 0], x}); A
// not [n, n] with n the row count of x (ShapeMismatch {[n, n], A}); x with a
// column count other than in_features (ShapeMismatch {[0, in_features], x}).
// A parameter whose value an outside writer gave another shape is refused as
// ShapeMismatch {its shape at construction, its shape now}.
#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::gnn {

using variable::Tensor;

// Graph convolution with symmetric normalisation:
// out = (D^-1/2 (A + I) D^-1/2) x weight + bias, D the row sums of A + I; a
// node whose degree is not positive gets a zero row.
class GCNConv {
 public:
  // weight [in_features, out_features] drawn by kaiming_uniform (fan-in
  // out_features); bias zeros [out_features], drawing nothing.
  GCNConv(std::size_t in_features, std::size_t out_features, bool bias, voveve_zida::random::Rng& rng);

  Variable forward(const Variable& x, const Tensor& adj) const;
  // [weight] or [weight, bias].
  std::vector<Variable> parameters() const;

 private:
  Variable weight_;
  std::optional<Variable> bias_;
  std::size_t in_features_;
  std::size_t out_features_;
};

// GraphSAGE with the mean aggregator: out = [x | M x] weight + bias, M the
// adjacency with every row of positive sum divided by its sum (other rows as
// they are). The weight's first in_features rows act on the node itself.
class SAGEConv {
 public:
  // weight [2 * in_features, out_features] by kaiming_uniform; bias zeros.
  SAGEConv(std::size_t in_features, std::size_t out_features, bool bias, voveve_zida::random::Rng& rng);

  Variable forward(const Variable& x, const Tensor& adj) const;
  std::vector<Variable> parameters() const;

 private:
  Variable weight_;
  std::optional<Variable> bias_;
  std::size_t in_features_;
  std::size_t out_features_;
};

// Single-head graph attention: h = x weight; node i attends to itself and to
// every j with A[i][j] > 0 with the row softmax of
// LeakyReLU_0.2(h_i . attn_left + h_j . attn_right); out = P h. The
// coefficients P are differentiated too, so the attention vectors train.
class GATConv {
 public:
  // Draws weight [in_features, out_features], then attn_left and attn_right,
  // each drawn as [out_features, 1] (bound sqrt(6)) and kept as [out_features].
  GATConv(std::size_t in_features, std::size_t out_features, voveve_zida::random::Rng& rng);

  Variable forward(const Variable& x, const Tensor& adj) const;
  // [weight, attn_left, attn_right].
  std::vector<Variable> parameters() const;

 private:
  Variable weight_;
  Variable attn_left_;
  Variable attn_right_;
  std::size_t in_features_;
  std::size_t out_features_;
};

}  // namespace ondrel_nn::layer::gnn
