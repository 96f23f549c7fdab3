#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/linalg/decomp/internal/lane_transpose.hpp"

namespace voveve_zida::linalg::blas::detail {
namespace {

// Buffers of packed panels, aligned for whole-vector loads.
template <class T>
struct AlignedBuffer {
  T* ptr = nullptr;
  explicit AlignedBuffer(std::size_t count)
      : ptr(static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t{64}))) {}
  // Null when memory runs short, for a buffer the caller can do without.
  AlignedBuffer(std::size_t count, std::nothrow_t)
      : ptr(static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t{64}, std::nothrow))) {}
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
// than it saves; the compiler vectorises the innermost loop across j. Four
// rows of B go through a row of C in one pass, each element taking their
// terms in ascending p as before, so C's row is read and written a quarter
// as often (and the speed of a row times a matrix no longer hangs on where
// a one-vector loop happens to lie in memory). When asked (`make_nan_one`),
// the last term of a row makes its NaNs the one, in the same pass.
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
    std::size_t p = 0;
    for (; p + 4 <= plain_terms; p += 4) {
      const T s0 = a[i * lda + p] * alpha, s1 = a[i * lda + p + 1] * alpha;
      const T s2 = a[i * lda + p + 2] * alpha, s3 = a[i * lda + p + 3] * alpha;
      const T* __restrict b0 = b + p * ldb;
      const T* __restrict b1 = b0 + ldb;
      const T* __restrict b2 = b1 + ldb;
      const T* __restrict b3 = b2 + ldb;
      T* __restrict cr = crow;
      for (std::size_t j = 0; j < n; ++j) cr[j] = (((cr[j] + b0[j] * s0) + b1[j] * s1) + b2[j] * s2) + b3[j] * s3;
    }
    for (; p < plain_terms; ++p) {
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

// Thin products with alpha 1 keep whole elements of C in registers across
// all of p (or across one block of p, see `thin`) and read A and B where they
// lie: packing costs more than a product with few rows, few columns or a
// short inner dimension takes, and each element's terms still arrive one by
// one in ascending p. Which elements share a register is all that differs
// from the loop nest.

// Steps p0..p1 of a tile: each loads NV vectors of a row of B (`b` is row p0,
// rows `bstride` apart) and broadcasts one value of each of the R rows of A.
template <class T, int W, int R, int NV, class V>
[[gnu::always_inline]] inline void thin_steps(V (&acc)[R][NV], const T* const (&ar)[R], std::size_t p0,
                                              std::size_t p1, const T* __restrict b, std::size_t bstride) {
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  for (std::size_t p = p0; p < p1; ++p, b += bstride) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = *reinterpret_cast<const VU*>(b + v * W);
    for (int r = 0; r < R; ++r) {
      const T s = ar[r][p];
      for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + bv[v] * s;
    }
  }
}

// Where a tile reads B: its first `in_place` terms from B itself (rows
// `stride` apart), the rest from `tail`, a copy of B's last rows whose
// vectors would reach past B's end, zero-padded (rows `tail_stride` apart).
// The lanes past the columns a tile writes compute on whatever lies there
// (the next row of B, or the padding); their results are not kept.
template <class T>
struct ThinB {
  const T* b;
  std::size_t stride;
  std::size_t in_place;
  const T* tail;
  std::size_t tail_stride;
};

// Copies the n (below 2·Piece) elements of a vector's partial load or
// store in pieces of sizes the compiler knows, largest first. A copy of a
// length it does not know is a call, across which every vector register is
// lost: the compiler then kept some of a tile's sums in memory throughout.
template <class T, int Piece>
[[gnu::always_inline]] inline void copy_lanes(T* to, const T* from, std::size_t n) {
  if constexpr (Piece >= 1) {
    if (n & Piece) {
      std::memcpy(to, from, Piece * sizeof(T));
      to += Piece;
      from += Piece;
    }
    copy_lanes<T, Piece / 2>(to, from, n);
  }
}

