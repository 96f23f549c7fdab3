#pragma once
// Integer lists read from tensors of the element type, and optional inputs.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/env.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::onnx::executor::ints {

// Truncation toward zero, saturating at the 64-bit range, NaN → 0.
template <class T>
std::int64_t to_i64(T v) {
  if (std::isnan(v)) return 0;
  const double d = std::trunc(static_cast<double>(v));
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

template <class T>
std::vector<std::int64_t> of(const Tensor<T>& t) {
  std::vector<std::int64_t> out(t.numel());
  const T* p = t.raw();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_i64(p[i]);
  return out;
}

// Input k when the node names it and the environment holds it; an omitted or
// unknown optional input is simply absent.
template <class T>
const Tensor<T>* optional_input(const OnnxNode& node, const Env<T>& env, std::size_t k) {
  return k < node.inputs.size() ? env.find(node.inputs[k]) : nullptr;
}

inline std::string signed_list(const std::vector<std::int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Runs a tensor-core operation, its error carried as its display text.
template <class F>
auto core(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const voveve_zida::error::CoreError& e) {
    throw NnError::onnx(e.what());
  }
}

}  // namespace ondrel_nn::onnx::executor::ints
