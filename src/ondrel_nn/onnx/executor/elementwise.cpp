/*
 * Computes the broadcasting operators by reducing each one to runs over contiguous output. The
 * operand shapes are first combined into a result shape and its size is checked; make_plan then
 * turns the shapes into merged dimensions with one stride list per operand, and walk steps through
 * them, handing each inner run to a callback. The arithmetic operators append their runs to a
 * reserved vector, while Where writes by output offset. Both skip the plan when the result has no
 * elements.
 */
#include "ondrel_nn/onnx/executor/elementwise.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <iterator>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/broadcast.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

// The output walked as a few long runs: axes of size 1 dropped, and
// neighbouring axes merged wherever every operand steps through both as one,
// so equal shapes become one run and a row operand one run per row. The inner
// run's stride is 0 or 1 for every operand.
template <std::size_t N>
struct Plan {
  // Outermost dimension first; strides[k] has one entry per entry of dims, counted in elements of
  // operand k.
  Shape dims;
  std::array<Shape, N> strides;
};

// Example: out {2,3,4} with operands {2,3,4} and {4} gives full strides {12,4,1} and {0,0,1}. Axes
// 0 and 1 merge, since 12 = 4 * 3 and 0 = 0 * 3. Axis 2 does not, since the second operand has 0
// and not 1 * 4. The plan is dims {6,4} with strides {4,1} and {0,1}: six runs of four.
template <std::size_t N>
Plan<N> make_plan(const Shape& out, const std::array<const Shape*, N>& shapes) {
  const std::size_t r = out.size();
  std::array<Shape, N> full;
  for (std::size_t k = 0; k < N; ++k) {
    const Shape& s = *shapes[k];
    const Shape st = compute_strides(s);
    full[k].assign(r, 0);
    // Shapes align on the right, so missing leading axes keep stride 0. An axis of size 1 also
    // gets 0, which makes its single element repeat. No operand may have more axes than out, or
    // the subtraction would wrap.
    for (std::size_t j = 0; j < s.size(); ++j) full[k][j + (r - s.size())] = s[j] == 1 ? 0 : st[j];
  }
  Plan<N> p;
  for (std::size_t i = 0; i < r; ++i) {
    if (out[i] == 1) continue;
    bool merge = !p.dims.empty();
    for (std::size_t k = 0; k < N && merge; ++k) merge = p.strides[k].back() == full[k][i] * out[i];
    if (merge) {
      p.dims.back() *= out[i];
      // The merged dimension advances by the finer stride of the axis just absorbed.
      for (std::size_t k = 0; k < N; ++k) p.strides[k].back() = full[k][i];
    } else {
      p.dims.push_back(out[i]);
      for (std::size_t k = 0; k < N; ++k) p.strides[k].push_back(full[k][i]);
    }
  }
  // A scalar result, or one whose axes all have size 1, still needs one run of one element.
  if (p.dims.empty()) {
    p.dims.push_back(1);
    for (std::size_t k = 0; k < N; ++k) p.strides[k].push_back(0);
  }
  return p;
}

// Calls run(out_offset, offsets, n, inner_strides) once per inner run, in row-major order.
template <std::size_t N, class Run>
void walk(const Plan<N>& p, Run&& run) {
  const std::size_t r = p.dims.size();
  if (r == 0) return;  // a plan always holds at least one dimension
  const std::size_t n = p.dims[r - 1];
  std::array<std::size_t, N> inner{};
  for (std::size_t k = 0; k < N; ++k) inner[k] = p.strides[k][r - 1];
  std::size_t outer = 1;
  for (std::size_t i = 0; i + 1 < r; ++i) outer *= p.dims[i];
  Shape idx(r - 1, 0);
  std::array<std::size_t, N> off{};
  std::size_t at = 0;
  for (std::size_t o = 0; o < outer; ++o) {
    // Output is dense, so its offset grows by n per run, whatever the operands do.
    run(at, off, n, inner);
    at += n;
    // Counts like an odometer, with the innermost outer axis moving fastest. An axis that has not
    // reached its end ends the carry.
    for (std::size_t a = r - 1; a-- > 0;) {
      if (++idx[a] < p.dims[a]) {
        for (std::size_t k = 0; k < N; ++k) off[k] += p.strides[k][a];
        break;
      }
      // A finished axis has moved dims - 1 times, and that distance is taken back before the carry
      // goes on. With size 3 and stride 4 the offsets were 0, 4, 8; idx is now 3, so 2 * 4 = 8 is
      // subtracted.
      for (std::size_t k = 0; k < N; ++k) off[k] -= (idx[a] - 1) * p.strides[k][a];
      idx[a] = 0;
    }
  }
}

