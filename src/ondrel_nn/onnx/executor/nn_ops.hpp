#pragma once
// The neural-network operators: activations, Clip and Cast, the matrix
// products, Conv, BatchNormalization, Softmax and the two poolings. Each is
// one template run in f64 by a session and in f32 by constant folding, every
// step in the element type.
#include <cstdint>

#include "ondrel_nn/onnx/executor/env.hpp"

namespace ondrel_nn::onnx::executor {

enum class Unary : std::uint8_t { Relu, Tanh, Sigmoid };
enum class Pool : std::uint8_t { Max, Average };

template <class T>
void exec_unary(Unary op, const OnnxNode& node, Env<T>& env);
// Bounds from inputs 1 and 2 when named, else from the float attributes; an
// unnamed, absent or empty bound is infinite.
template <class T>
void exec_clip(const OnnxNode& node, Env<T>& env);
// Rounds and saturates to the type `to` names (NaN → 0 for integers), the
// value kept in T.
template <class T>
void exec_cast(const OnnxNode& node, Env<T>& env);

// Relu as the operator computes it: x > 0 sends NaN and −0 to +0.
template <class T>
inline T relu_of(T v) {
  return v > T(0) ? v : T(0);
}

// Conv and Gemm apply relu_of to what they write when node.relu_after is set.
template <class T>
void exec_gemm(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_matmul(const OnnxNode& node, Env<T>& env);

template <class T>
void exec_conv(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_batchnorm(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_softmax(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_pool(Pool op, const OnnxNode& node, Env<T>& env);

}  // namespace ondrel_nn::onnx::executor
