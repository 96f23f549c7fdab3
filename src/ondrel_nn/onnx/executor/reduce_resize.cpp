/*
 * Computes Resize on NCHW images and the reductions to a sum or a mean. Resize settles the output
 * height and width from the sizes or scales input, works out once per axis which inputs each
 * output position samples, and then builds the result row by row from those tables. Reduction
 * gives every input dimension a step in the output, 0 where it is reduced, and walks the input
 * once in storage order, adding as it goes; a mean is divided at the end. Both check the output
 * size before allocating and are instantiated for double and float.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/ints.hpp"
#include "ondrel_nn/onnx/executor/shape_ops.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

// Truncation toward zero; negative and NaN give 0, values beyond the word saturate.
std::size_t to_size(double v) {
  // Written as a negation so that NaN, which fails every comparison, ends up here too.
  if (!(v > 0)) return 0;
  // This is 2^64. SIZE_MAX itself has no exact double and would round up to it, and converting a
  // value this large to an integer is undefined.
  if (v >= 18446744073709551616.0) return SIZE_MAX;
  return static_cast<std::size_t>(v);
}

// Where the output of size `out` samples the input of size `in`.
struct Taps {
  // One entry per output position. Nearest sampling fills only lo; linear sampling blends lo and
  // hi, with frac as the weight of hi.
  std::vector<std::size_t> lo, hi;
  std::vector<double> frac;
};

// Maps the centre of each output position back to the input: 4 inputs to 6 outputs give 0, 1, 1,
// 2, 3, 3. `in` must not be 0, as in − 1 would wrap.
Taps nearest_taps(std::size_t in, std::size_t out) {
  Taps t;
  t.lo.resize(out);
  const double a = static_cast<double>(in);
  const double b = static_cast<double>(out);
  for (std::size_t o = 0; o < out; ++o) t.lo[o] = std::min(in - 1, to_size((static_cast<double>(o) + 0.5) * a / b));
  return t;
}

// Lines up the first and last positions of both sides. From 3 inputs to 5 outputs c runs 0, 0.5,
// 1, 1.5, 2; the last has lo = 2, and hi is held at 2 to stay inside. A single output samples
// position 0, which avoids a division by 0. As above, `in` must not be 0.
Taps linear_taps(std::size_t in, std::size_t out) {
  Taps t;
  t.lo.resize(out);
  t.hi.resize(out);
  t.frac.resize(out);
  for (std::size_t o = 0; o < out; ++o) {
    const double c = out >= 2 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0;
    const double f = std::floor(c);
    t.lo[o] = static_cast<std::size_t>(f);
    t.hi[o] = std::min(in - 1, t.lo[o] + 1);
    t.frac[o] = c - f;
  }
  return t;
}

// One input row added into its output row: independent lanes, so the widest
// vectors the processor has pay off.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_row(double* __restrict o,
                                                                          const double* __restrict s, std::size_t n) {
  // __restrict promises that the two rows do not overlap; callers have to keep to that.
  for (std::size_t i = 0; i < n; ++i) o[i] += s[i];
}
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_row(float* __restrict o,
                                                                          const float* __restrict s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] += s[i];
}

}  // namespace

template <class T>
void exec_resize(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  if (x.shape().size() != 4) throw NnError::onnx("Resize: only 4-D (NCHW) tensors supported");
  const std::size_t n = x.shape()[0], c = x.shape()[1], h = x.shape()[2], w = x.shape()[3];

  // A missing attribute, or one that is not a string, leaves this default.
  std::string mode = "nearest";
  if (const OnnxAttributeValue* v = node.get_attr("mode"))
    if (const auto* s = std::get_if<std::string>(v)) mode = *s;
  const bool linear = mode == "linear" || mode == "bilinear";
  if (!linear && mode != "nearest") throw NnError::onnx("Resize: unsupported mode " + mode);
  if (mode == "linear") {
    // Only the aligned-corner mapping is computed; ONNX's default is half_pixel.
    std::string ctm = "half_pixel";
    // Since the default is half_pixel, linear mode without this attribute is refused as well.
    if (const OnnxAttributeValue* v = node.get_attr("coordinate_transformation_mode"))
      if (const auto* s = std::get_if<std::string>(v)) ctm = *s;
    if (ctm != "align_corners")
      throw NnError::onnx("Resize: linear mode supports only coordinate_transformation_mode align_corners, got " + ctm);
  }

  // Stays the input's own size when neither scales nor sizes is given.
  std::size_t oh = h, ow = w;
  auto by_scales = [&] {
    const Tensor<T>* sc = ints::optional_input(node, env, 2);
    if (!sc) return;
    if (sc->numel() != 4) throw NnError::onnx("Resize: scales tensor must have 4 elements");
    // Only the height and width entries are used. A height of 5 scaled by 1.5 gives 7.5 and is cut
    // to 7.
    oh = to_size(static_cast<double>(h) * static_cast<double>(sc->raw()[2]));
    ow = to_size(static_cast<double>(w) * static_cast<double>(sc->raw()[3]));
  };
  if (node.inputs.size() == 3) {
    by_scales();
  } else if (node.inputs.size() >= 4) {
    // When sizes is there it decides alone, and scales is not consulted.
    if (const Tensor<T>* sz = ints::optional_input(node, env, 3)) {
      if (sz->numel() != 4) throw NnError::onnx("Resize: sizes tensor must have 4 elements");
      oh = to_size(static_cast<double>(sz->raw()[2]));
      ow = to_size(static_cast<double>(sz->raw()[3]));
    } else {
      by_scales();
    }
  }
  // Also catches negative and NaN scales or sizes, which to_size has turned into 0.
  if (oh == 0 || ow == 0) throw NnError::onnx("Resize: output dimensions must be > 0");
  std::vector<std::size_t> shape{n, c, oh, ow};
  const std::size_t total = checked_total(node, env, shape);
  const std::size_t planes = n * c;
  // Both tap builders compute in − 1, so an empty plane must be stopped before them. Without
  // planes there is nothing to sample, and total is 0.
  if (planes != 0 && (h == 0 || w == 0))
    throw NnError::onnx("Resize: cannot resize an empty " + std::to_string(h) + "x" + std::to_string(w) +
                        " plane to " + std::to_string(oh) + "x" + std::to_string(ow));

  // Each output row is made in a small buffer that stays in cache, then
  // appended once to a result backed by huge pages.
  std::vector<T> y = voveve_zida::tensor::buffer::reserved<T>(total);
  std::vector<T> row_buf(total == 0 ? 0 : ow);
  const T* p = x.raw();
  if (total == 0) {
    // Nothing to sample, and no source row to map onto.
  } else if (!linear) {
    const Taps ty = nearest_taps(h, oh), tx = nearest_taps(w, ow);
    for (std::size_t pl = 0; pl < planes; ++pl) {
      const T* plane = p + pl * h * w;
      for (std::size_t oy = 0; oy < oh; ++oy) {
        const T* row = plane + ty.lo[oy] * w;
        T* dst = row_buf.data();
        for (std::size_t ox = 0; ox < ow; ++ox) dst[ox] = row[tx.lo[ox]];
        // planes · oh rows of ow values make up exactly the reserved total, so the appends do not
        // reallocate.
        y.insert(y.end(), row_buf.begin(), row_buf.end());
      }
    }
  } else {
    const Taps ty = linear_taps(h, oh), tx = linear_taps(w, ow);
    for (std::size_t pl = 0; pl < planes; ++pl) {
      const T* plane = p + pl * h * w;
      for (std::size_t oy = 0; oy < oh; ++oy) {
        const T* r0 = plane + ty.lo[oy] * w;
        const T* r1 = plane + ty.hi[oy] * w;
        const double dy = ty.frac[oy];
        T* dst = row_buf.data();
        for (std::size_t ox = 0; ox < ow; ++ox) {
          const std::size_t x0 = tx.lo[ox], x1 = tx.hi[ox];
          const double dx = tx.frac[ox];
          // The four neighbours are weighted in double for either element type and rounded to T
          // once, below. With r0 = {1, 3}, r1 = {5, 7}, dy = 0.5 and dx = 0.25 the terms are
          // 0.375, 0.375, 1.875 and 0.875, which add up to 3.5.
          const double v = ((static_cast<double>(r0[x0]) * (1 - dy) * (1 - dx) + static_cast<double>(r0[x1]) * (1 - dy) * dx) +
                            static_cast<double>(r1[x0]) * dy * (1 - dx)) +
                           static_cast<double>(r1[x1]) * dy * dx;
          dst[ox] = static_cast<T>(v);
        }
        y.insert(y.end(), row_buf.begin(), row_buf.end());
      }
    }
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(y), std::move(shape)));
}

template <class T>
void exec_reduce(Reduce op, const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const auto& s = x.shape();
  const std::size_t nd = s.size();
  const bool keep = node.get_int_attr("keepdims", 1) != 0;
  // The attribute takes precedence; the axes input is read only when the attribute is missing or
  // empty.
  std::vector<std::int64_t> axes = node.get_ints_attr("axes");
  bool listed = !axes.empty();
  if (!listed && node.inputs.size() >= 2)
    if (const Tensor<T>* a = ints::optional_input(node, env, 1)) {
      axes = ints::of(*a);
      listed = true;
    }
  if (!listed && node.get_int_attr("noop_with_empty_axes", 0) != 0) {
    set_output(node, env, 0, Tensor<T>(x));
    return;
  }
  // Without listed axes every dimension starts out as reduced.
  std::vector<bool> reduced(nd, !listed);
  for (std::int64_t a : axes) {
    const std::int64_t k = a < 0 ? a + static_cast<std::int64_t>(nd) : a;
    // An axis outside the rank is passed over, and one listed twice sets the same flag, so it
    // enters count once.
    if (k >= 0 && static_cast<std::uint64_t>(k) < nd) reduced[k] = true;
  }
  std::vector<std::size_t> shape;
  std::size_t count = 1;  // inputs per output
  // Shape [2, 3, 4] reduced over axis 1 becomes [2, 1, 4] with keepdims and [2, 4] without, with
  // count 3 in both cases.
  for (std::size_t d = 0; d < nd; ++d) {
    if (!reduced[d]) shape.push_back(s[d]);
    else if (keep) shape.push_back(1);
    if (reduced[d]) count *= s[d];
  }
  // Reducing everything without keepdims gives shape [1], not a 0-D tensor.
  if (shape.empty()) shape.push_back(1);
  std::vector<T> y(checked_total(node, env, shape), T(0));
  const T* p = x.raw();
  // A 0-D input has no last dimension for the walk below to index.
  if (nd == 0) {
    y[0] += p[0];
  } else if (x.numel() != 0) {
    // Each input dimension's step in the output (0 when reduced), then a
    // row-major walk that adds every input into its output in ascending order.
    std::vector<std::size_t> step(nd, 0);
    std::size_t st = 1;
    for (std::size_t d = nd; d-- > 0;)
      if (!reduced[d]) {
        // For [2, 3, 4] reduced over axis 1 the steps are 4, 0 and 1. They are built from the kept
        // input sizes, so keepdims makes no difference to them.
        step[d] = st;
        st *= s[d];
      }
    const std::size_t last = s[nd - 1];
    const std::size_t ls = step[nd - 1];
    std::vector<std::size_t> idx(nd, 0);
    std::size_t base = 0;
    T* out = y.data();
    for (std::size_t f = 0; f < x.numel(); f += last) {
      const T* in = p + f;
      // With the last dimension reduced, a whole input row goes into one output element. Otherwise
      // its step is 1, the output row is contiguous, and add_row can take it.
      if (ls == 0) {
        T acc = out[base];
        for (std::size_t i = 0; i < last; ++i) acc += in[i];
        out[base] = acc;
      } else {
        add_row(out + base, in, last);
      }
      // Advances the outer indices like an odometer, keeping base in step. With steps 4, 0, 1 the
      // first three rows all go to base 0; then index 1 wraps, index 0 moves on, and base becomes
      // 4.
      for (std::size_t d = nd - 1; d-- > 0;) {
        base += step[d];
        if (++idx[d] < s[d]) break;
        base -= step[d] * s[d];
        idx[d] = 0;
      }
    }
  }
  // count is 0 when a reduced dimension is empty; the outputs then keep their 0 and are not
  // divided by it.
  if (op == Reduce::Mean && count != 0) {
    const T div = static_cast<T>(count);
    for (T& v : y) v /= div;
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(y), std::move(shape)));
}

template void exec_resize<double>(const OnnxNode&, Env<double>&);
template void exec_resize<float>(const OnnxNode&, Env<float>&);
template void exec_reduce<double>(Reduce, const OnnxNode&, Env<double>&);
template void exec_reduce<float>(Reduce, const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
