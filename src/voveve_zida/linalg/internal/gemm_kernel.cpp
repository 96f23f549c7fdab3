#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "base/cancel.hpp"
#include "base/cpu.hpp"

namespace voveve_zida::linalg::blas::detail {
namespace {

// Buffers of packed panels, aligned for whole-vector loads.
template <class T>
struct AlignedBuffer {
  T* ptr = nullptr;
  explicit AlignedBuffer(std::size_t count)
      : ptr(static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t{64}))) {}
  ~AlignedBuffer() { ::operator delete[](ptr, std::align_val_t{64}); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

// Multiply-adds between two questions to the host in the row loops (about a
// millisecond of work).
constexpr std::uint64_t kCancelStride = std::uint64_t{1} << 22;

// Which NaN an operation with two NaN operands returns depends on their order
// (x86 returns the first), and the compilers order the operands of a sum or
// product as register allocation suits each instruction set. Whether a result
// is NaN does not depend on that order, nor does its value when every NaN met
// is the one the processor makes of an invalid operation (inf - inf, 0 · inf):
// the quiet NaN with the sign bit set. So, for the callers that ask for it
// (GemmNaN), when A, B or the C added to may hold a NaN of another kind, every
// NaN the product leaves in C is written as that one, and every instruction
// set gives the same bits.
template <class T>
inline constexpr T kOneNaN = -std::numeric_limits<T>::quiet_NaN();

template <class T>
[[gnu::always_inline]] inline T one_nan(T x) {
  return x != x ? kOneNaN<T> : x;
}

// The same on a vector: a compare and a blend.
template <class T, class V>
[[gnu::always_inline]] inline void one_nan_lanes(V& x) {
  const V nan = V{} + kOneNaN<T>;
  x = x != x ? nan : x;
}

// The register tile: MR rows of C, each NV vectors of W lanes, held in
// registers while p runs over one packed block. Each lane performs exactly
// acc = acc + b·s with s = a·alpha taken from the packed A panel. After the
// last block, when NaNs of other kinds may have met (`make_nan_one`), every
// NaN is made the one.
template <class T, int W, int MR, int NV>
[[gnu::always_inline]] inline void micro_tile(std::size_t kc, const T* __restrict ap,
                                              const T* __restrict bp, T* c, std::size_t ldc,
                                              bool make_nan_one) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr int NR = W * NV;
  V acc[MR][NV];
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = *reinterpret_cast<const VU*>(c + r * ldc + v * W);
  for (std::size_t p = 0; p < kc; ++p) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = *reinterpret_cast<const V*>(bp + v * W);
    for (int r = 0; r < MR; ++r) {
      const T s = ap[r];
      for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + bv[v] * s;
    }
    ap += MR;
    bp += NR;
  }
  if (make_nan_one)
    for (int r = 0; r < MR; ++r)
      for (int v = 0; v < NV; ++v) one_nan_lanes<T>(acc[r][v]);
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) *reinterpret_cast<VU*>(c + r * ldc + v * W) = acc[r][v];
}

// Packs rows [0, mc) × columns [0, kc) of A (leading dimension lda) into
// MR-row panels, p-major inside a panel, each value already multiplied by
// alpha. Rows past mc are padded with zeros; their results are discarded.
template <class T, int MR>
[[gnu::always_inline]] inline void pack_a(std::size_t mc, std::size_t kc, const T* a,
                                          std::size_t lda, T alpha, T* out) {
  for (std::size_t i0 = 0; i0 < mc; i0 += MR) {
    const std::size_t rows = std::min<std::size_t>(MR, mc - i0);
    if (rows == MR) {
      for (std::size_t p = 0; p < kc; ++p)
        for (int r = 0; r < MR; ++r) out[p * MR + r] = a[(i0 + r) * lda + p] * alpha;
    } else {
      for (std::size_t p = 0; p < kc; ++p) {
        for (std::size_t r = 0; r < rows; ++r) out[p * MR + r] = a[(i0 + r) * lda + p] * alpha;
        for (std::size_t r = rows; r < MR; ++r) out[p * MR + r] = T(0);
      }
    }
    out += kc * MR;
  }
}

