#pragma once
// The operators that cut, join, reshape and resize tensors, and the two
// reductions. Each is one template run in f64 by a session and in f32 by
// constant folding; every size taken from a tensor or an attribute is checked
// before anything is allocated.
#include <cstdint>

#include "ondrel_nn/onnx/executor/env.hpp"

namespace ondrel_nn::onnx::executor {

enum class Reduce : std::uint8_t { Sum, Mean };

template <class T>
void exec_reshape(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_flatten(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_squeeze(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_unsqueeze(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_transpose(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_dropout(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_concat(const OnnxNode& node, Env<T>& env);
template <class T>
void exec_gather(const OnnxNode& node, Env<T>& env);
// Every position of the axis lands in exactly one piece, or the node is refused.
template <class T>
void exec_split(const OnnxNode& node, Env<T>& env);

// Nearest by trunc((o + 0.5)·in/out); linear with the corners aligned.
template <class T>
void exec_resize(const OnnxNode& node, Env<T>& env);

// Each output is its inputs' sum in ascending input position.
template <class T>
void exec_reduce(Reduce op, const OnnxNode& node, Env<T>& env);

}  // namespace ondrel_nn::onnx::executor
