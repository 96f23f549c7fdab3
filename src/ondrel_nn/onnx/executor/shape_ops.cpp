/*
 * Runs the operators that rearrange a tensor's elements or shape without computing new values. An
 * operator reads its inputs from the environment, turns negative axes into positions, validates
 * what the node asks for, and stores a new tensor through set_output. Reshape, Flatten, Squeeze
 * and Unsqueeze only work out a shape and hand it to store_reshaped, which copies the elements in
 * their existing order. Transpose and Concat leave the element work to the tensor core, while
 * Gather and Split copy contiguous runs themselves.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/ints.hpp"
#include "ondrel_nn/onnx/executor/shape_ops.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::onnx::executor {

using ints::core;

namespace {

namespace buffer = voveve_zida::tensor::buffer;

// The node's own copy of its input: written once into a buffer backed by huge
// pages, since the page faults of a fresh buffer cost as much as the copy.
template <class T>
Tensor<T> copy_of(const Tensor<T>& x) {
  // The buffer is reserved at its final size and then appended to, so the elements are written
  // once and the vector does not grow.
  std::vector<T> out = buffer::reserved<T>(x.numel());
  out.insert(out.end(), x.raw(), x.raw() + x.numel());
  return Tensor<T>::from_vec_or_fault(std::move(out), x.shape());
}

// Callers pass the axis as the node wrote it, before a negative one is wrapped, so the message
// matches the model.
std::string axis_error(const OnnxNode& node, std::int64_t axis, std::size_t ndim) {
  return node.op_type + ": axis " + std::to_string(axis) + " out of range for ndim " + std::to_string(ndim);
}

// The input's axis list, or the attribute's when input 1 is absent.
template <class T>
std::vector<std::int64_t> axis_list(const OnnxNode& node, const Env<T>& env) {
  // The input wins even when the attribute is set too. An input that is present but has no
  // elements gives an empty list and does not fall back to the attribute.
  if (const Tensor<T>* a = ints::optional_input(node, env, 1)) return ints::of(*a);
  return node.get_ints_attr("axes");
}

// The shape operators keep the element vector and change only the shape.
template <class T>
void store_reshaped(const OnnxNode& node, Env<T>& env, const Tensor<T>& x, voveve_zida::tensor::Shape shape) {
  // The reshape applies to the temporary copy, so x keeps its shape for the other nodes that read
  // it.
  set_output(node, env, 0, core([&] { return copy_of(x).reshape(std::move(shape)); }));
}

}  // namespace

// A 0 entry takes the size of x at the same position, and a single -1 is inferred from the element
// count. With x of shape {2,3,4}, a request of {0,-1} becomes {2,-1}, the other entries multiply
// to 2, and 24 / 2 gives {2,12}.
template <class T>
void exec_reshape(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  std::vector<std::int64_t> e = ints::of(get_input(node, env, 1));
  const std::size_t r = x.shape().size();
  // A copied size beyond the signed range (an empty tensor can have one) is
  // marked invalid rather than wrapped into a negative entry.
  for (std::size_t i = 0; i < e.size() && i < r; ++i)
    if (e[i] == 0) e[i] = x.shape()[i] > INT64_MAX ? -1 - INT64_MAX : static_cast<std::int64_t>(x.shape()[i]);
  // Counted after the zeros are replaced. The out-of-range marker is the smallest int64, not -1,
  // so it is not mistaken for the inferred entry.
  const auto minus = std::count(e.begin(), e.end(), std::int64_t{-1});
  if (minus == 1) {
    std::uint64_t p = 1;  // wrapping, as the other entries' product
    for (std::int64_t v : e)
      if (v != -1) p *= static_cast<std::uint64_t>(v);
    const auto sp = static_cast<std::int64_t>(p);
    // A product of 0 would divide by zero, so the -1 stays in place and the check for negative
    // entries refuses the node.
    if (sp != 0) *std::find(e.begin(), e.end(), std::int64_t{-1}) = static_cast<std::int64_t>(x.numel()) / sp;
  }
  // Also catches two or more -1 entries, since nothing is inferred unless there is exactly one.
  if (std::any_of(e.begin(), e.end(), [](std::int64_t v) { return v < 0; }))
    throw NnError::onnx("Reshape: invalid shape " + ints::signed_list(e));
  store_reshaped(node, env, x, voveve_zida::tensor::Shape(e.begin(), e.end()));
}

// Multiplies the sizes before the axis into one dimension and the rest into the other: {2,3,4}
// with axis 1 gives {2,12}, and with axis -1, which wraps to 2, gives {6,4}.
template <class T>
void exec_flatten(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const std::int64_t axis = node.get_int_attr("axis", 1);
  const auto r = static_cast<std::int64_t>(x.shape().size());
  const std::int64_t a = axis < 0 ? axis + r : axis;
  // The axis may equal the rank, unlike in Gather and Split, because it marks a cut between
  // dimensions and not a dimension.
  if (a < 0 || a > r) throw NnError::onnx(axis_error(node, axis, x.shape().size()));
  const auto& s = x.shape();
  // The two halves are counted separately because a zero size in one half makes the whole tensor
  // empty but puts no bound on the product of the other.
  const std::size_t outer = checked_total(node, env, std::vector<std::size_t>(s.begin(), s.begin() + a));
  const std::size_t inner = checked_total(node, env, std::vector<std::size_t>(s.begin() + a, s.end()));
  store_reshaped(node, env, x, {outer, inner});
}

template <class T>
void exec_squeeze(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  std::vector<std::int64_t> axes = axis_list(node, env);
  voveve_zida::tensor::Shape s = x.shape();
  const auto r = static_cast<std::int64_t>(s.size());
  if (axes.empty()) {
    // With no axes given, every dimension of size 1 goes: {1,3,1} becomes {3}.
    std::erase(s, std::size_t{1});
  } else {
    for (auto& a : axes)
      if (a < 0) a += r;
    // Sorting must follow the wrap of negative axes: for rank 3, {-1,0} becomes {2,0} and then
    // {0,2}, whereas sorting first would leave the larger position in front.
    std::sort(axes.begin(), axes.end());
    // Largest first, so that removing an entry leaves the smaller axes in place;
    // an axis out of range or of a size other than 1 is passed over.
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
      const std::int64_t k = *it;
      if (k >= 0 && static_cast<std::size_t>(k) < s.size() && s[k] == 1) s.erase(s.begin() + k);
    }
  }
  // Removing all dimensions of {1,1} would leave an empty shape, so the result is kept as {1},
  // which holds the same single element.
  if (s.empty()) s.push_back(1);
  store_reshaped(node, env, x, std::move(s));
}

// Inserts dimensions of size 1 one at a time, checking an axis against the shape as grown so far.
// For {3,4} and axes {0,3}, the shape goes to {1,3,4} and then {1,3,4,1}.
template <class T>
void exec_unsqueeze(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  std::vector<std::int64_t> axes = axis_list(node, env);
  voveve_zida::tensor::Shape s = x.shape();
  // Ascending order lets a non-negative axis mean a position in the final shape. Taken the other
  // way round, axis 3 in the example would be refused while the rank is still 2.
  std::sort(axes.begin(), axes.end());
  for (std::int64_t a0 : axes) {
    const auto len = static_cast<std::int64_t>(s.size());
    // a0 ≥ −2^63 and len is small: a0 + len + 1 cannot wrap.
    const std::int64_t a = a0 < 0 ? a0 + len + 1 : a0;
    if (a < 0 || a > len) throw NnError::onnx(axis_error(node, a0, s.size()));
    s.insert(s.begin() + a, 1);
  }
  store_reshaped(node, env, x, std::move(s));
}

template <class T>
void exec_transpose(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const std::vector<std::int64_t> p = node.get_ints_attr("perm");
  std::vector<std::size_t> perm(p.begin(), p.end());  // a negative entry becomes out of range
  // A missing perm and an empty one both arrive as an empty list, and both mean reversed axes:
  // rank 3 gives {2,1,0}.
  if (perm.empty())
    for (std::size_t i = x.shape().size(); i-- > 0;) perm.push_back(i);
  set_output(node, env, 0, core([&] { return x.permute(perm); }));
}

// Passes the input through unchanged and reads no ratio or other attribute. Only output 0 is
// stored.
template <class T>
void exec_dropout(const OnnxNode& node, Env<T>& env) {
  set_output(node, env, 0, copy_of(get_input(node, env, 0)));
}

template <class T>
void exec_concat(const OnnxNode& node, Env<T>& env) {
  const std::int64_t axis = node.get_int_attr("axis", 0);
  std::vector<const Tensor<T>*> parts;
  for (std::size_t k = 0; k < node.inputs.size(); ++k) parts.push_back(&get_input(node, env, k));
  // The axis wrap and the joined shape below read parts[0], so an empty list has to stop here.
  if (parts.empty()) throw NnError::onnx("Concat: no inputs");
  const std::int64_t a = axis < 0 ? axis + static_cast<std::int64_t>(parts[0]->shape().size()) : axis;
  std::vector<std::size_t> joined = parts[0]->shape();
  // As an unsigned value a negative axis is huge, so one comparison tests both bounds. An axis out
  // of range skips the count and goes on to the core's concat.
  if (static_cast<std::uint64_t>(a) < joined.size()) {
    // The joined size is counted before the core allocates it.
    std::size_t sum = 0;
    // A part of another rank is skipped because it may have no dimension a to read. After an
    // overflow the sum stays at SIZE_MAX, since adding zero keeps it and adding more overflows
    // again.
    for (const auto* t : parts)
      if (t->shape().size() == joined.size() && __builtin_add_overflow(sum, t->shape()[a], &sum)) sum = SIZE_MAX;
    joined[a] = sum;
    checked_total(node, env, joined);
  }
  set_output(node, env, 0, core([&] { return Tensor<T>::concat(parts, static_cast<std::size_t>(a)); }));
}

// Replaces the axis dimension by the whole shape of the index tensor: x of {5,3} with indices of
// shape {2,2} on axis 0 gives {2,2,3}.
template <class T>
void exec_gather(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const Tensor<T>& it = get_input(node, env, 1);
  const std::vector<std::int64_t> idx = ints::of(it);
  const std::int64_t axis = node.get_int_attr("axis", 0);
  const auto& s = x.shape();
  const auto r = static_cast<std::int64_t>(s.size());
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) throw NnError::onnx(axis_error(node, axis, s.size()));
  std::vector<std::size_t> shape(s.begin(), s.begin() + a);
  shape.insert(shape.end(), it.shape().begin(), it.shape().end());
  shape.insert(shape.end(), s.begin() + a + 1, s.end());
  if (shape.empty()) shape.push_back(1);
  const std::size_t total = checked_total(node, env, shape);
  const std::size_t size = s[a];
  std::size_t outer = 1;
  std::size_t inner = 1;
  for (std::int64_t d = 0; d < a; ++d) outer *= s[d];
  for (std::int64_t d = a + 1; d < r; ++d) inner *= s[d];
  std::vector<T> out = buffer::reserved<T>(total);
  const T* p = x.raw();
  // Otherwise the result has no elements, and the index values are not examined.
  if (outer != 0 && !idx.empty()) {
    std::vector<std::size_t> rows(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) {
      const std::int64_t v = idx[i];
      // Indices count from the end when negative: for size 5, -1 becomes 4. They are resolved
      // once, before any copying, and reused for every outer block.
      const std::int64_t j = v < 0 ? v + static_cast<std::int64_t>(size) : v;
      if (j < 0 || static_cast<std::uint64_t>(j) >= size)
        throw NnError::onnx("Gather: index " + std::to_string(v) + " out of bounds for axis size " +
                            std::to_string(size));
      rows[i] = static_cast<std::size_t>(j);
    }
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t j : rows) {
        // For x of {2,5,3} on axis 1, o = 1 and j = 4 start at (1 * 5 + 4) * 3 = 27 and copy
        // elements 27 to 29.
        const T* src = p + (o * size + j) * inner;
        out.insert(out.end(), src, src + inner);
      }
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(out), std::move(shape)));
}

// Takes the piece sizes from the attribute, else from input 1, else cuts equally. The attribute
// comes first here, the reverse of axis_list.
template <class T>
void exec_split(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const auto& s = x.shape();
  const std::int64_t axis = node.get_int_attr("axis", 0);
  const auto r = static_cast<std::int64_t>(s.size());
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) throw NnError::onnx(axis_error(node, axis, s.size()));
  const std::size_t dim = s[a];
  std::vector<std::int64_t> sizes = node.get_ints_attr("split");
  bool given = !sizes.empty();
  if (!given && node.inputs.size() >= 2) {
    if (const Tensor<T>* t = ints::optional_input(node, env, 1)) {
      sizes = ints::of(*t);
      // A size tensor without elements still counts as given, so it must pass the same sum and
      // count checks and does not lead to an equal cut.
      given = true;
    }
  }
  const std::size_t n = node.outputs.size();
  std::vector<std::size_t> pieces;
  if (given) {
    std::size_t sum = 0;
    bool overflow = false;
    for (std::int64_t v : sizes) {
      if (v < 0) throw NnError::onnx("Split: negative size " + std::to_string(v) + " in " + ints::signed_list(sizes));
      overflow = overflow || __builtin_add_overflow(sum, static_cast<std::size_t>(v), &sum);
      pieces.push_back(static_cast<std::size_t>(v));
    }
    // An exact sum keeps every copy below inside x and leaves no position out.
    if (overflow || sum != dim)
      throw NnError::onnx("Split: sizes " + ints::signed_list(sizes) + " do not add up to axis size " +
                          std::to_string(dim));
    if (pieces.size() != n)
      throw NnError::onnx("Split: " + std::to_string(pieces.size()) + " sizes for " + std::to_string(n) + " outputs");
  } else {
    // Also protects the division by n and the n - 1 below.
    if (n == 0) throw NnError::onnx("Split: no outputs and no sizes");
    // Equal pieces of ceil(dim / n), the last one shorter.
    const std::size_t chunk = dim / n + (dim % n != 0);
    std::size_t before_last = 0;
    // Cutting 10 into 4 gives chunk 3 and pieces {3,3,3,1}. Cutting 5 into 4 gives chunk 2, and
    // the first three pieces would need 6, so it is refused.
    if (__builtin_mul_overflow(chunk, n - 1, &before_last) || before_last > dim)
      throw NnError::onnx("Split: axis size " + std::to_string(dim) + " cannot be cut into " + std::to_string(n) +
                          " pieces");
    pieces.assign(n, chunk);
    pieces.back() = dim - before_last;
  }
  std::size_t outer = 1;
  std::size_t inner = 1;
  for (std::int64_t d = 0; d < a; ++d) outer *= s[d];
  for (std::int64_t d = a + 1; d < r; ++d) inner *= s[d];
  const T* p = x.raw();
  std::size_t off = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::size_t len = pieces[k];
    std::vector<std::size_t> shape = s;
    shape[a] = len;
    const std::size_t run = len * inner;  // a part of x, so its count fits
    std::vector<T> out = buffer::reserved<T>(outer * run);
    for (std::size_t o = 0; o < outer && run != 0; ++o) {
      // Here off is where the piece starts on the axis. For x of {2,5} cut into {2,3} on axis 1,
      // the second piece has off = 2, so outer row 1 starts at element 7.
      const T* src = p + (o * dim + off) * inner;
      out.insert(out.end(), src, src + run);
    }
    set_output(node, env, k, Tensor<T>::from_vec_or_fault(std::move(out), std::move(shape)));
    off += len;
  }
}

// The template bodies live in this source file, so other files can link only to the element types
// instantiated here. A new operator defined here needs its own line in the list.
#define ONDREL_SHAPE_OPS(T)                                         \
  template void exec_reshape<T>(const OnnxNode&, Env<T>&);         \
  template void exec_flatten<T>(const OnnxNode&, Env<T>&);         \
  template void exec_squeeze<T>(const OnnxNode&, Env<T>&);         \
  template void exec_unsqueeze<T>(const OnnxNode&, Env<T>&);       \
  template void exec_transpose<T>(const OnnxNode&, Env<T>&);       \
  template void exec_dropout<T>(const OnnxNode&, Env<T>&);         \
  template void exec_concat<T>(const OnnxNode&, Env<T>&);          \
  template void exec_gather<T>(const OnnxNode&, Env<T>&);          \
  template void exec_split<T>(const OnnxNode&, Env<T>&);
ONDREL_SHAPE_OPS(double)
ONDREL_SHAPE_OPS(float)
#undef ONDREL_SHAPE_OPS

}  // namespace ondrel_nn::onnx::executor
