#include "ondrel_signal/convolution.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ondrel_signal/error.hpp"
#include "voveve_zida/cpu.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::convolution {

namespace {

// ---- the interior kernel ----
//
// In the interior of the output every element has the same number of terms,
// and term t of output o is s[t·ss] · v[t·vs + o]: one factor is shared by all
// outputs (broadcast), the other is contiguous across outputs. A block of
// outputs is held in vector registers while t runs, so each lane performs
// exactly acc = acc + s·v in the order of t, the order of the plain double loop.

template <int W, int R>
[[gnu::always_inline]] inline void interior_block(const double* s, std::ptrdiff_t ss, const double* v,
                                                  std::ptrdiff_t vs, std::size_t terms, double* out) {
  typedef double V __attribute__((vector_size(W * sizeof(double))));
  typedef double VU __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));
  V acc[R];
  for (int r = 0; r < R; ++r) acc[r] = V{};
  for (std::size_t t = 0; t < terms; ++t) {
    const std::ptrdiff_t ti = static_cast<std::ptrdiff_t>(t);
    const double sv = s[ti * ss];
    const double* p = v + ti * vs;
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + *reinterpret_cast<const VU*>(p + r * W) * sv;
  }
  for (int r = 0; r < R; ++r) *reinterpret_cast<VU*>(out + r * W) = acc[r];
}

// Fills out[0, count) in blocks of W·R outputs; returns how many it filled.
template <int W, int R>
[[gnu::always_inline]] inline std::size_t interior(const double* s, std::ptrdiff_t ss, const double* v,
                                                   std::ptrdiff_t vs, std::size_t terms, std::size_t count,
                                                   double* out) {
  constexpr std::size_t kBlock = static_cast<std::size_t>(W * R);
  std::size_t o = 0;
  for (; o + kBlock <= count; o += kBlock) interior_block<W, R>(s, ss, v + o, vs, terms, out + o);
  return o;
}

using InteriorFn = std::size_t (*)(const double*, std::ptrdiff_t, const double*, std::ptrdiff_t,
                                   std::size_t, std::size_t, double*);

// Eight accumulators hide the latency of the additions.
#define ONDREL_SIGNAL_INTERIOR_VARIANT(NAME, TARGET, W, R)                                            \
  TARGET std::size_t NAME(const double* s, std::ptrdiff_t ss, const double* v, std::ptrdiff_t vs,     \
                          std::size_t terms, std::size_t count, double* out) {                        \
    return interior<W, R>(s, ss, v, vs, terms, count, out);                                           \
  }
ONDREL_SIGNAL_INTERIOR_VARIANT(interior_baseline, , 2, 8)
ONDREL_SIGNAL_INTERIOR_VARIANT(interior_avx2, __attribute__((target("avx2"))), 4, 8)
ONDREL_SIGNAL_INTERIOR_VARIANT(interior_avx512, __attribute__((target("avx512f"))), 8, 8)
#undef ONDREL_SIGNAL_INTERIOR_VARIANT

InteriorFn best_interior() {
  static const InteriorFn fn = [] {
    if (voveve_zida::cpu::has_avx512f()) return &interior_avx512;
    if (voveve_zida::cpu::has_avx2()) return &interior_avx2;
    return &interior_baseline;
  }();
  return fn;
}

// One output element: sum over i in [lo, hi] of a[i]·b[k − i], i increasing.
double one_output(const double* a, const double* b, std::size_t k, std::size_t lo, std::size_t hi) {
  double acc = 0.0;
  for (std::size_t i = lo; i <= hi; ++i) acc += a[i] * b[k - i];
  return acc;
}

// Full-convolution outputs [first, first + count) of a (n) and b (m).
std::vector<double> full_range(const double* a, std::size_t n, const double* b, std::size_t m,
                               std::size_t first, std::size_t count) {
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(count);
  out.resize(count);
  // Outputs k in [lo_k, hi_k] have every term: i runs over [k − m + 1, k]
  // when b is the shorter signal, over [0, n − 1] otherwise.
  const std::size_t lo_k = std::min(n, m) - 1;
  const std::size_t hi_k = std::max(n, m) - 1;
  const std::size_t begin = std::clamp(lo_k, first, first + count);
  const std::size_t end = std::clamp(hi_k + 1, first, first + count);
  std::size_t done = 0;
  if (begin < end) {
    const std::size_t len = end - begin;
    double* dst = out.data() + (begin - first);
    if (m <= n) {
      // Term t of output k: a[k − m + 1 + t] · b[m − 1 − t].
      done = best_interior()(b + (m - 1), -1, a + (begin - (m - 1)), 1, m, len, dst);
    } else {
      // Term i of output k: a[i] · b[k − i].
      done = best_interior()(a, 1, b + begin, -1, n, len, dst);
    }
  }
  for (std::size_t k = first; k < first + count; ++k) {
    if (k >= begin && k < begin + done) continue;
    const std::size_t lo = k >= m - 1 ? k - (m - 1) : 0;
    const std::size_t hi = std::min(k, n - 1);
    out[k - first] = one_output(a, b, k, lo, hi);
  }
  return out;
}

}  // namespace

Tensor<double> convolve(Samples as, Samples bs, ConvolveMode mode) {
  const double* a = as.data();
  const double* b = bs.data();
  const std::size_t n = as.size(), m = bs.size();
  if (n == 0 || m == 0) throw SignalError::empty_input();
  std::size_t first = 0, count = n + m - 1;
  switch (mode) {
    case ConvolveMode::Full:
      break;
    case ConvolveMode::Same:
      first = (m - 1) / 2;
      count = n;
      break;
    case ConvolveMode::Valid:
      first = std::min(n, m) - 1;
      count = std::max(n, m) - std::min(n, m) + 1;
      break;
  }
  std::vector<double> out = full_range(a, n, b, m, first, count);
  return Tensor<double>::from_vec_or_fault(std::move(out), {count});
}

Tensor<double> convolve(const Tensor<double>& a, const Tensor<double>& b, ConvolveMode mode) {
  if (a.ndim() != 1 || b.ndim() != 1)
    throw SignalError::invalid_parameter("input", "convolve expects 1-D tensors");
  return convolve(a.as_slice(), b.as_slice(), mode);
}

Tensor<double> correlate(Samples a, Samples b, ConvolveMode mode) {
  const std::vector<double> reversed(b.rbegin(), b.rend());
  return convolve(a, reversed, mode);
}

Tensor<double> correlate(const Tensor<double>& a, const Tensor<double>& b, ConvolveMode mode) {
  if (b.ndim() != 1) throw SignalError::invalid_parameter("b", "correlate expects 1-D tensors");
  if (a.ndim() != 1) throw SignalError::invalid_parameter("input", "convolve expects 1-D tensors");
  return correlate(a.as_slice(), b.as_slice(), mode);
}

}  // namespace ondrel_signal::convolution