// Packs rows [0, kc) × columns [0, nc) of B into NR-column panels.
template <class T, int NR>
[[gnu::always_inline]] inline void pack_b(std::size_t kc, std::size_t nc, const T* b,
                                          std::size_t ldb, T* out) {
  for (std::size_t j0 = 0; j0 < nc; j0 += NR) {
    const std::size_t cols = std::min<std::size_t>(NR, nc - j0);
    if (cols == NR) {
      for (std::size_t p = 0; p < kc; ++p) std::memcpy(out + p * NR, b + p * ldb + j0, NR * sizeof(T));
    } else {
      for (std::size_t p = 0; p < kc; ++p) {
        std::memcpy(out + p * NR, b + p * ldb + j0, cols * sizeof(T));
        for (std::size_t j = cols; j < NR; ++j) out[p * NR + j] = T(0);
      }
    }
    out += kc * NR;
  }
}

// Whether n packed values (a panel just written, still in cache, 64-byte
// aligned) hold a NaN: a compare and an OR per vector of W lanes.
template <class T, int W>
[[gnu::always_inline]] inline bool holds_nan(const T* p, std::size_t n) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  using Bits = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  typedef Bits B __attribute__((vector_size(W * sizeof(T))));
  B found{};
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    const V v = *reinterpret_cast<const V*>(p + i);
    found |= (B)(v != v);
  }
  Bits any = 0;
  for (int lane = 0; lane < W; ++lane) any |= found[lane];
  for (; i < n; ++i) any |= p[i] != p[i];
  return any != 0;
}

// Blocked product: the p blocks of one column block run in ascending order,
// and C is read back from memory between blocks, so each element still sees
// its terms in ascending p. The packed panels tell whether a NaN comes in;
// every panel a tile uses is packed before its last block, and C's own NaNs
// are ruled out by a zeroed C (GemmNaN::one_zeroed_c).
template <class T, int W, int MR, int NV, std::size_t MC, std::size_t KC, std::size_t NC>
[[gnu::always_inline]] inline void blocked(std::size_t m, std::size_t n, std::size_t k, T alpha,
                                           const T* a, std::size_t lda, const T* b,
                                           std::size_t ldb, T* c, std::size_t ldc, GemmNaN nan) {
  constexpr int NR = W * NV;
  const std::size_t nc_max = std::min<std::size_t>(NC, (n + NR - 1) / NR * NR);
  const std::size_t mc_max = std::min<std::size_t>(MC, (m + MR - 1) / MR * MR);
  const std::size_t kc_max = std::min<std::size_t>(KC, k);
  AlignedBuffer<T> bpack(kc_max * nc_max);
  AlignedBuffer<T> apack(kc_max * mc_max);
  alignas(64) T edge[MR * NR];
  // The one-NaN pass costs a compare and a blend per element of C, noting
  // NaNs while packing about as much per element of A and B. A zeroed C takes
  // the cheaper: the pass only when a packed panel held a NaN, or always.
  const bool want_one = nan != GemmNaN::as_made;
  bool nan_in = nan == GemmNaN::one || (nan == GemmNaN::one_zeroed_c && k * (m + n) >= m * n);
  for (std::size_t jc = 0; jc < n; jc += NC) {
    const std::size_t nc = std::min(NC, n - jc);
    for (std::size_t pc = 0; pc < k; pc += KC) {
      const std::size_t kc = std::min(KC, k - pc);
      const bool last = pc + kc == k;
      pack_b<T, NR>(kc, nc, b + pc * ldb + jc, ldb, bpack.ptr);
      if (want_one && !nan_in) nan_in = holds_nan<T, W>(bpack.ptr, (nc + NR - 1) / NR * NR * kc);
      for (std::size_t ic = 0; ic < m; ic += MC) {
        // One row block is at most MC·KC·NC multiply-adds (a few milliseconds):
        // the place where a long product can be stopped. A product of one
        // block (the many small ones of a network) never asks.
        if ((jc | pc | ic) != 0) base::check_cancel();
        const std::size_t mc = std::min(MC, m - ic);
        pack_a<T, MR>(mc, kc, a + ic * lda + pc, lda, alpha, apack.ptr);
        if (want_one && !nan_in) nan_in = holds_nan<T, W>(apack.ptr, (mc + MR - 1) / MR * MR * kc);
        const bool make_nan_one = want_one && last && nan_in;
        for (std::size_t jr = 0; jr < nc; jr += NR) {
          const std::size_t cols = std::min<std::size_t>(NR, nc - jr);
          const T* bp = bpack.ptr + (jr / NR) * kc * NR;
          for (std::size_t ir = 0; ir < mc; ir += MR) {
            const std::size_t rows = std::min<std::size_t>(MR, mc - ir);
            const T* ap = apack.ptr + (ir / MR) * kc * MR;
            T* ct = c + (ic + ir) * ldc + jc + jr;
            if (rows == MR && cols == NR) {
              micro_tile<T, W, MR, NV>(kc, ap, bp, ct, ldc, make_nan_one);
            } else {
              for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(edge + r * NR, ct + r * ldc, cols * sizeof(T));
              micro_tile<T, W, MR, NV>(kc, ap, bp, edge, NR, make_nan_one);
              for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(ct + r * ldc, edge + r * NR, cols * sizeof(T));
            }
          }
        }
      }
    }
  }
}

