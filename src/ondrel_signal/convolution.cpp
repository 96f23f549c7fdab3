#include "ondrel_signal/convolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ondrel_signal/error.hpp"
#include "ondrel_signal/internal/zeros.hpp"
#include "base/ascii.hpp"
#include "base/cancel.hpp"
#include "base/cpu.hpp"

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

// The kernel over `count` outputs, a slice of outputs at a time with a
// cancellation check between slices. Every output is its own sum, so slicing
// changes no value; slices are whole numbers of the widest kernel's blocks, so
// the blocked part fills exactly what one call over all outputs would.
constexpr std::size_t kWidestBlock = 64;
constexpr std::size_t kTermsPerSlice = std::size_t{1} << 22;

std::size_t interior_sliced(InteriorFn kernel, const double* s, std::ptrdiff_t ss, const double* v,
                            std::ptrdiff_t vs, std::size_t terms, std::size_t count, double* out) {
  const std::size_t slice =
      std::max<std::size_t>(1, kTermsPerSlice / std::max<std::size_t>(terms, 1) / kWidestBlock) * kWidestBlock;
  std::size_t done = 0;
  for (std::size_t o = 0; o < count; o += slice) {
    base::check_cancel();
    const std::size_t len = std::min(slice, count - o);
    const std::size_t filled = kernel(s, ss, v + static_cast<std::ptrdiff_t>(o), vs, terms, len, out + o);
    done += filled;
    if (filled < len) break;  // only the last slice can end short
  }
  return done;
}

InteriorFn best_interior() {
  static const InteriorFn fn = [] {
    if (base::cpu::has_avx512f()) return &interior_avx512;
    if (base::cpu::has_avx2()) return &interior_avx2;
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

// Outputs [first, first + count) that the blocked kernel did not fill (from
// `filled_begin`, `filled` of them), each summed over its own range of terms.
void remaining_outputs(const double* a, std::size_t n, const double* b, std::size_t m, std::size_t first,
                       std::size_t count, std::size_t filled_begin, std::size_t filled, double* out) {
  base::CancelCounter cancel;
  for (std::size_t k = first; k < first + count; ++k) {
    if (k >= filled_begin && k < filled_begin + filled) continue;
    const std::size_t lo = k >= m - 1 ? k - (m - 1) : 0;
    const std::size_t hi = std::min(k, n - 1);
    cancel.add(hi - lo + 1);
    out[k - first] = one_output(a, b, k, lo, hi);
  }
}

bool all_finite(const double* v, std::size_t n) {
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) finite &= std::isfinite(v[i]);
  return finite;
}

// Full-convolution outputs [first, first + count) of a (n) and b (m).
//
// When the shorter signal is finite, the longer one is read from a copy
// padded with (shorter − 1) zeros on each side, so that every output has the
// same number of terms and the whole range runs through the blocked kernel.
// The extra terms are leading and trailing zero products, which leave a sum
// started at +0.0 unchanged. (A non-finite factor would make them NaN; then
// only the outputs with every term are blocked and the rest are summed over
// their own ranges.)
std::vector<double> full_range(const double* a, std::size_t n, const double* b, std::size_t m,
                               std::size_t first, std::size_t count) {
  std::vector<double> out = internal::zeros<double>(count);
  const bool b_shorter = m <= n;
  const std::size_t shorter = std::min(n, m);
  const InteriorFn kernel = best_interior();
  std::size_t begin = first, done = 0;
  if (all_finite(b_shorter ? b : a, shorter)) {
    const double* longer = b_shorter ? a : b;
    const std::size_t len = std::max(n, m);
    std::vector<double> padded(len + 2 * (shorter - 1), 0.0);
    std::copy(longer, longer + len, padded.begin() + static_cast<std::ptrdiff_t>(shorter - 1));
    if (b_shorter) {
      // Term t of output k: a[k − m + 1 + t] · b[m − 1 − t], a read at padded[k + t].
      done = interior_sliced(kernel, b + (m - 1), -1, padded.data() + first, 1, m, count, out.data());
    } else {
      // Term i of output k: a[i] · b[k − i], b read at padded[k − i + n − 1].
      done = interior_sliced(kernel, a, 1, padded.data() + (n - 1) + first, -1, n, count, out.data());
    }
  } else {
    // Outputs k in [min(n, m) − 1, max(n, m) − 1] have every term.
    begin = std::clamp(shorter - 1, first, first + count);
    const std::size_t end = std::clamp(std::max(n, m), first, first + count);
    if (begin < end) {
      double* dst = out.data() + (begin - first);
      if (b_shorter)
        done = interior_sliced(kernel, b + (m - 1), -1, a + (begin - (m - 1)), 1, m, end - begin, dst);
      else
        done = interior_sliced(kernel, a, 1, b + begin, -1, n, end - begin, dst);
    }
  }
  remaining_outputs(a, n, b, m, first, count, begin, done, out.data());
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

std::optional<ConvolveMode> convolve_mode_named(std::string_view name) noexcept {
  if (base::ascii::equals_nocase(name, "full")) return ConvolveMode::Full;
  if (base::ascii::equals_nocase(name, "same")) return ConvolveMode::Same;
  if (base::ascii::equals_nocase(name, "valid")) return ConvolveMode::Valid;
  return std::nullopt;
}

}  // namespace ondrel_signal::convolution
