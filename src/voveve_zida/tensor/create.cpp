// Filled constructors of Tensor<T>: each allocates its element count exactly once.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/internal/wide_loop.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor {

template <Scalar T>
Tensor<T> Tensor<T>::zeros(Shape shape) {
  // All-zero bits are zero for every element type; the buffer is reserved
  // first so that large ones are backed by huge pages before the fill. The
  // fill (with the first touch of every page, which costs most) runs in runs
  // with the host (Ctrl-C) asked between them.
  const std::size_t count = element_count(shape);
  std::vector<T> data = buffer::reserved<T>(count);
  base::in_runs(count, buffer::kCancelRun, [&](std::size_t, std::size_t i1) { data.resize(i1); });
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data), std::move(shape), std::move(strides));
}

template <Scalar T>
Tensor<T> Tensor<T>::full(Shape shape, T value) {
  const std::size_t count = element_count(shape);
  std::vector<T> data = buffer::reserved<T>(count);
  base::in_runs(count, buffer::kCancelRun, [&](std::size_t, std::size_t i1) { data.resize(i1, value); });
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data), std::move(shape), std::move(strides));
}

template <Scalar T>
Tensor<T> Tensor<T>::ones(Shape shape) {
  return full(std::move(shape), T{1});
}

template <Scalar T>
Tensor<T> Tensor<T>::eye(std::size_t n) {
  Shape shape{n, n};
  Tensor out = zeros(std::move(shape));  // refuses n * n beyond 64 bits
  T* d = out.data_.data();
  for (std::size_t i = 0; i < n; ++i) d[i * (n + 1)] = T{1};
  return out;
}

namespace {

// n elements f(i as a T), i = 0, 1, ... The processor has no vector
// conversion from 64-bit integers short of AVX-512, so floating elements take
// the index through the mantissa: the bits of 2^52 + i, less 2^52, give i
// exactly for i below 2^52, in integer and floating vector instructions. An
// f32 index is that exact double rounded once, as the direct conversion
// rounds it.
template <Scalar T, class F>
std::vector<T> from_indices(std::size_t n, const F& f) {
  if constexpr (std::is_floating_point_v<T>) {
    constexpr std::uint64_t two52_bits = 0x4330000000000000;  // 2^52
    if (n <= std::size_t{1} << 52)
      return wide_loop::generated<T>(n, [&](std::size_t i) {
        return f(static_cast<T>(std::bit_cast<double>(two52_bits | static_cast<std::uint64_t>(i)) - 0x1p52));
      });
  }
  return wide_loop::generated<T>(n, [&](std::size_t i) { return f(convert<T>(i)); });
}

}  // namespace

template <Scalar T>
Tensor<T> Tensor<T>::arange(std::size_t n) {
  std::vector<T> data = from_indices<T>(n, [](T i) { return i; });
  return Tensor(std::move(data), Shape{n}, Shape{1});
}

template <Scalar T>
Tensor<T> Tensor<T>::linspace(T start, T end, std::size_t n)
  requires Float<T>
{
  if (n < 2) throw CoreError::invalid_argument("linspace requires n >= 2");
  const T step = (end - start) / convert<T>(n - 1);
  // Product and sum rounded separately (the build forbids contraction), so
  // the last value is (n-1)*step + start and may differ from end in the last bit.
  std::vector<T> data = from_indices<T>(n, [&](T i) { return i * step + start; });
  return Tensor(std::move(data), Shape{n}, Shape{1});
}

#define VOVEVE_ZIDA_INSTANTIATE(T)                         \
  template Tensor<T> Tensor<T>::zeros(Shape);              \
  template Tensor<T> Tensor<T>::ones(Shape);               \
  template Tensor<T> Tensor<T>::full(Shape, T);            \
  template Tensor<T> Tensor<T>::eye(std::size_t);          \
  template Tensor<T> Tensor<T>::arange(std::size_t);
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE)
#undef VOVEVE_ZIDA_INSTANTIATE

template Tensor<double> Tensor<double>::linspace(double, double, std::size_t);
template Tensor<float> Tensor<float>::linspace(float, float, std::size_t);

}  // namespace voveve_zida::tensor
