/*
 * Builds tensors from data and a shape, maps multi-indices to buffer offsets and converts element
 * types. The factories that take a shape compare its overflow-checked product with the data length
 * before the private constructor runs, because that constructor checks nothing itself. flat_index
 * and cast rely on that match afterwards. The macros at the end instantiate these member templates
 * per scalar type, since their bodies are visible only in this source file.
 */
#include "voveve_zida/tensor/tensor.hpp"

#include "base/fault.hpp"

namespace voveve_zida::tensor {

Shape compute_strides(IndexSpan shape) {
  const std::size_t n = shape.size();
  if (n == 0) return {};
  Shape strides(n, 1);
  // Testing before decrementing keeps the unsigned index from wrapping below zero, and rank 1
  // skips the loop. Shape {2, 3, 4} gives 4, then 4 * 3 = 12, so {12, 4, 1}.
  for (std::size_t i = n - 1; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
  return strides;
}

std::size_t element_count(const Shape& shape) {
  auto count = checked_count(shape);
  if (!count) throw CoreError::invalid_shape(shape, "element count overflows 64 bits");
  return *count;
}

template <Scalar T>
Tensor<T> Tensor<T>::from_vec(std::vector<T> data, Shape shape) {
  // An overflowing product cannot equal a real data length, so it is refused
  // here too instead of wrapping into an accidental match.
  auto count = checked_count(shape);
  if (!count || *count != data.size())
    throw CoreError::invalid_shape(std::move(shape), "shape product does not match data length");
  // Needs its own statement before the return, whose arguments move shape away.
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data), std::move(shape), std::move(strides));
}

template <Scalar T>
Tensor<T> Tensor<T>::from_slice(std::span<const T> data, Shape shape) {
  // Checked ahead of the copy, so a mismatched shape is refused before the elements are
  // duplicated.
  auto count = checked_count(shape);
  if (!count || *count != data.size())
    throw CoreError::invalid_shape(std::move(shape), "shape product does not match data length");
  return from_vec(std::vector<T>(data.begin(), data.end()), std::move(shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::scalar(T value) {
  return Tensor(std::vector<T>(1, value), Shape{}, Shape{});
}

template <Scalar T>
Tensor<T> Tensor<T>::from_vec_or_fault(std::vector<T> data, Shape shape) {
  auto count = checked_count(shape);
  if (!count || *count != data.size()) base::fault("tensor data matches its shape by construction");
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data), std::move(shape), std::move(strides));
}

template <Scalar T>
std::size_t Tensor<T>::flat_index(IndexSpan index) const {
  const std::size_t n = shape_.size();
  if (index.size() != n) throw CoreError::index_out_of_bounds(Shape(index.begin(), index.end()), shape_);
  // Only a moved-from tensor has rank 0 and no element.
  if (n == 0 && data_.empty()) throw CoreError::index_out_of_bounds({}, {});
  std::size_t offset = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Each axis is checked by itself, because a sum within the buffer proves nothing: in shape {2,
    // 3}, index {0, 3} would give offset 3, which is element {1, 0}. A valid {1, 2} gives 1 * 3 +
    // 2 = 5.
    if (index[j] >= shape_[j]) throw CoreError::index_out_of_bounds(Shape(index.begin(), index.end()), shape_);
    offset += index[j] * strides_[j];
  }
  return offset;
}

template <Scalar T>
template <Scalar U>
Tensor<U> Tensor<T>::cast() const {
  const T* in = data_.data();
  // dst starts at the piece being filled while in starts at the whole buffer, so offset applies
  // only to the read.
  std::vector<U> out = buffer::filled<U>(data_.size(), [&](std::size_t offset, U* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = convert<U>(in[offset + i]);
  });
  return Tensor<U>(std::move(out), shape_, strides_);
}

#define VOVEVE_ZIDA_INSTANTIATE_CAST(T, U) template Tensor<U> Tensor<T>::cast<U>() const;
#define VOVEVE_ZIDA_INSTANTIATE_CASTS_FROM(T)                                                 \
  VOVEVE_ZIDA_INSTANTIATE_CAST(T, double) VOVEVE_ZIDA_INSTANTIATE_CAST(T, float)             \
  VOVEVE_ZIDA_INSTANTIATE_CAST(T, std::int64_t) VOVEVE_ZIDA_INSTANTIATE_CAST(T, std::int32_t) \
  VOVEVE_ZIDA_INSTANTIATE_CAST(T, std::uint8_t) VOVEVE_ZIDA_INSTANTIATE_CAST(T, std::uint32_t) \
  VOVEVE_ZIDA_INSTANTIATE_CAST(T, std::size_t)

#define VOVEVE_ZIDA_INSTANTIATE(T)                                                 \
  template Tensor<T> Tensor<T>::from_vec(std::vector<T>, Shape);                   \
  template Tensor<T> Tensor<T>::from_slice(std::span<const T>, Shape);             \
  template Tensor<T> Tensor<T>::scalar(T);                                         \
  template Tensor<T> Tensor<T>::from_vec_or_fault(std::vector<T>, Shape);          \
  template std::size_t Tensor<T>::flat_index(IndexSpan) const;                     \
  VOVEVE_ZIDA_INSTANTIATE_CASTS_FROM(T)

VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE)

}  // namespace voveve_zida::tensor
