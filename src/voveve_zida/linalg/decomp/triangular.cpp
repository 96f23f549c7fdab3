/*
 * Solves triangular systems in place by substitution: y enters as the right-hand side and leaves
 * as the solution. The lower solves read only entries left of the diagonal, the upper ones the
 * diagonal and beyond, so one row-major n×n array can hold both factors. The many-column forms
 * repeat the single-column arithmetic, in the same order, on each column of an n×w y.
 */
#include "voveve_zida/linalg/decomp/triangular.hpp"

#include <algorithm>

namespace voveve_zida::linalg::decomp::triangular {
namespace {

// Columns are solved in panels narrow enough that the rows of one panel stay
// in cache while every row of the factor streams past them once.
constexpr std::size_t kColumns = 64;

}  // namespace

template <class T>
void forward_unit_lower(const T* a, std::size_t n, T* y) {
  // Row 0 is already solved, as the diagonal is taken as 1 and not read.
  for (std::size_t i = 1; i < n; ++i) {
    const T* row = a + i * n;
    T s = y[i];
    // Needs y[0..i) final: with row[0] = 3 and y = {2, 10}, y[1] becomes 10 - 3·2 = 4.
    for (std::size_t j = 0; j < i; ++j) s = s - row[j] * y[j];
    y[i] = s;
  }
}

template <class T>
void forward_unit_lower_many(const T* a, std::size_t n, T* y, std::size_t w) {
  for (std::size_t c0 = 0; c0 < w; c0 += kColumns) {
    // For w = 150 the panels are 64, 64 and 22 columns wide.
    const std::size_t cw = std::min(kColumns, w - c0);
    for (std::size_t i = 1; i < n; ++i) {
      const T* row = a + i * n;
      T* yi = y + i * w + c0;
      for (std::size_t j = 0; j < i; ++j) {
        const T f = row[j];
        const T* yj = y + j * w + c0;
        for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] - f * yj[c];
      }
    }
  }
}

template <class T>
void backward_upper(const T* a, std::size_t n, T* y) {
  // Testing before decrementing ends the unsigned count at row 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    const T* row = a + i * n;
    T s = y[i];
    for (std::size_t j = i + 1; j < n; ++j) s = s - row[j] * y[j];
    y[i] = s / row[i];
  }
}

template <class T>
void backward_upper_many(const T* a, std::size_t n, T* y, std::size_t w) {
  for (std::size_t c0 = 0; c0 < w; c0 += kColumns) {
    const std::size_t cw = std::min(kColumns, w - c0);
    for (std::size_t i = n; i-- > 0;) {
      const T* row = a + i * n;
      T* yi = y + i * w + c0;
      for (std::size_t j = i + 1; j < n; ++j) {
        const T f = row[j];
        const T* yj = y + j * w + c0;
        for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] - f * yj[c];
      }
      // Dividing, not multiplying by 1/d, keeps the rounding of backward_upper.
      const T d = row[i];
      for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] / d;
    }
  }
}

#define VOVEVE_ZIDA_TRIANGULAR(T)                                                 \
  template void forward_unit_lower<T>(const T*, std::size_t, T*);                 \
  template void forward_unit_lower_many<T>(const T*, std::size_t, T*, std::size_t); \
  template void backward_upper<T>(const T*, std::size_t, T*);                     \
  template void backward_upper_many<T>(const T*, std::size_t, T*, std::size_t);
VOVEVE_ZIDA_TRIANGULAR(double)
VOVEVE_ZIDA_TRIANGULAR(float)
#undef VOVEVE_ZIDA_TRIANGULAR

}  // namespace voveve_zida::linalg::decomp::triangular