// The reference loop nest, used for small products where packing costs more
// than it saves; the compiler vectorises the innermost loop across j. When
// asked (`make_nan_one`), the last term of a row makes its NaNs the one, in
// the same pass.
template <class T>
[[gnu::always_inline]] inline void plain(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
                                         std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc,
                                         bool make_nan_one) {
  // Thin products (fewer than 4 rows or 8 columns) of any length come here.
  base::CancelCounter cancel(kCancelStride);
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n * k);
    T* crow = c + i * ldc;
    const std::size_t plain_terms = make_nan_one ? k - 1 : k;
    for (std::size_t p = 0; p < plain_terms; ++p) {
      const T s = a[i * lda + p] * alpha;
      const T* brow = b + p * ldb;
      for (std::size_t j = 0; j < n; ++j) crow[j] = crow[j] + brow[j] * s;
    }
    if (!make_nan_one) continue;
    const T s = a[i * lda + k - 1] * alpha;
    const T* brow = b + (k - 1) * ldb;
    for (std::size_t j = 0; j < n; ++j) crow[j] = one_nan(crow[j] + brow[j] * s);
  }
}

// Integer products wrap; unsigned arithmetic gives the two's-complement
// result without undefined behaviour, and any summation order is exact.
template <class T>
void plain_wrapping(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
                    std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc) {
  using U = std::make_unsigned_t<T>;
  const U ua = static_cast<U>(alpha);
  base::CancelCounter cancel(kCancelStride);
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n * k);
    U* crow = reinterpret_cast<U*>(c + i * ldc);
    for (std::size_t p = 0; p < k; ++p) {
      const U s = static_cast<U>(static_cast<U>(a[i * lda + p]) * ua);
      const U* brow = reinterpret_cast<const U*>(b + p * ldb);
      for (std::size_t j = 0; j < n; ++j) crow[j] = static_cast<U>(crow[j] + brow[j] * s);
    }
  }
}

// One entry point per (type, instruction set). The tile shapes keep the
// accumulators within the register file: 12 of 16 vector registers for
// SSE2/AVX2, 24 of 32 for AVX-512. The AVX-512 tile is 6 rows by 4 vectors:
// each step broadcasts 6 values of A for 4 loads of B (12 × 2 needed 12
// broadcasts for 2 loads, and ran about 1.5 times slower on an AVX-512 Xeon).
// Products at most two vectors wide (a dense layer's few outputs) take the
// 12 × 2 tile instead: the 6 × 4 one would compute two to four times the
// columns they need.
#define VOVEVE_ZIDA_GEMM_VARIANT(NAME, TARGET, T, W, MR, NV, MC, KC, NC)                       \
  TARGET void NAME(std::size_t m, std::size_t n, std::size_t k, T al, const T* a,               \
                   std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc,         \
                   GemmNaN nan) {                                                                \
    blocked<T, W, MR, NV, MC, KC, NC>(m, n, k, al, a, lda, b, ldb, c, ldc, nan);                \
  }
