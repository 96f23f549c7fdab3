#include "voveve_zida/tensor/reshape.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace voveve_zida::tensor {
namespace {

std::size_t product(const Shape& s, std::size_t from, std::size_t to) {
  std::size_t p = 1;
  for (std::size_t k = from; k < to; ++k) p *= s[k];
  return p;
}

// Square tiles small enough that a tile of sources and one of destinations
// stay in L1 while the tile is transposed.
constexpr std::size_t kTile = 32;

// out[a * out_row + b] = in[a + b * in_col] for a < rows, b < cols: a 2-D
// transpose between two strided planes, tiled so that both the reads and the
// writes touch whole cache lines.
template <class T>
void transpose_plane(const T* in, std::size_t in_col, T* out, std::size_t out_row, std::size_t rows,
                     std::size_t cols) {
  // A plane of a large tensor takes seconds: the host is asked every
  // kCancelRun elements, between bands of tiles.
  base::CancelCounter cancel(buffer::kCancelRun);
  for (std::size_t a0 = 0; a0 < rows; a0 += kTile) {
    const std::size_t a1 = std::min(rows, a0 + kTile);
    cancel.add((a1 - a0) * cols);
    for (std::size_t b0 = 0; b0 < cols; b0 += kTile) {
      const std::size_t b1 = std::min(cols, b0 + kTile);
      for (std::size_t a = a0; a < a1; ++a) {
        T* dst = out + a * out_row;
        const T* src = in + a;
        for (std::size_t b = b0; b < b1; ++b) dst[b] = src[b * in_col];
      }
    }
  }
}

// Fills out (row-major over out_shape) with the element of the source at
// offset sum_i k[i] * src_stride[i] for each output index k.
template <class T>
void strided_copy(const T* in, const Shape& out_shape, const Shape& src_stride, T* out) {
  const std::size_t nd = out_shape.size();
  const std::size_t count = product(out_shape, 0, nd);
  if (count == 0) return;
  if (nd == 0) {
    out[0] = in[0];
    return;
  }
  const std::size_t last = nd - 1;
  // An output axis fed by unit source steps (other than the last) pairs with
  // the last axis as a tiled plane; otherwise rows are copied as they come.
  std::size_t unit = nd;
  if (src_stride[last] != 1)
    for (std::size_t i = 0; i < last; ++i)
      if (src_stride[i] == 1 && out_shape[i] > 1) unit = i;
  const Shape out_stride = compute_strides(out_shape);
  std::vector<std::size_t> k(nd, 0);
  base::CancelCounter cancel(buffer::kCancelRun);
  // Axes walked by the odometer: every axis except the last and the plane's.
  auto walked = [&](std::size_t i) { return i != last && i != unit; };
  std::size_t src = 0, dst = 0;
  while (true) {
    cancel.add(unit == nd ? out_shape[last] : out_shape[unit] * out_shape[last]);
    if (unit == nd) {
      const T* s = in + src;
      T* d = out + dst;
      const std::size_t len = out_shape[last], step = src_stride[last];
      if (step == 1) std::copy(s, s + len, d);
      else
        for (std::size_t b = 0; b < len; ++b) d[b] = s[b * step];
    } else {
      transpose_plane(in + src, src_stride[last], out + dst, out_stride[unit], out_shape[unit],
                      out_shape[last]);
    }
    std::size_t i = last;
    bool advanced = false;
    while (i-- > 0) {
      if (!walked(i)) continue;
      if (k[i] + 1 < out_shape[i]) {
        ++k[i];
        src += src_stride[i];
        dst += out_stride[i];
        advanced = true;
        break;
      }
      src -= k[i] * src_stride[i];
      dst -= k[i] * out_stride[i];
      k[i] = 0;
    }
    if (!advanced) return;
  }
}

// n value-initialised elements, written in runs with the host asked between
// them (the first writing of a large buffer pays its page faults).
template <class T>
std::vector<T> sized(std::size_t n) {
  std::vector<T> out = buffer::reserved<T>(n);
  for (std::size_t i = 0; i < n; i += buffer::kCancelRun) {
    if (i != 0) base::check_cancel();
    out.resize(std::min(n, i + buffer::kCancelRun));
  }
  return out;
}

// Appends src[0, len) to out in runs, with the host asked between them.
template <class T>
void append_run(std::vector<T>& out, const T* src, std::size_t len) {
  for (std::size_t i = 0; i < len; i += buffer::kCancelRun) {
    if (i != 0) base::check_cancel();
    out.insert(out.end(), src + i, src + std::min(len, i + buffer::kCancelRun));
  }
}

}  // namespace

template <Scalar T>
Tensor<T> Tensor<T>::reshape(Shape shape) && {
  const auto count = checked_count(shape);
  if (!count || *count != data_.size())
    throw CoreError::invalid_shape(std::move(shape), "new shape has different number of elements");
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data_), std::move(shape), std::move(strides));
}

template <Scalar T>
Tensor<T> Tensor<T>::reshaped(Shape shape) const {
  const auto count = checked_count(shape);
  if (!count || *count != data_.size())
    throw CoreError::invalid_shape(std::move(shape), "new shape has different number of elements");
  return from_vec_or_fault(buffer::copied<T>(data_), std::move(shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::flattened() const {
  return from_vec_or_fault(buffer::copied<T>(data_), Shape{data_.size()});
}

template <Scalar T>
Tensor<T> Tensor<T>::squeeze() && {
  Shape shape;
  for (const std::size_t s : shape_)
    if (s != 1) shape.push_back(s);
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data_), std::move(shape), std::move(strides));
}

template <Scalar T>
Tensor<T> Tensor<T>::unsqueeze(std::size_t axis) && {
  if (axis > shape_.size()) throw CoreError::axis_out_of_bounds(axis, shape_.size());
  Shape shape = std::move(shape_);
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), 1);
  Shape strides = compute_strides(shape);
  return Tensor(std::move(data_), std::move(shape), std::move(strides));
}

