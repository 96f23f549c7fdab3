#include "voveve_zida/tensor/indexing.hpp"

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

// Appends src[0, len) to out in runs of buffer::kCancelRun, asking the host
// between them; `cancel` counts the work of many short runs.
template <class T>
void append_run(std::vector<T>& out, const T* src, std::size_t len, base::CancelCounter& cancel) {
  cancel.add(len % buffer::kCancelRun + 1);
  for (std::size_t i = 0; i < len; i += buffer::kCancelRun) {
    if (i != 0) base::check_cancel();
    out.insert(out.end(), src + i, src + std::min(len, i + buffer::kCancelRun));
  }
}

// For each outer index o (in order) and each chosen position q along the axis
// (in order), appends the contiguous run data[(o * len + q) * inner, + inner).
template <class T, class Positions>
std::vector<T> gather_runs(const T* data, std::size_t outer, std::size_t len, std::size_t inner,
                           const Positions& positions, std::size_t count) {
  std::vector<T> out = buffer::reserved<T>(count);
  base::CancelCounter cancel(buffer::kCancelRun);
  for (std::size_t o = 0; o < outer; ++o) {
    for (const std::size_t q : positions) append_run(out, data + (o * len + q) * inner, inner, cancel);
  }
  return out;
}

}  // namespace

template <Scalar T>
Tensor<T> Tensor<T>::slice(std::span<const SliceRange> ranges) const {
  const std::size_t nd = shape_.size();
  if (ranges.size() != nd) throw CoreError::invalid_argument("number of slice ranges must match tensor rank");
  for (std::size_t k = 0; k < nd; ++k) {
    if (ranges[k].end > shape_[k]) throw CoreError::index_out_of_bounds({ranges[k].end}, shape_);
    if (ranges[k].step == 0) throw CoreError::invalid_argument("slice step must be > 0");
  }
  // Lengths as (end - start - 1) / step + 1: the textbook
  // (end - start + step - 1) / step wraps for steps near the size range.
  Shape out_shape(nd);
  for (std::size_t k = 0; k < nd; ++k) {
    const SliceRange& r = ranges[k];
    out_shape[k] = r.end > r.start ? (r.end - r.start - 1) / r.step + 1 : 0;
  }
  // Each length is at most its axis size, so the count cannot overflow.
  const std::size_t count = element_count(out_shape);
  if (count == 0) return from_vec_or_fault({}, std::move(out_shape));
  if (nd == 0) return from_vec_or_fault(buffer::copied<T>(data_), std::move(out_shape));

  // Walk the outer axes as an odometer of counters, keeping the source offset
  // of the current run; positions only advance while they stay below the end,
  // so neither positions nor offsets can wrap, however large the step.
  const std::size_t last = nd - 1;
  const SliceRange& lr = ranges[last];
  const std::size_t run_len = out_shape[last];
  std::vector<std::size_t> counter(nd, 0);
  std::size_t base = 0;
  for (std::size_t k = 0; k < last; ++k) base += ranges[k].start * strides_[k];
  std::vector<T> out = buffer::reserved<T>(count);
  const T* data = data_.data();
  base::CancelCounter cancel(buffer::kCancelRun);
  for (std::size_t done = 0; done < count; done += run_len) {
    const T* run = data + base + lr.start;
    if (lr.step == 1) {
      append_run(out, run, run_len, cancel);
    } else {
      for (std::size_t j = 0; j < run_len; ++j) {
        cancel.add();
        out.push_back(run[j * lr.step]);
      }
    }
    for (std::size_t k = last; k-- > 0;) {
      if (counter[k] + 1 < out_shape[k]) {
        ++counter[k];
        base += ranges[k].step * strides_[k];
        break;
      }
      base -= counter[k] * ranges[k].step * strides_[k];
      counter[k] = 0;
    }
  }
  return from_vec_or_fault(std::move(out), std::move(out_shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::select(std::size_t axis, std::size_t index) const {
  const std::size_t nd = shape_.size();
  if (axis >= nd) throw CoreError::axis_out_of_bounds(axis, nd);
  if (index >= shape_[axis]) throw CoreError::index_out_of_bounds({index}, shape_);
  Shape out_shape = shape_;
  out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  // An empty result is returned before the outer loop, which could
  // otherwise spin through a huge outer size with nothing to copy.
  const std::size_t count = element_count(out_shape);
  if (count == 0) return from_vec_or_fault({}, std::move(out_shape));
  const std::size_t outer = product(shape_, 0, axis);
  const std::size_t inner = product(shape_, axis + 1, nd);
  const std::size_t positions[1] = {index};
  std::vector<T> out = gather_runs(data_.data(), outer, shape_[axis], inner, positions, count);
  return from_vec_or_fault(std::move(out), std::move(out_shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::index_select(std::size_t axis, IndexSpan indices) const {
  const std::size_t nd = shape_.size();
  if (axis >= nd) throw CoreError::axis_out_of_bounds(axis, nd);
  for (const std::size_t i : indices)
    if (i >= shape_[axis]) throw CoreError::index_out_of_bounds({i}, shape_);
  Shape out_shape = shape_;
  out_shape[axis] = indices.size();
  const std::size_t count = element_count(out_shape);
  if (count == 0) return from_vec_or_fault({}, std::move(out_shape));
  const std::size_t outer = product(shape_, 0, axis);
  const std::size_t inner = product(shape_, axis + 1, nd);
  std::vector<T> out = gather_runs(data_.data(), outer, shape_[axis], inner, indices, count);
  return from_vec_or_fault(std::move(out), std::move(out_shape));
}

template <Scalar T>
Tensor<T> Tensor<T>::masked_select(const std::vector<bool>& mask) const {
  if (mask.size() != data_.size())
    throw CoreError::invalid_argument("mask length must equal tensor element count");
  // The kept elements are counted first, so that the result is allocated
  // once; both passes ask the host every buffer::kCancelRun elements.
  const std::size_t total = data_.size();
  std::size_t kept = 0;
  for (std::size_t i0 = 0; i0 < total; i0 += buffer::kCancelRun) {
    if (i0 != 0) base::check_cancel();
    const auto first = mask.begin() + static_cast<std::ptrdiff_t>(i0);
    kept += static_cast<std::size_t>(
        std::count(first, first + static_cast<std::ptrdiff_t>(std::min(buffer::kCancelRun, total - i0)), true));
  }
  std::vector<T> out = buffer::reserved<T>(kept);
  for (std::size_t i0 = 0; i0 < total; i0 += buffer::kCancelRun) {
    base::check_cancel();
    const std::size_t i1 = std::min(total, i0 + buffer::kCancelRun);
    for (std::size_t i = i0; i < i1; ++i)
      if (mask[i]) out.push_back(data_[i]);
  }
  const std::size_t n = out.size();
  return from_vec_or_fault(std::move(out), Shape{n});
}

#define VOVEVE_ZIDA_INSTANTIATE_INDEXING(T)                                  \
  template Tensor<T> Tensor<T>::slice(std::span<const SliceRange>) const;    \
  template Tensor<T> Tensor<T>::select(std::size_t, std::size_t) const;      \
  template Tensor<T> Tensor<T>::index_select(std::size_t, IndexSpan) const;  \
  template Tensor<T> Tensor<T>::masked_select(const std::vector<bool>&) const;
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE_INDEXING)

}  // namespace voveve_zida::tensor
