#include "voveve_zida/linalg/decomp/internal/triangular.hpp"

#include <algorithm>
#include <vector>

#include "base/cpu.hpp"

namespace voveve_zida::linalg::decomp::triangular {
namespace {

// Many right-hand sides are solved in panels of kLanes·kVectors columns copied into
// a contiguous buffer. Each row's running sum over the panel is held in eight
// vector registers while the factor row and the finished rows stream past,
// so every column still sees exactly the single-vector operations in order.
//
constexpr int kVectors = 8;

// Lanes per vector: 4 doubles or 8 floats fill a 256-bit register. A panel is
// kVectors such vectors wide; AVX-512 covers it with half as many.
template <class T>
constexpr int kLanes = 32 / sizeof(T);
template <class T>
constexpr std::size_t kPanelWidth = kVectors * kLanes<T>;

// acc = y_i; for each term: acc = acc − coef[j]·y_j (product rounded first).
template <class T, int W>
[[gnu::always_inline]] inline void subtract_terms(T* yi, const T* coef, const T* y0,
                                                  std::size_t count) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr std::size_t P = kPanelWidth<T>;
  constexpr int NV = static_cast<int>(P) / W;
  V acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = *reinterpret_cast<const VU*>(yi + v * W);
  for (std::size_t j = 0; j < count; ++j) {
    const T f = coef[j];
    const T* yj = y0 + j * P;
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] - *reinterpret_cast<const VU*>(yj + v * W) * f;
  }
  for (int v = 0; v < NV; ++v) *reinterpret_cast<VU*>(yi + v * W) = acc[v];
}

// Forward rows i0 … i0+R−1 together: the terms of the rows above the group,
// common to all R rows, stream past once for the group (each row's running
// sums held in registers), then the terms inside the group follow; every row
// still subtracts its terms in ascending j, one rounded product at a time.
template <class T, int W, int R>
[[gnu::always_inline]] inline void forward_group(const T* a, std::size_t n, T* panel, std::size_t i0) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr std::size_t P = kPanelWidth<T>;
  constexpr int NV = static_cast<int>(P) / W;
  V acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = *reinterpret_cast<const VU*>(panel + (i0 + r) * P + v * W);
  for (std::size_t j = 0; j < i0; ++j) {
    V yj[NV];
    for (int v = 0; v < NV; ++v) yj[v] = *reinterpret_cast<const VU*>(panel + j * P + v * W);
    for (int r = 0; r < R; ++r) {
      const T f = a[(i0 + r) * n + j];
      for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] - yj[v] * f;
    }
  }
  for (int r = 1; r < R; ++r)
    for (int q = 0; q < r; ++q) {
      const T f = a[(i0 + r) * n + i0 + q];
      for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] - acc[q][v] * f;
    }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) *reinterpret_cast<VU*>(panel + (i0 + r) * P + v * W) = acc[r][v];
}

// Rows grouped in the forward solve where the registers hold R rows of sums.
template <class T, int W>
constexpr int kForwardGroup = kPanelWidth<T> / W <= 4 ? 4 : 1;

template <class T, int W>
[[gnu::always_inline]] inline void solve_panel(const T* a, std::size_t n, T* panel, bool forward) {
  constexpr std::size_t P = kPanelWidth<T>;
  if (forward) {
    constexpr int R = kForwardGroup<T, W>;
    std::size_t i = 0;
    if constexpr (R > 1)
      for (; i + R <= n; i += R) forward_group<T, W, R>(a, n, panel, i);
    for (i = std::max<std::size_t>(i, 1); i < n; ++i) subtract_terms<T, W>(panel + i * P, a + i * n, panel, i);
  } else {
    for (std::size_t i = n; i-- > 0;) {
      T* yi = panel + i * P;
      subtract_terms<T, W>(yi, a + i * n + i + 1, panel + (i + 1) * P, n - i - 1);
      const T d = a[i * n + i];
      for (std::size_t c = 0; c < P; ++c) yi[c] = yi[c] / d;
    }
  }
}

