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
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/convert.hpp"
#include "voveve_zida/tensor/element.hpp"

namespace voveve_zida::tensor {

using Shape = std::vector<std::size_t>;
using IndexSpan = std::span<const std::size_t>;

// Row-major strides: last stride 1, each earlier stride the product of the
// later sizes (wrapping; a size 0 makes every earlier stride 0).
Shape compute_strides(IndexSpan shape);

// One axis of a strided box: positions start, start + step, ... below end.
struct SliceRange {
  std::size_t start;
  std::size_t end;
  std::size_t step;
};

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

  // ---- element-wise (here, so that each closure is inlined into its loop) ----
  // A new tensor with f applied to every element in storage order.
  template <class F>
  Tensor map(F&& f) const;
  // f(self[i], other[i]) for tensors of equal shape; DimensionMismatch
  // {expected: self's shape, got: other's shape} otherwise.
  template <class F>
  Tensor zip_map(const Tensor& other, F&& f) const;

  // ---- arithmetic (ops.cpp) ----
  // Tensor with a scalar; integers wrap, integer division faults on 0 and MIN / -1.
  Tensor add(T s) const;
  Tensor sub(T s) const;
  Tensor mul(T s) const;
  Tensor div(T s) const;
  // Sign bit of every element inverted.
  Tensor neg() const
    requires Float<T>;
  // Tensor with tensor of equal shape; unequal shapes are an internal fault.
  Tensor add(const Tensor& other) const;
  Tensor sub(const Tensor& other) const;
  // zip_map with the quotient (integer division rules as div).
  Tensor div_elementwise(const Tensor& other) const;
  // Each lane in order from zero, as ops::sum adds (f32 in f64, rounded
  // once; integers exactly, IntegerOverflow for a sum beyond T).
  // AxisOutOfBounds when axis >= ndim.
  Tensor sum_axis(std::size_t axis) const;

  friend Tensor operator+(const Tensor& a, T s) { return a.add(s); }
  friend Tensor operator-(const Tensor& a, T s) { return a.sub(s); }
  friend Tensor operator*(const Tensor& a, T s) { return a.mul(s); }
  friend Tensor operator/(const Tensor& a, T s) { return a.div(s); }
  friend Tensor operator+(const Tensor& a, const Tensor& b) { return a.add(b); }
  friend Tensor operator-(const Tensor& a, const Tensor& b) { return a.sub(b); }
  friend Tensor operator-(const Tensor& a)
    requires Float<T>
  {
    return a.neg();
  }

  // ---- sorting (sort.cpp) ----
  // All elements ascending as shape [n].
  Tensor sort() const;
  // Flat positions that sort all elements, as shape [n].
  Tensor<std::size_t> argsort() const;
  // Every lane along axis sorted; AxisOutOfBounds when axis >= ndim.
  Tensor sort_axis(std::size_t axis) const;

  // ---- indexing and selection (indexing.cpp) ----
  Tensor slice(std::span<const SliceRange> ranges) const;
  Tensor select(std::size_t axis, std::size_t index) const;
  Tensor index_select(std::size_t axis, IndexSpan indices) const;
  Tensor masked_select(const std::vector<bool>& mask) const;

  // ---- shape operations (reshape.cpp) ----
  // The consuming forms reuse the element buffer.
  Tensor reshape(Shape shape) &&;
  Tensor reshaped(Shape shape) const;
  Tensor flattened() const;
  Tensor squeeze() &&;
  Tensor unsqueeze(std::size_t axis) &&;
  Tensor transpose() const;
  Tensor permute(IndexSpan axes) const;
  static Tensor concat(std::span<const Tensor* const> tensors, std::size_t axis);
  static Tensor stack(std::span<const Tensor* const> tensors, std::size_t axis);
  static Tensor concat(std::span<const Tensor> tensors, std::size_t axis) {
    return concat(pointers(tensors), axis);
  }
  static Tensor stack(std::span<const Tensor> tensors, std::size_t axis) {
    return stack(pointers(tensors), axis);
  }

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
  // Gives the element buffer away (for operations that reuse it under a new
  // shape). Like a moved-from tensor, the husk has no shape and no elements,
  // and refuses every index.
  std::vector<T> into_data() && noexcept {
    shape_.clear();
    strides_.clear();
    return std::move(data_);
  }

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
  static std::vector<const Tensor*> pointers(std::span<const Tensor> tensors) {
    std::vector<const Tensor*> out;
    out.reserve(tensors.size());
    for (const Tensor& t : tensors) out.push_back(&t);
    return out;
  }

  std::vector<T> data_;
  Shape shape_;
  Shape strides_;
};

template <Scalar T>
template <class F>
Tensor<T> Tensor<T>::map(F&& f) const {
  const T* in = data_.data();
  std::vector<T> out = buffer::generated<T>(data_.size(), [&](std::size_t i) { return static_cast<T>(f(in[i])); });
  return Tensor(std::move(out), shape_, strides_);
}

template <Scalar T>
template <class F>
Tensor<T> Tensor<T>::zip_map(const Tensor& other, F&& f) const {
  if (shape_ != other.shape_) throw CoreError::dimension_mismatch(shape_, other.shape_);
  const T* a = data_.data();
  const T* b = other.data_.data();
  std::vector<T> out =
      buffer::generated<T>(data_.size(), [&](std::size_t i) { return static_cast<T>(f(a[i], b[i])); });
  return Tensor(std::move(out), shape_, strides_);
}

}  // namespace voveve_zida::tensor

namespace voveve_zida {
using tensor::Tensor;
}
