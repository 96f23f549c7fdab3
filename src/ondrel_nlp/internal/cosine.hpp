#pragma once
// The cosine of vectors whose squares leave the double range: each vector is
// first brought to a largest magnitude in [1, 2) by its power of two, which is
// exact and keeps the angle.
#include <optional>
#include <span>

namespace ondrel_nlp::internal {

// Sums of squares in [2^-968, 2^968] lost no term that matters to the
// underflow, and the product of their roots and the dot product stay finite,
// so the plain formula holds.
inline bool plain_sum_holds(double s) noexcept { return s >= 0x1p-968 && s <= 0x1p968; }

// What a vector holds; `exponent` is that of its largest magnitude when it is
// finite and not all zeros.
struct Scale {
  enum class Content { Zero, Finite, NotFinite } content = Content::Zero;
  int exponent = 0;
};

Scale scale_of(std::span<const double> v);

// The cosine of the two rescaled vectors (of equal length), 0 when either is
// all zeros, nothing when either holds NaN or an infinity (the plain formula
// then gives the answer).
std::optional<double> rescaled_cosine(std::span<const double> a, Scale sa, std::span<const double> b, Scale sb);

}  // namespace ondrel_nlp::internal
