#pragma once
// The checks every score of paired true and predicted values makes first.
#include <span>

#include "ondrel_ml/error.hpp"

namespace ondrel_ml::internal {

inline void require_pairs(std::span<const double> y_true, std::span<const double> y_pred) {
  if (y_true.empty()) throw MlError::empty_input();
  if (y_pred.size() != y_true.size()) throw MlError::dimension_mismatch(y_true.size(), y_pred.size());
}

}  // namespace ondrel_ml::internal