template <class T>
void solve_panel_baseline(const T* a, std::size_t n, T* panel, bool forward) {
  solve_panel<T, kLanes<T>>(a, n, panel, forward);
}
template <class T>
__attribute__((target("avx2"))) void solve_panel_avx2(const T* a, std::size_t n, T* panel,
                                                      bool forward) {
  solve_panel<T, kLanes<T>>(a, n, panel, forward);
}

template <class T>
__attribute__((target("avx512f"))) void solve_panel_avx512(const T* a, std::size_t n, T* panel,
                                                           bool forward) {
  solve_panel<T, 2 * kLanes<T>>(a, n, panel, forward);
}

// Columns left over after the full panels: the plain loops.
template <class T>
void solve_columns_plain(const T* a, std::size_t n, T* y, std::size_t w, std::size_t c0,
                         bool forward) {
  const std::size_t cw = w - c0;
  if (forward) {
    for (std::size_t i = 1; i < n; ++i) {
      const T* row = a + i * n;
      T* yi = y + i * w + c0;
      for (std::size_t j = 0; j < i; ++j) {
        const T f = row[j];
        const T* yj = y + j * w + c0;
        for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] - f * yj[c];
      }
    }
  } else {
    for (std::size_t i = n; i-- > 0;) {
      const T* row = a + i * n;
      T* yi = y + i * w + c0;
      for (std::size_t j = i + 1; j < n; ++j) {
        const T f = row[j];
        const T* yj = y + j * w + c0;
        for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] - f * yj[c];
      }
      const T d = row[i];
      for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] / d;
    }
  }
}

template <class T>
void solve_many(const T* a, std::size_t n, T* y, std::size_t w, bool forward) {
  constexpr std::size_t P = kPanelWidth<T>;
  std::vector<T> panel(n * P);
  std::size_t c0 = 0;
  for (; c0 + P <= w; c0 += P) {
    for (std::size_t i = 0; i < n; ++i) std::copy_n(y + i * w + c0, P, panel.data() + i * P);
    if (base::cpu::has_avx512f())
      solve_panel_avx512<T>(a, n, panel.data(), forward);
    else if (base::cpu::has_avx2())
      solve_panel_avx2<T>(a, n, panel.data(), forward);
    else
      solve_panel_baseline<T>(a, n, panel.data(), forward);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(panel.data() + i * P, P, y + i * w + c0);
  }
  if (c0 < w) solve_columns_plain(a, n, y, w, c0, forward);
}

}  // namespace

template <class T>
void forward_unit_lower(const T* a, std::size_t n, T* y) {
  for (std::size_t i = 1; i < n; ++i) {
    const T* row = a + i * n;
    T s = y[i];
    for (std::size_t j = 0; j < i; ++j) s = s - row[j] * y[j];
    y[i] = s;
  }
}

template <class T>
void forward_unit_lower_many(const T* a, std::size_t n, T* y, std::size_t w) {
  solve_many(a, n, y, w, true);
}

template <class T>
void backward_upper(const T* a, std::size_t n, T* y) {
  for (std::size_t i = n; i-- > 0;) {
    const T* row = a + i * n;
    T s = y[i];
    for (std::size_t j = i + 1; j < n; ++j) s = s - row[j] * y[j];
    y[i] = s / row[i];
  }
}

template <class T>
void backward_upper_many(const T* a, std::size_t n, T* y, std::size_t w) {
  solve_many(a, n, y, w, false);
}

#define VOVEVE_ZIDA_TRIANGULAR(T)                                                   \
  template void forward_unit_lower<T>(const T*, std::size_t, T*);                   \
  template void forward_unit_lower_many<T>(const T*, std::size_t, T*, std::size_t); \
  template void backward_upper<T>(const T*, std::size_t, T*);                       \
  template void backward_upper_many<T>(const T*, std::size_t, T*, std::size_t);
VOVEVE_ZIDA_TRIANGULAR(double)
VOVEVE_ZIDA_TRIANGULAR(float)
#undef VOVEVE_ZIDA_TRIANGULAR

}  // namespace voveve_zida::linalg::decomp::triangular