#define VOVEVE_ZIDA_NO_TARGET
VOVEVE_ZIDA_GEMM_VARIANT(f64_baseline, VOVEVE_ZIDA_NO_TARGET, double, 2, 6, 2, 72, 256, 2048)
VOVEVE_ZIDA_GEMM_VARIANT(f32_baseline, VOVEVE_ZIDA_NO_TARGET, float, 4, 6, 2, 72, 256, 4096)
VOVEVE_ZIDA_GEMM_VARIANT(f64_avx2, __attribute__((target("avx2"))), double, 4, 6, 2, 72, 256, 2048)
VOVEVE_ZIDA_GEMM_VARIANT(f32_avx2, __attribute__((target("avx2"))), float, 8, 6, 2, 72, 256, 4096)
VOVEVE_ZIDA_GEMM_VARIANT(f64_avx512, __attribute__((target("avx512f"))), double, 8, 6, 4, 96, 256, 2048)
VOVEVE_ZIDA_GEMM_VARIANT(f32_avx512, __attribute__((target("avx512f"))), float, 16, 6, 4, 96, 256, 4096)
VOVEVE_ZIDA_GEMM_VARIANT(f64_avx512_shape, VOVEVE_ZIDA_NO_TARGET, double, 8, 6, 4, 96, 256, 2048)
VOVEVE_ZIDA_GEMM_VARIANT(f32_avx512_shape, VOVEVE_ZIDA_NO_TARGET, float, 16, 6, 4, 96, 256, 4096)
VOVEVE_ZIDA_GEMM_VARIANT(f64_avx512_narrow, __attribute__((target("avx512f"))), double, 8, 12, 2, 96, 256, 2048)
VOVEVE_ZIDA_GEMM_VARIANT(f32_avx512_narrow, __attribute__((target("avx512f"))), float, 16, 12, 2, 96, 256, 4096)
VOVEVE_ZIDA_GEMM_VARIANT(f64_avx512_narrow_shape, VOVEVE_ZIDA_NO_TARGET, double, 8, 12, 2, 96, 256, 2048)
VOVEVE_ZIDA_GEMM_VARIANT(f32_avx512_narrow_shape, VOVEVE_ZIDA_NO_TARGET, float, 16, 12, 2, 96, 256, 4096)
// The loop nest of small products, compiled for each instruction set: the
// same operations in the same order, on wider vectors across j.
#define VOVEVE_ZIDA_PLAIN_VARIANT(NAME, TARGET, T)                                             \
  TARGET void NAME(std::size_t m, std::size_t n, std::size_t k, T al, const T* a,               \
                   std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc,         \
                   bool make_nan_one) {                                                          \
    plain<T>(m, n, k, al, a, lda, b, ldb, c, ldc, make_nan_one);                                \
  }
VOVEVE_ZIDA_PLAIN_VARIANT(f64_plain_avx2, __attribute__((target("avx2"))), double)
VOVEVE_ZIDA_PLAIN_VARIANT(f32_plain_avx2, __attribute__((target("avx2"))), float)
VOVEVE_ZIDA_PLAIN_VARIANT(f64_plain_avx512, __attribute__((target("avx512f"))), double)
VOVEVE_ZIDA_PLAIN_VARIANT(f32_plain_avx512, __attribute__((target("avx512f"))), float)
#undef VOVEVE_ZIDA_PLAIN_VARIANT
#undef VOVEVE_ZIDA_NO_TARGET
#undef VOVEVE_ZIDA_GEMM_VARIANT

GemmIsa best_isa() {
  static const GemmIsa isa = [] {
    if (base::cpu::has_avx512f()) return GemmIsa::avx512;
    if (base::cpu::has_avx2()) return GemmIsa::avx2;
    return GemmIsa::baseline;
  }();
  return isa;
}

GemmIsa resolve(GemmIsa isa) {
  if (isa == GemmIsa::automatic || !gemm_isa_supported(isa)) return best_isa();
  return isa;
}

// Below this many multiply-adds the plain loop nest wins.
constexpr std::size_t kSmallWork = 24 * 24 * 24;

}  // namespace

