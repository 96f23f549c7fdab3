#pragma once
// Sums over groups of a [N, C, P] block: group c sums the terms of the
// elements (n * C + c) * P + p, n outer and p inner, each group's sum in that
// order. Several groups run side by side (independent chains the processor
// overlaps, or lanes of a vector when P is 1), never by reordering one sum.
#include <algorithm>
#include <cstddef>

namespace ondrel_nn::group_sums {

inline constexpr std::size_t kGroupsAtOnce = 8;

// out[c] = sum of term(c, i) over the elements i of group c, for the groups
// c0 to c0 + width - 1 (width at most kGroupsAtOnce), inner > 1.
template <class Term>
void block_sums(std::size_t n_outer, std::size_t groups, std::size_t inner, std::size_t c0, std::size_t width,
                double* out, Term term) {
  double acc[kGroupsAtOnce] = {};
  for (std::size_t n = 0; n < n_outer; ++n) {
    const std::size_t first = (n * groups + c0) * inner;
    if (width == kGroupsAtOnce) {
      for (std::size_t p = 0; p < inner; ++p) {
        for (std::size_t k = 0; k < kGroupsAtOnce; ++k) acc[k] = acc[k] + term(c0 + k, first + k * inner + p);
      }
    } else {
      for (std::size_t p = 0; p < inner; ++p) {
        for (std::size_t k = 0; k < width; ++k) acc[k] = acc[k] + term(c0 + k, first + k * inner + p);
      }
    }
  }
  std::copy(acc, acc + width, out + c0);
}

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
    block_sums(n_outer, groups, inner, c0, std::min(kGroupsAtOnce, groups - c0), out, term);
  }
}

// Two block sums in one pass over the block's elements (inner > 1).
template <class TermA, class TermB>
void block_sums2(std::size_t n_outer, std::size_t groups, std::size_t inner, std::size_t c0, std::size_t width,
                 double* out_a, double* out_b, TermA term_a, TermB term_b) {
  double acc_a[kGroupsAtOnce] = {};
  double acc_b[kGroupsAtOnce] = {};
  auto step = [&](std::size_t k, std::size_t i) {
    acc_a[k] = acc_a[k] + term_a(c0 + k, i);
    acc_b[k] = acc_b[k] + term_b(c0 + k, i);
  };
  for (std::size_t n = 0; n < n_outer; ++n) {
    const std::size_t first = (n * groups + c0) * inner;
    if (width == kGroupsAtOnce) {
      for (std::size_t p = 0; p < inner; ++p) {
        for (std::size_t k = 0; k < kGroupsAtOnce; ++k) step(k, first + k * inner + p);
      }
    } else {
      for (std::size_t p = 0; p < inner; ++p) {
        for (std::size_t k = 0; k < width; ++k) step(k, first + k * inner + p);
      }
    }
  }
  std::copy(acc_a, acc_a + width, out_a + c0);
  std::copy(acc_b, acc_b + width, out_b + c0);
}

// Two sums in one pass over the elements: out_a[c] of term_a and out_b[c] of
// term_b, each in the order of `sums`.
template <class TermA, class TermB>
void sums2(std::size_t n_outer, std::size_t groups, std::size_t inner, double* out_a, double* out_b, TermA term_a,
           TermB term_b) {
  if (inner == 1) {
    std::fill(out_a, out_a + groups, 0.0);
    std::fill(out_b, out_b + groups, 0.0);
    for (std::size_t n = 0; n < n_outer; ++n) {
      const std::size_t row = n * groups;
      for (std::size_t c = 0; c < groups; ++c) {
        out_a[c] = out_a[c] + term_a(c, row + c);
        out_b[c] = out_b[c] + term_b(c, row + c);
      }
    }
    return;
  }
  for (std::size_t c0 = 0; c0 < groups; c0 += kGroupsAtOnce) {
    block_sums2(n_outer, groups, inner, c0, std::min(kGroupsAtOnce, groups - c0), out_a, out_b, term_a, term_b);
  }
}

}  // namespace ondrel_nn::group_sums
