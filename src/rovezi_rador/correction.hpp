#pragma once
// Multiple-testing adjustments of p-values. Results keep the input order.
// EmptyInput for no p-values; InvalidParameter {"p_values", "must not contain
// NaN or infinity"} unless every one is finite.
#include <span>
#include <vector>

namespace rovezi_rador::correction {

// Step-up false-discovery-rate adjustment.
std::vector<double> benjamini_hochberg(std::span<const double> p_values);
// min(p m, 1).
std::vector<double> bonferroni(std::span<const double> p_values);

}  // namespace rovezi_rador::correction