// Element i of one run, f(a[i or 0], b[i or 0]), as a random-access range:
// appending it to the reserved result builds each element once, in place,
// without first filling the buffer with zeros.
template <class T, class F, bool StepA, bool StepB>
struct RunIter {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;
  // The base pointers stay fixed and only i moves, so distance and comparison use i alone and make
  // sense only between iterators of the same run.
  const T* a;
  const T* b;
  std::ptrdiff_t i;
  // Held by value. The lambdas passed in capture nothing, which keeps the iterator assignable; a
  // capturing lambda would not.
  F f;
  T operator*() const { return f(a[StepA ? i : 0], b[StepB ? i : 0]); }
  T operator[](std::ptrdiff_t k) const { return f(a[StepA ? i + k : 0], b[StepB ? i + k : 0]); }
  RunIter& operator++() { ++i; return *this; }
  RunIter operator++(int) { RunIter r = *this; ++i; return r; }
  RunIter& operator--() { --i; return *this; }
  RunIter operator--(int) { RunIter r = *this; --i; return r; }
  RunIter& operator+=(std::ptrdiff_t k) { i += k; return *this; }
  RunIter& operator-=(std::ptrdiff_t k) { i -= k; return *this; }
  RunIter operator+(std::ptrdiff_t k) const { RunIter r = *this; r.i += k; return r; }
  friend RunIter operator+(std::ptrdiff_t k, RunIter r) { r.i += k; return r; }
  RunIter operator-(std::ptrdiff_t k) const { RunIter r = *this; r.i -= k; return r; }
  std::ptrdiff_t operator-(const RunIter& o) const { return i - o.i; }
  bool operator==(const RunIter& o) const { return i == o.i; }
  auto operator<=>(const RunIter& o) const { return i <=> o.i; }
};

template <bool StepA, bool StepB, class T, class F>
void append_run(std::vector<T>& out, const T* a, const T* b, std::size_t n, F f) {
  using It = RunIter<T, F, StepA, StepB>;
  // Random-access iterators let insert learn the length by subtraction, and the caller's reserve
  // means no reallocation occurs along the way.
  out.insert(out.end(), It{a, b, 0, f}, It{a, b, static_cast<std::ptrdiff_t>(n), f});
}

template <class T, class F>
Tensor<T> broadcast_binary(const OnnxNode& node, const Env<T>& env, const Tensor<T>& a, const Tensor<T>& b, F f) {
  Shape out = broadcast_shape(a.shape(), b.shape());
  const std::size_t total = checked_total(node, env, out);
  std::vector<T> data;
  data.reserve(total);
  if (total > 0) {
    const Plan<2> plan = make_plan<2>(out, {&a.shape(), &b.shape()});
    const T* pa = a.raw();
    const T* pb = b.raw();
    // Appending is correct only because walk visits runs in row-major output order; the output
    // offset is therefore ignored.
    walk(plan, [&](std::size_t, const std::array<std::size_t, 2>& off, std::size_t n,
                   const std::array<std::size_t, 2>& in) {
      const T* x = pa + off[0];
      const T* y = pb + off[1];
      // Inner strides are 0 or 1, so a nonzero test selects the variant once per run and the
      // element loop needs no stride arithmetic.
      if (in[0] && in[1]) append_run<true, true>(data, x, y, n, f);
      else if (in[0]) append_run<true, false>(data, x, y, n, f);
      else if (in[1]) append_run<false, true>(data, x, y, n, f);
      else append_run<false, false>(data, x, y, n, f);
    });
  }
  return Tensor<T>::from_vec_or_fault(std::move(data), std::move(out));
}

}  // namespace

template <class T>
void exec_arith(Arith op, const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& a = get_input(node, env, 0);
  const Tensor<T>& b = get_input(node, env, 1);
  Tensor<T> r;
  switch (op) {
    case Arith::Add: r = broadcast_binary(node, env, a, b, [](T x, T y) { return x + y; }); break;
    case Arith::Sub: r = broadcast_binary(node, env, a, b, [](T x, T y) { return x - y; }); break;
    case Arith::Mul: r = broadcast_binary(node, env, a, b, [](T x, T y) { return x * y; }); break;
    case Arith::Div: r = broadcast_binary(node, env, a, b, [](T x, T y) { return x / y; }); break;
  }
  // Stored after the last read of a and b, so the output may carry the name of an input.
  set_output(node, env, 0, std::move(r));
}

template <class T>
void exec_where(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& c = get_input(node, env, 0);
  const Tensor<T>& x = get_input(node, env, 1);
  const Tensor<T>& y = get_input(node, env, 2);
  // Broadcasting goes in two steps: condition {3,1} with branches {1,4} and {4} gives {1,4} first,
  // then {3,4}.
  const Shape xy = broadcast_shape(x.shape(), y.shape());
  Shape out = broadcast_shape(c.shape(), xy);
  const std::size_t total = checked_total(node, env, out);
  std::vector<T> data(total);
  if (total > 0) {
    const Plan<3> plan = make_plan<3>(out, {&c.shape(), &x.shape(), &y.shape()});
    T* o = data.data();
    const T* pc = c.raw();
    const T* px = x.raw();
    const T* py = y.raw();
    walk(plan, [&](std::size_t at, const std::array<std::size_t, 3>& off, std::size_t n,
                   const std::array<std::size_t, 3>& in) {
      const T* cc = pc + off[0];
      const T* xx = px + off[1];
      const T* yy = py + off[2];
      // Multiplying by a stride of 0 or 1 replaces the separate variants used for two operands.
      for (std::size_t i = 0; i < n; ++i) o[at + i] = cc[i * in[0]] > T(0) ? xx[i * in[1]] : yy[i * in[2]];
    });
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(data), std::move(out)));
}

template void exec_arith<double>(Arith, const OnnxNode&, Env<double>&);
template void exec_arith<float>(Arith, const OnnxNode&, Env<float>&);
template void exec_where<double>(const OnnxNode&, Env<double>&);
template void exec_where<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
