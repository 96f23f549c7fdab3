#pragma once
// The broadcasting element-wise operators: Add, Sub, Mul, Div and Where.
// Arithmetic happens in the element type (f64 in a run, f32 in folding).
#include "ondrel_nn/onnx/executor/env.hpp"

namespace ondrel_nn::onnx::executor {

enum class Arith : std::uint8_t { Add, Sub, Mul, Div };

template <class T>
void exec_arith(Arith op, const OnnxNode& node, Env<T>& env);

// Picks X where the condition is strictly positive, Y elsewhere (0, -0, NaN, negatives).
template <class T>
void exec_where(const OnnxNode& node, Env<T>& env);

}  // namespace ondrel_nn::onnx::executor
