#pragma once
// Sums over groups of a [N, C, P] block: group c sums the terms of the
// elements (n * C + c) * P + p, n outer and p inner, each group's sum in that
// order. Several groups run side by side (independent chains the processor
// overlaps, or lanes of a vector when P is 1), never by reordering one sum.
#include <algorithm>
#include <cstddef>

namespace ondrel_nn::group_sums {

inline constexpr std::size_t kGroupsAtOnce = 8;

// out[c] = sum of term(c, i) over the elements i of group c.
template <class Term>
void sums(std::size_t n_outer, std::size_t groups, std::size_t inner, double* out, Term term) {
  if (inner == 1) {
    std::fill(out, out + groups, 0.0);
    for (std::size_t n = 0; n < n_outer; ++n) {
      const std::size_t row = n * groups;
      for (std::size_t c = 0; c < groups; ++c) out[c] = out[c] + term(c, row + c);
    }
    return;
  }
  for (std::size_t c0 = 0; c0 < groups; c0 += kGroupsAtOnce) {
    const std::size_t width = std::min(kGroupsAtOnce, groups - c0);
    double acc[kGroupsAtOnce] = {};
    if (width == kGroupsAtOnce) {
      for (std::size_t n = 0; n < n_outer; ++n) {
        const std::size_t first = (n * groups + c0) * inner;
        for (std::size_t p = 0; p < inner; ++p) {
          for (std::size_t k = 0; k < kGroupsAtOnce; ++k) acc[k] = acc[k] + term(c0 + k, first + k * inner + p);
        }
      }
    } else {
      for (std::size_t n = 0; n < n_outer; ++n) {
        const std::size_t first = (n * groups + c0) * inner;
        for (std::size_t p = 0; p < inner; ++p) {
          for (std::size_t k = 0; k < width; ++k) acc[k] = acc[k] + term(c0 + k, first + k * inner + p);
        }
      }
    }
    std::copy(acc, acc + width, out + c0);
  }
}

}  // namespace ondrel_nn::group_sums