bool gemm_isa_supported(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::avx512:
    case GemmIsa::avx512_narrow: return base::cpu::has_avx512f();
    case GemmIsa::avx2: return base::cpu::has_avx2();
    default: return true;
  }
}

namespace {
template <class T>
void dispatch(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda,
              const T* b, std::size_t ldb, T* c, std::size_t ldc, GemmIsa isa, GemmNaN nan) {
  if (m == 0 || n == 0 || k == 0) return;
  if constexpr (std::is_integral_v<T>) {
    (void)isa;
    (void)nan;
    plain_wrapping(m, n, k, alpha, a, lda, b, ldb, c, ldc);
  } else {
    if (isa == GemmIsa::automatic && (m * n * k <= kSmallWork || m < 4 || n < 8)) {
      const GemmIsa widest = best_isa();
      const bool make_nan_one = nan != GemmNaN::as_made;
      if constexpr (std::is_same_v<T, double>) {
        if (widest == GemmIsa::avx512) return f64_plain_avx512(m, n, k, alpha, a, lda, b, ldb, c, ldc, make_nan_one);
        if (widest == GemmIsa::avx2) return f64_plain_avx2(m, n, k, alpha, a, lda, b, ldb, c, ldc, make_nan_one);
      } else {
        if (widest == GemmIsa::avx512) return f32_plain_avx512(m, n, k, alpha, a, lda, b, ldb, c, ldc, make_nan_one);
        if (widest == GemmIsa::avx2) return f32_plain_avx2(m, n, k, alpha, a, lda, b, ldb, c, ldc, make_nan_one);
      }
      return plain(m, n, k, alpha, a, lda, b, ldb, c, ldc, make_nan_one);
    }
    GemmIsa chosen = resolve(isa);
    constexpr std::size_t kNarrow = 2 * 64 / sizeof(T);  // two AVX-512 vectors
    if (isa == GemmIsa::automatic && chosen == GemmIsa::avx512 && n <= kNarrow) chosen = GemmIsa::avx512_narrow;
    if constexpr (std::is_same_v<T, double>) {
      if (chosen == GemmIsa::avx512_narrow_shape)
        return f64_avx512_narrow_shape(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx512_narrow) return f64_avx512_narrow(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx512_shape) return f64_avx512_shape(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx512) return f64_avx512(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx2) return f64_avx2(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      return f64_baseline(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
    } else {
      if (chosen == GemmIsa::avx512_narrow_shape)
        return f32_avx512_narrow_shape(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx512_narrow) return f32_avx512_narrow(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx512_shape) return f32_avx512_shape(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx512) return f32_avx512(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      if (chosen == GemmIsa::avx2) return f32_avx2(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
      return f32_baseline(m, n, k, alpha, a, lda, b, ldb, c, ldc, nan);
    }
  }
}
}  // namespace

template <class T>
void gemm_accumulate(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, const T* b,
                     T* c, GemmIsa isa, GemmNaN nan) {
  dispatch(m, n, k, alpha, a, k, b, n, c, n, isa, nan);
}

template <class T>
void gemm_accumulate_strided(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
                             std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc,
                             GemmIsa isa) {
  dispatch(m, n, k, alpha, a, lda, b, ldb, c, ldc, isa, GemmNaN::as_made);
}

#define VOVEVE_ZIDA_GEMM_KERNEL(T)                                                              \
  template void gemm_accumulate<T>(std::size_t, std::size_t, std::size_t, T, const T*, const T*, \
                                   T*, GemmIsa, GemmNaN);                                        \
  template void gemm_accumulate_strided<T>(std::size_t, std::size_t, std::size_t, T, const T*,   \
                                           std::size_t, const T*, std::size_t, T*, std::size_t,  \
                                           GemmIsa);
VOVEVE_ZIDA_GEMM_KERNEL(double)
VOVEVE_ZIDA_GEMM_KERNEL(float)
VOVEVE_ZIDA_GEMM_KERNEL(std::int64_t)
VOVEVE_ZIDA_GEMM_KERNEL(std::int32_t)
#undef VOVEVE_ZIDA_GEMM_KERNEL

}  // namespace voveve_zida::linalg::blas::detail