// A tile of R rows of C by NV vectors of W lanes, over k terms, read from B
// itself and then from its tail (`Split`), or all from `b.b`, in one loop.
// `cols` (at most NV·W; all of them for a whole strip, `Whole`) are the
// columns of C written. A C that holds zeros on entry (`CZero`) is not
// read. Given `spill_end`, the end of C, a row's last vector is stored
// whole where it ends within C: past `cols` it lies on elements of later
// rows, written after it; otherwise those lanes go one by one. The cases
// are compiled apart, so that no branch of theirs sits among the sums.
template <class T, int W, int R, int NV, bool Split, bool CZero, bool Whole>
[[gnu::always_inline]] inline void thin_tile(std::size_t k, const T* __restrict a, std::size_t lda, ThinB<T> b,
                                             T* c, std::size_t ldc, std::size_t cols, bool make_nan_one,
                                             const T* spill_end) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  if constexpr (Whole) cols = std::size_t{W} * NV;
  V acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) {
      if constexpr (CZero) {
        acc[r][v] = V{};
      } else if (std::size_t(v + 1) * W <= cols) {
        acc[r][v] = *reinterpret_cast<const VU*>(c + r * ldc + v * W);
      } else {
        alignas(sizeof(V)) T lanes[W] = {};
        copy_lanes<T, W / 2>(lanes, c + r * ldc + v * W, cols - v * W);
        acc[r][v] = *reinterpret_cast<const V*>(lanes);
      }
    }
  const T* ar[R];
  for (int r = 0; r < R; ++r) ar[r] = a + r * lda;
  if constexpr (Split) {
    const std::size_t in_place = std::min(k, b.in_place);
    thin_steps<T, W, R, NV>(acc, ar, 0, in_place, b.b, b.stride);
    if (in_place < k) thin_steps<T, W, R, NV>(acc, ar, in_place, k, b.tail, b.tail_stride);
  } else {
    thin_steps<T, W, R, NV>(acc, ar, 0, k, b.b, b.stride);
  }
  if (make_nan_one)
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < NV; ++v) one_nan_lanes<T>(acc[r][v]);
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) {
      T* to = c + r * ldc + v * W;
      if (std::size_t(v + 1) * W <= cols || (spill_end != nullptr && spill_end - to >= W)) {
        *reinterpret_cast<VU*>(to) = acc[r][v];
      } else {
        alignas(sizeof(V)) T lanes[W];
        *reinterpret_cast<V*>(lanes) = acc[r][v];
        copy_lanes<T, W / 2>(to, lanes, cols - v * W);
      }
    }
}

// Whether a row-major block (rows × cols, rows ld apart) holds a NaN.
template <class T>
bool block_holds_nan(std::size_t rows, std::size_t cols, const T* x, std::size_t ld) {
  if (ld == cols) {
    cols *= rows;
    rows = 1;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    unsigned any = 0;
    const T* row = x + i * ld;
    for (std::size_t j = 0; j < cols; ++j) any |= row[j] != row[j];
    if (any) return true;
  }
  return false;
}

// Whether the product must make its NaNs the one: always for a C that may
// hold NaNs of its own; for a zeroed C only when a factor holds a NaN (the
// processor's own NaN is already the one), unless looking costs more than
// the pass over C does.
template <class T>
bool thin_nan_pass(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda, const T* b,
                   std::size_t ldb, GemmNaN nan) {
  if (nan == GemmNaN::as_made) return false;
  if (nan == GemmNaN::one || k * (m + n) >= m * n) return true;
  return block_holds_nan(k, n, b, ldb) || block_holds_nan(m, k, a, lda);
}

