/*
 * Evaluates the elementwise activation, Clip and Cast nodes of an ONNX graph. Each operator
 * fetches input 0 from the environment, computes a new tensor of the same shape through map, or
 * copies it for a cast to double, and stores it as output 0. Cast changes values only: the result
 * stays a Tensor<T>, holding what the target type could represent.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/narrow.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/internal/squash.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

template <class T, class F>
Tensor<T> map(const Tensor<T>& x, F f) {
  const T* p = x.raw();
  // The callback may be given any starting offset, so the source index is at + i while dst is
  // indexed from 0.
  std::vector<T> out = voveve_zida::tensor::buffer::filled<T>(x.numel(), [&](std::size_t at, T* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(p[at + i]);
  });
  return Tensor<T>::from_vec_or_fault(std::move(out), x.shape());
}

// The bound from input k when it is named, else from the attribute; a named
// input that is absent or holds no value leaves the infinite default.
template <class T>
T clip_bound(const OnnxNode& node, const Env<T>& env, std::size_t k, const char* attr, T fallback) {
  // A named input takes precedence even when its tensor is missing or empty; the attribute is read
  // only if the input is not named.
  if (node.inputs.size() > k && !node.inputs[k].empty()) {
    const Tensor<T>* t = env.find(node.inputs[k]);
    return t && t->numel() > 0 ? t->raw()[0] : fallback;
  }
  const OnnxAttributeValue* v = node.get_attr(attr);
  const auto* f = v ? std::get_if<float>(v) : nullptr;
  return f ? static_cast<T>(*f) : fallback;
}

// ONNX element type codes.
enum : std::int64_t {
  kFloat = 1, kUint8 = 2, kInt8 = 3, kUint16 = 4, kInt16 = 5, kInt32 = 6, kInt64 = 7,
  kBool = 9, kDouble = 11, kUint32 = 12, kUint64 = 13,
};

template <class I>
constexpr std::pair<double, double> range_of() {
  // Limits of types up to 32 bits are exact in a double; only the 64-bit maxima round.
  return {static_cast<double>(std::numeric_limits<I>::min()), static_cast<double>(std::numeric_limits<I>::max())};
}

// The integer limits as doubles; 2^63 − 1 and 2^64 − 1 round up to the next
// power of two, which is also what the saturated value becomes in T.
bool integer_range(std::int64_t to, double& lo, double& hi) {
  // On an unknown code the function returns false and leaves lo and hi untouched, so callers must
  // test the result first.
  std::pair<double, double> r;
  switch (to) {
    case kUint8: r = range_of<std::uint8_t>(); break;
    case kInt8: r = range_of<std::int8_t>(); break;
    case kUint16: r = range_of<std::uint16_t>(); break;
    case kInt16: r = range_of<std::int16_t>(); break;
    case kInt32: r = range_of<std::int32_t>(); break;
    case kInt64: r = range_of<std::int64_t>(); break;
    case kUint32: r = range_of<std::uint32_t>(); break;
    case kUint64: r = range_of<std::uint64_t>(); break;
    default: return false;
  }
  lo = r.first;
  hi = r.second;
  return true;
}

}  // namespace

template <class T>
void exec_unary(Unary op, const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  Tensor<T> y;
  switch (op) {
    case Unary::Relu: y = map(x, [](T v) { return relu_of(v); }); break;
    case Unary::Tanh: y = map(x, [](T v) { return squash::tanh_of(v); }); break;
    case Unary::Sigmoid: y = map(x, [](T v) { return squash::sigmoid_of(v); }); break;
  }
  // y is complete before env is changed, so the reference x is no longer needed when the output is
  // stored.
  set_output(node, env, 0, std::move(y));
}

template <class T>
void exec_clip(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const T lo = clip_bound(node, env, 1, "min", -std::numeric_limits<T>::infinity());
  const T hi = clip_bound(node, env, 2, "max", std::numeric_limits<T>::infinity());
  // A NaN element fails both comparisons and passes through unchanged.
  set_output(node, env, 0, map(x, [lo, hi](T v) { return lo > v ? lo : (v > hi ? hi : v); }));
}

template <class T>
void exec_cast(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  // A missing attribute reads as 0, which matches no handled code and ends in the error below.
  const std::int64_t to = node.get_int_attr("to", 0);
  double lo = 0;
  double hi = 0;
  Tensor<T> y;
  if (to == kDouble) {
    y = x;
  } else if (to == kFloat) {
    // The trip through 32 bits drops the extra precision even when T is double.
    y = map(x, [](T v) { return static_cast<T>(base::narrow_to_f32(static_cast<double>(v))); });
  } else if (to == kBool) {
    // NaN compares unequal to zero and so becomes 1.
    y = map(x, [](T v) { return v != T(0) ? T(1) : T(0); });
  } else if (integer_range(to, lo, hi)) {
    y = map(x, [lo, hi](T v) {
      // NaN needs its own case, because it would fail both limit tests and come out as NaN.
      if (std::isnan(v)) return T(0);
      // Fractions are dropped toward zero before saturation: for uint8, 300.7 becomes 300 and then
      // 255, while -3.9 becomes -3 and then 0.
      const double t = std::trunc(static_cast<double>(v));
      return static_cast<T>(t < lo ? lo : (t > hi ? hi : t));
    });
  } else {
    throw NnError::onnx("Cast: unsupported target type " + std::to_string(to));
  }
  set_output(node, env, 0, std::move(y));
}

// The template bodies live in this source file, so other files can link only to the types
// instantiated here; a new element type needs its own lines.
template void exec_unary<double>(Unary, const OnnxNode&, Env<double>&);
template void exec_unary<float>(Unary, const OnnxNode&, Env<float>&);
template void exec_clip<double>(const OnnxNode&, Env<double>&);
template void exec_clip<float>(const OnnxNode&, Env<float>&);
template void exec_cast<double>(const OnnxNode&, Env<double>&);
template void exec_cast<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