template <Scalar T>
Tensor<T> Tensor<T>::transpose() const {
  if (shape_.size() != 2)
    throw CoreError::invalid_argument("transpose() requires a 2-D tensor; use permute() for higher ranks");
  const std::size_t r = shape_[0], c = shape_[1];
  std::vector<T> out = sized<T>(data_.size());
  // out[j * r + i] = in[i * c + j]
  transpose_plane(data_.data(), c, out.data(), r, c, r);
  return from_vec_or_fault(std::move(out), Shape{c, r});
}

template <Scalar T>
Tensor<T> Tensor<T>::permute(IndexSpan axes) const {
  const std::size_t nd = shape_.size();
  if (axes.size() != nd) throw CoreError::invalid_argument("axes length must match tensor rank");
  std::vector<bool> seen(nd, false);
  for (const std::size_t a : axes) {
    if (a >= nd) throw CoreError::axis_out_of_bounds(a, nd);
    if (seen[a]) throw CoreError::invalid_argument("duplicate axis in permutation");
    seen[a] = true;
  }
  Shape out_shape(nd), src_stride(nd);
  for (std::size_t i = 0; i < nd; ++i) {
    out_shape[i] = shape_[axes[i]];
    src_stride[i] = strides_[axes[i]];
  }
  std::vector<T> out = sized<T>(data_.size());
  strided_copy(data_.data(), out_shape, src_stride, out.data());
  return from_vec_or_fault(std::move(out), std::move(out_shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::concat(std::span<const Tensor* const> tensors, std::size_t axis) {
  if (tensors.empty()) throw CoreError::invalid_argument("cannot concatenate zero tensors");
  const Tensor& first = *tensors[0];
  const std::size_t nd = first.ndim();
  if (axis >= nd) throw CoreError::axis_out_of_bounds(axis, nd);
  std::size_t total = first.shape_[axis];
  for (std::size_t t = 1; t < tensors.size(); ++t) {
    const Shape& s = tensors[t]->shape_;
    bool same = s.size() == nd;
    for (std::size_t k = 0; same && k < nd; ++k) same = k == axis || s[k] == first.shape_[k];
    if (!same) throw CoreError::dimension_mismatch(first.shape_, s);
    const auto sum = checked_add(total, s[axis]);
    if (!sum) throw CoreError::invalid_shape(first.shape_, "element count overflows 64 bits");
    total = *sum;
  }
  Shape out_shape = first.shape_;
  out_shape[axis] = total;
  const std::size_t count = element_count(out_shape);
  const std::size_t outer = product(out_shape, 0, axis);
  const std::size_t inner = product(out_shape, axis + 1, nd);
  std::vector<T> out = buffer::reserved<T>(count);
  if (count != 0) {
    base::CancelCounter cancel(buffer::kCancelRun);
    for (std::size_t o = 0; o < outer; ++o) {
      for (const Tensor* t : tensors) {
        const std::size_t run = t->shape_[axis] * inner;
        cancel.add(run + 1);
        append_run(out, t->data_.data() + o * run, run);
      }
    }
  }
  return from_vec_or_fault(std::move(out), std::move(out_shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::stack(std::span<const Tensor* const> tensors, std::size_t axis) {
  if (tensors.empty()) throw CoreError::invalid_argument("cannot stack zero tensors");
  const Tensor& first = *tensors[0];
  const std::size_t nd = first.ndim();
  if (axis > nd) throw CoreError::axis_out_of_bounds(axis, nd + 1);
  for (std::size_t t = 1; t < tensors.size(); ++t)
    if (tensors[t]->shape_ != first.shape_) throw CoreError::dimension_mismatch(first.shape_, tensors[t]->shape_);
  Shape out_shape = first.shape_;
  out_shape.insert(out_shape.begin() + static_cast<std::ptrdiff_t>(axis), tensors.size());
  const std::size_t count = element_count(out_shape);
  // Each input contributes its block of `inner` elements per outer index,
  // exactly what joining size-1-axis copies along the axis produces, copied
  // once instead of twice.
  const std::size_t outer = product(first.shape_, 0, axis);
  const std::size_t inner = product(first.shape_, axis, nd);
  std::vector<T> out = buffer::reserved<T>(count);
  if (count != 0) {
    base::CancelCounter cancel(buffer::kCancelRun);
    for (std::size_t o = 0; o < outer; ++o) {
      for (const Tensor* t : tensors) {
        cancel.add(inner + 1);
        append_run(out, t->data_.data() + o * inner, inner);
      }
    }
  }
  return from_vec_or_fault(std::move(out), std::move(out_shape));
}

#define VOVEVE_ZIDA_INSTANTIATE_RESHAPE(T)                                               \
  template Tensor<T> Tensor<T>::reshape(Shape) &&;                                       \
  template Tensor<T> Tensor<T>::reshaped(Shape) const;                                   \
  template Tensor<T> Tensor<T>::flattened() const;                                       \
  template Tensor<T> Tensor<T>::squeeze() &&;                                            \
  template Tensor<T> Tensor<T>::unsqueeze(std::size_t) &&;                               \
  template Tensor<T> Tensor<T>::transpose() const;                                       \
  template Tensor<T> Tensor<T>::permute(IndexSpan) const;                                \
  template Tensor<T> Tensor<T>::concat(std::span<const Tensor<T>* const>, std::size_t); \
  template Tensor<T> Tensor<T>::stack(std::span<const Tensor<T>* const>, std::size_t);
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE_RESHAPE)

}  // namespace voveve_zida::tensor