// Products with more rows than this are blocked by rows of C only: each
// group of rows runs across every column strip over all of p, reading A's
// rows once. Fewer rows run strip by strip, every group on one strip before
// the next, over blocks of p whose strip stays in the first-level cache
// while the groups read it: B is read from memory once, however long.
constexpr std::size_t kThinFewRows = 16;
constexpr std::size_t kThinStripBytes = 16 << 10;
constexpr std::size_t kThinOneTileK = 16384;
// Few rows over a B of more than kThinPackFrom bytes, more than two strips
// wide, run on copies of blocks of B of at most kThinPackBytes, each at
// least kThinPackMinK rows of B deep (see thin_packed); two rows only when B
// is beyond kThinFarBytes, about the share of the last-level cache one core
// can count on: below it, copying costs more than two rows of arithmetic
// save.
constexpr std::size_t kThinPackFrom = 256 << 10;
constexpr std::size_t kThinPackBytes = 256 << 10;
constexpr std::size_t kThinPackMinK = 64;
constexpr std::size_t kThinFarBytes = 8 << 20;

// Matrix-vector products (one column of C): lanes hold rows. Two groups of
// W rows advance together; each loads W consecutive terms of each of its
// rows, turns the W×W block so that a register holds one p across the rows,
// and adds the W terms in ascending p. The terms past the last whole block
// of W, and the rows past the last whole group, go one at a time.
template <class T, int W, int G>
[[gnu::always_inline]] inline void column(std::size_t m, std::size_t k, const T* a, std::size_t lda,
                                          const T* b, std::size_t ldb, T* c, std::size_t ldc, bool c_zero,
                                          bool make_nan_one) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  const std::size_t kw = k / W * W;
  base::CancelCounter cancel(kCancelStride);
  auto finish = [&](std::size_t i0, int rows, T* sums) {
    for (std::size_t p = kw; p < k; ++p)
      for (int r = 0; r < rows; ++r) {
        const T x = a[(i0 + r) * lda + p];
        sums[r] = sums[r] + b[p * ldb] * x;
      }
    for (int r = 0; r < rows; ++r) c[(i0 + r) * ldc] = make_nan_one ? one_nan(sums[r]) : sums[r];
  };
  std::size_t i = 0;
  for (; i + G * W <= m; i += G * W) {
    cancel.add(G * W * k);
    V acc[G] = {};
    for (int g = 0; g < G; ++g) {
      acc[g] = V{};
      if (!c_zero)
        for (int l = 0; l < W; ++l) acc[g][l] = c[(i + g * W + l) * ldc];
    }
    for (std::size_t p = 0; p < kw; p += W) {
      for (int g = 0; g < G; ++g) {
        V x[W];
        for (int r = 0; r < W; ++r) x[r] = *reinterpret_cast<const VU*>(a + (i + g * W + r) * lda + p);
        decomp::lanes::transpose<V, W>(x);
        for (int q = 0; q < W; ++q) acc[g] = acc[g] + x[q] * b[(p + q) * ldb];
      }
    }
    if (kw == k && ldc == 1) {  // no terms left, C's elements side by side
      for (int g = 0; g < G; ++g) {
        if (make_nan_one) one_nan_lanes<T>(acc[g]);
        *reinterpret_cast<VU*>(c + i + g * W) = acc[g];
      }
      continue;
    }
    T sums[G * W];
    for (int g = 0; g < G; ++g)
      for (int l = 0; l < W; ++l) sums[g * W + l] = acc[g][l];
    finish(i, G * W, sums);
  }
  for (; i < m; ++i) {
    cancel.add(k);
    T s = c_zero ? T(0) : c[i * ldc];
    for (std::size_t p = 0; p < kw; ++p) {
      const T x = a[i * lda + p];
      s = s + b[p * ldb] * x;
    }
    finish(i, 1, &s);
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
// The thin kernels, per instruction set: NV vectors across (at most NVMAX)
// and the rows a tile takes for each NV, so that the accumulators and B's
// vectors fit the register file (16 vector registers below AVX-512, 32 with
// it).
template <int NVMAX>
constexpr int thin_rows_for(int nv) {
  if (NVMAX == 4) return nv <= 2 ? 8 : 6;
  return nv == 1 ? 8 : nv == 2 ? 6 : 4;
}
// The loops of the thin kernels, compiled once per instruction set: a target
// region makes every function in it, templates included, use that set.
namespace thin_baseline {
#include "voveve_zida/linalg/internal/gemm_thin.inc"
}  // namespace thin_baseline
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace thin_avx2 {
#include "voveve_zida/linalg/internal/gemm_thin.inc"
}  // namespace thin_avx2
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace thin_avx512 {
#include "voveve_zida/linalg/internal/gemm_thin.inc"
}  // namespace thin_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
// The thin kernels of each type by instruction set: AVX-512, AVX2, baseline.
template <class T>
struct ThinVariants;
template <>
struct ThinVariants<double> {
  static constexpr decltype(&thin_baseline::thin_product<double, 2, 3>) thin[] = {
      thin_avx512::thin_product<double, 8, 4>, thin_avx2::thin_product<double, 4, 3>,
      thin_baseline::thin_product<double, 2, 3>};
  static constexpr decltype(&thin_baseline::column_product<double, 2, 2>) column[] = {
      thin_avx512::column_product<double, 4, 2>, thin_avx2::column_product<double, 4, 2>,
      thin_baseline::column_product<double, 2, 2>};
};
template <>
struct ThinVariants<float> {
  static constexpr decltype(&thin_baseline::thin_product<float, 4, 3>) thin[] = {
      thin_avx512::thin_product<float, 16, 4>, thin_avx2::thin_product<float, 8, 3>,
      thin_baseline::thin_product<float, 4, 3>};
  static constexpr decltype(&thin_baseline::column_product<float, 4, 2>) column[] = {
      thin_avx512::column_product<float, 16, 1>, thin_avx2::column_product<float, 8, 2>,
      thin_baseline::column_product<float, 4, 2>};
};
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

// The thin kernels suit a matrix-vector product, few rows of C (B read from
// memory once, see `thin`), and a B that stays in the second-level cache (up
// to 128 KB) for a product of few columns or a short inner dimension. A
// product of many rows over a longer inner dimension and a wider B keeps the
// blocked kernel, whose packed panels run it faster: from about 4000 terms
// of B over 24 columns in double precision (squares from 64, 200×200 @
// 200×32, 1000×100 @ 100×40), from 80 rows of B over 48 columns in single
// (squares from 80, 1000×100 @ 100×100, 500×256 @ 256×64). Over an A
// beyond 32 MB, about a last-level cache, the thin kernel, which reads A
// once where it lies, stays faster (100000×64 @ 64×64, 100000×100 @ 100×100).
template <class T>
bool thin_suits(std::size_t m, std::size_t n, std::size_t k) {
  if (n == 1) return true;
  // One row times a matrix: the loop nest streams B's rows in order, with C's
  // row in the first-level cache.
  if (m == 1) return false;
  if (m <= kThinFewRows) return true;
  const bool wide = sizeof(T) == 8 ? n >= 24 && k * n >= 4000 : k >= 80 && n >= 48;
  if (wide && m * k * sizeof(T) <= (std::size_t{32} << 20)) return false;
  return k * n * sizeof(T) <= (std::size_t{128} << 10);
}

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
    if (isa == GemmIsa::automatic && alpha == T(1) && nan != GemmNaN::as_made && thin_suits<T>(m, n, k)) {
      const GemmIsa widest = best_isa();
      const bool c_zero = nan == GemmNaN::one_zeroed_c;
      const bool make_nan_one = thin_nan_pass(m, n, k, a, lda, b, ldb, nan);
      const int w = widest == GemmIsa::avx512 ? 0 : widest == GemmIsa::avx2 ? 1 : 2;
      if (n == 1) return ThinVariants<T>::column[w](m, k, a, lda, b, ldb, c, ldc, c_zero, make_nan_one);
      return ThinVariants<T>::thin[w](m, n, k, a, lda, b, ldb, c, ldc, c_zero, make_nan_one);
    }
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
