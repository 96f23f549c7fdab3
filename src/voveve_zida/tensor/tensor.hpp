#pragma once
// Tensor<T>: the dense, row-major, owning n-dimensional array of the system.
// No views, no broadcasting: operations that select or rearrange elements
// build a new tensor; reshape-like operations consume their operand and reuse
// its buffer. Invariant: data().size() == product of shape() (1 for a 0-d
// tensor) and strides() == compute_strides(shape()).
//
// Member templates are declared here and defined in the source file of their
// module (tensor.cpp, create.cpp, ...), which instantiates them once per
// element type.
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "voveve_zida/error/error.hpp"
#include "voveve_zida/tensor/convert.hpp"
#include "voveve_zida/tensor/element.hpp"

namespace voveve_zida::tensor {

using Shape = std::vector<std::size_t>;
using IndexSpan = std::span<const std::size_t>;

// Row-major strides: last stride 1, each earlier stride the product of the
// later sizes (wrapping; a size 0 makes every earlier stride 0).
Shape compute_strides(IndexSpan shape);

// Element count of a shape; throws CoreError InvalidShape when the product
// does not fit in 64 bits.
std::size_t element_count(const Shape& shape);

template <Scalar T>
class Tensor {
 public:
  using value_type = T;

  // A 0-d tensor holding zero, so that tensors can live in default-built containers.
  Tensor() : data_(1, T{}) {}

  // ---- construction (tensor.cpp) ----
  // Takes the vectors over; InvalidShape "shape product does not match data length".
  static Tensor from_vec(std::vector<T> data, Shape shape);
  static Tensor from_slice(std::span<const T> data, Shape shape);
  static Tensor scalar(T value);
  // For results whose data length matches the shape by construction: a
  // mismatch is an internal fault, not a user error.
  static Tensor from_vec_or_fault(std::vector<T> data, Shape shape);

  // ---- filled constructors (create.cpp) ----
  static Tensor zeros(Shape shape);
  static Tensor ones(Shape shape);
  static Tensor full(Shape shape, T value);
  static Tensor eye(std::size_t n);
  static Tensor arange(std::size_t n);
  static Tensor linspace(T start, T end, std::size_t n)
    requires Float<T>;

  // ---- element access (tensor.cpp) ----
  // IndexOutOfBounds when the index length differs from the rank or an
  // entry is not below its axis size.
  std::size_t flat_index(IndexSpan index) const;
  std::size_t flat_index(std::initializer_list<std::size_t> index) const {
    return flat_index(IndexSpan(index.begin(), index.size()));
  }
  const T& get(IndexSpan index) const { return data_[flat_index(index)]; }
  const T& get(std::initializer_list<std::size_t> index) const { return data_[flat_index(index)]; }
  void set(IndexSpan index, T value) { data_[flat_index(index)] = value; }
  void set(std::initializer_list<std::size_t> index, T value) { data_[flat_index(index)] = value; }

  // Element conversion into another element type (see convert.hpp).
  template <Scalar U>
  Tensor<U> cast() const;

  // ---- read accessors ----
  const Shape& shape() const noexcept { return shape_; }
  const Shape& strides() const noexcept { return strides_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  std::size_t numel() const noexcept { return data_.size(); }
  bool is_empty() const noexcept { return data_.empty(); }
  std::span<const T> as_slice() const noexcept { return data_; }
  std::span<T> as_mut_slice() noexcept { return data_; }
  const std::vector<T>& data() const noexcept { return data_; }
  const T* raw() const noexcept { return data_.data(); }
  T* raw_mut() noexcept { return data_.data(); }
  // Gives the element buffer away (for operations that reuse it under a new shape).
  std::vector<T> into_data() && noexcept { return std::move(data_); }
  Shape into_shape() && noexcept { return std::move(shape_); }

  // Copies are deep; a copied vector's capacity equals its length.
  Tensor(const Tensor&) = default;
  Tensor& operator=(const Tensor&) = default;
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;

  // Same shape and the same elements by ==, so NaN tensors compare unequal.
  friend bool operator==(const Tensor& a, const Tensor& b) {
    return a.shape_ == b.shape_ && a.data_ == b.data_;
  }

 private:
  // Trusted assembly: the caller guarantees the invariant.
  Tensor(std::vector<T> data, Shape shape, Shape strides)
      : data_(std::move(data)), shape_(std::move(shape)), strides_(std::move(strides)) {}
  template <Scalar U>
  friend class Tensor;

  std::vector<T> data_;
  Shape shape_;
  Shape strides_;
};

}  // namespace voveve_zida::tensor

namespace voveve_zida {
using tensor::Tensor;
}
