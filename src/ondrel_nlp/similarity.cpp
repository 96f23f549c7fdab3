/*
 * Compares two vectors, two token lists or two texts and returns a ratio. Each function treats its
 * empty or zero input before dividing, and none keeps state between calls.
 */
#include "ondrel_nlp/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/internal/cosine.hpp"
#include "ondrel_nlp/text.hpp"
#include "voveve_zida/linalg/blas.hpp"

namespace ondrel_nlp::similarity {

namespace {

double sum_squares(std::span<const double> v) {
  base::CancelCounter cancel;
  double s = 0.0;
  for (double x : v) {
    cancel.add();
    s += x * x;
  }
  return s;
}

}  // namespace

double cosine_similarity(const voveve_zida::Tensor<double>& a, const voveve_zida::Tensor<double>& b) {
  // The dimension check must come first, since the length check reads shape()[0].
  if (a.shape().size() != 1 || b.shape().size() != 1)
    throw NlpError::invalid_parameter("vectors", "expected 1-D tensors");
  if (a.shape()[0] != b.shape()[0]) throw NlpError::invalid_parameter("vectors", "vectors must have the same length");
  const double dot = base::error::rewrap<NlpError>([&] { return voveve_zida::linalg::blas::dot(a, b); });
  const double sa = sum_squares(a.data()), sb = sum_squares(b.data());
  // One sum outside the range is enough to send both vectors to the rescaled form.
  if (!(internal::plain_sum_holds(sa) && internal::plain_sum_holds(sb))) {
    // Squares past the double range (entries beyond about 1e146 or below
    // about 1e-146) would make the cosine 0 or NaN. NaN and infinities keep
    // the plain formula below.
    const auto scaled = internal::rescaled_cosine(a.data(), internal::scale_of(a.data()), b.data(),
                                                  internal::scale_of(b.data()));
    if (scaled) return *scaled;
  }
  // Taking the roots separately keeps the product in range: two sums of 1e200 would multiply to
  // infinity, but their roots give 1e200. For (3,4) and (4,3) the result is 24 / (5 * 5) = 0.96.
  const double denominator = std::sqrt(sa) * std::sqrt(sb);
  if (denominator == 0.0) return 0.0;
  return dot / denominator;
}

double jaccard_similarity(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() && b.empty()) return 1.0;
  // The sets hold views, so the caller's strings must stay alive during the call.
  std::unordered_set<std::string_view> sa, sb;
  base::CancelCounter cancel;
  for (const auto& [from, into] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
    into->reserve(from->size());
    for (std::string_view s : *from) {
      cancel.add(s.size() + 1);
      into->insert(s);
    }
  }
  // Both choices use the same test, so sets of equal size are still told apart.
  const auto& small = sa.size() <= sb.size() ? sa : sb;
  const auto& large = sa.size() <= sb.size() ? sb : sa;
  std::size_t common = 0;
  for (std::string_view s : small) {
    cancel.add(s.size() + 1);
    common += large.count(s);
  }
  // Sizes 3 and 4 with 2 in common give 4 + (3 - 2) = 5, hence 0.4.
  const std::size_t all = large.size() + (small.size() - common);
  return static_cast<double>(common) / static_cast<double>(all);
}

double edit_distance_normalized(std::string_view a, std::string_view b) {
  const std::u32string ca = text::decode_all(a), cb = text::decode_all(b);
  const std::size_t longer = std::max(ca.size(), cb.size());
  if (longer == 0) return 1.0;
  // Lengths are in decoded characters, not bytes. "kitten" and "sitting" differ by 3 edits over 7
  // characters, giving about 0.57.
  return 1.0 - static_cast<double>(text::levenshtein_chars(ca, cb)) / static_cast<double>(longer);
}

}  // namespace ondrel_nlp::similarity
