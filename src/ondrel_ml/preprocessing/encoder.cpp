/*
 * Keeps one sorted class list and translates labels to positions in it and back. fit must come
 * first, since both directions refuse to work without the list, and a later fit changes what
 * earlier indices mean.
 */
#include "ondrel_ml/preprocessing/encoder.hpp"

#include <algorithm>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/bits_map.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::preprocessing::encoder {

void LabelEncoder::fit(std::span<const double> labels) {
  if (labels.empty()) throw MlError::empty_input();
  classes_ = internal::label_set(labels);
}

std::vector<std::uint64_t> LabelEncoder::transform(std::span<const double> labels) const {
  internal::require_fitted(classes_.has_value());
  const std::span<const double> ordered = internal::ordered_classes(*classes_);
  std::vector<std::uint64_t> out;
  out.reserve(labels.size());
  // A label seen before is looked up by its exact value.
  internal::BitsMap seen(std::min<std::size_t>(ordered.size(), labels.size()));
  for (double x : labels) {
    if (const std::size_t* hit = seen.find(x)) {
      out.push_back(*hit);
      continue;
    }
    const std::size_t k = internal::find_class(ordered, x);
    if (k == internal::npos) throw MlError::invalid_parameter("label", "unknown label encountered during transform");
    // Only labels that matched a class are remembered, so a repeated value skips the tolerant
    // search and an unknown one still reaches the throw.
    seen.insert(x, k);
    out.push_back(k);
  }
  return out;
}

std::vector<double> LabelEncoder::inverse_transform(std::span<const std::uint64_t> indices) const {
  internal::require_fitted(classes_.has_value());
  const std::vector<double>& c = *classes_;
  std::vector<double> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) {
    if (i >= c.size()) throw MlError::invalid_parameter("index", "index out of range for known classes");
    // Gives the stored class, which may differ from the original label within the tolerance. With
    // classes {2, 5, 9}, index 2 gives 9 and index 3 is refused.
    out.push_back(c[i]);
  }
  return out;
}

}  // namespace ondrel_ml::preprocessing::encoder
