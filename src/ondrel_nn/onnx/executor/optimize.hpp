#pragma once
// Graph rewriting before a session is built, in single precision: a Conv
// absorbs the BatchNormalization that follows it, then every node computable
// from constants alone is replaced by initializers holding its results, and
// a Relu that is the only reader of a Conv's or Gemm's output runs inside
// that node. No pass fails: a node that cannot be rewritten stays as it is.
#include <cstddef>

#include "ondrel_nn/onnx/ir.hpp"

namespace ondrel_nn::onnx::executor {

// Folding makes at most this many elements in all, so a small file cannot
// make loading build huge constants; a node past the bound is left to the run.
inline constexpr std::size_t kMaxFoldElements = std::size_t{1} << 26;

// What a folding did: every node is examined once, producers before readers.
struct FoldCounts {
  std::size_t examined = 0;
  std::size_t folded = 0;
};

void optimize_graph(OnnxGraph& graph);
void fuse_conv_batchnorm(OnnxGraph& graph);
FoldCounts fold_constants(OnnxGraph& graph);
void fuse_relu(OnnxGraph& graph);

}  // namespace ondrel_nn::onnx::executor
