#pragma once
// The transpose of a row-major block, in square tiles so that both the reads
// and the writes stay within a few cache lines per tile.
#include <algorithm>
#include <cstddef>

namespace ondrel_nn::transpose {

// src [rows, cols] -> dst [cols, rows] whose rows lie ld elements apart.
inline void into(const double* src, std::size_t rows, std::size_t cols, double* dst, std::size_t ld) {
  constexpr std::size_t kTile = 32;
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::size_t r1 = std::min(rows, r0 + kTile);
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = std::min(cols, c0 + kTile);
      for (std::size_t c = c0; c < c1; ++c)
        for (std::size_t r = r0; r < r1; ++r) dst[c * ld + r] = src[r * cols + c];
    }
  }
}

}  // namespace ondrel_nn::transpose
