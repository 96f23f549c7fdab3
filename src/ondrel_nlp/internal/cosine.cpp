/*
 * Computes a cosine in two steps: scale_of finds the exponent of a vector's largest magnitude, and
 * rescaled_cosine divides both vectors by their powers of two before summing. Keeping the steps
 * apart lets a caller reuse one vector's scale.
 */
#include "ondrel_nlp/internal/cosine.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/cancel.hpp"

namespace ondrel_nlp::internal {

Scale scale_of(std::span<const double> v) {
  base::CancelCounter cancel;
  double big = 0.0;
  for (double x : v) {
    cancel.add();
    // Must come before the maximum, since std::max(big, NaN) would keep big and hide the NaN.
    if (!std::isfinite(x)) return {Scale::Content::NotFinite, 0};
    big = std::max(big, std::fabs(x));
  }
  if (big == 0.0) return {};
  return {Scale::Content::Finite, std::ilogb(big)};
}

std::optional<double> rescaled_cosine(std::span<const double> a, Scale sa, std::span<const double> b, Scale sb) {
  using Content = Scale::Content;
  // Tested before the zero case, so zeros against NaN give nothing, not 0.
  if (sa.content == Content::NotFinite || sb.content == Content::NotFinite) return std::nullopt;
  if (sa.content == Content::Zero || sb.content == Content::Zero) return 0.0;
  base::CancelCounter cancel;
  double dot = 0.0, qa = 0.0, qb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    cancel.add();
    // A largest magnitude of 12 has exponent 3 and becomes 1.5.
    const double x = std::ldexp(a[i], -sa.exponent), y = std::ldexp(b[i], -sb.exponent);
    dot += x * y;
    qa += x * x;
    qb += y * y;
  }
  return dot / (std::sqrt(qa) * std::sqrt(qb));
}

}  // namespace ondrel_nlp::internal
