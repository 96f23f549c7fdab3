#pragma once
// Multiple-testing adjustments of p-values. Results keep the input order; a
// NaN p-value adjusts to 1.
#include <span>
#include <vector>

namespace rovezi_rador::correction {

// Step-up false-discovery-rate adjustment.
std::vector<double> benjamini_hochberg(std::span<const double> p_values);
// min(p m, 1).
std::vector<double> bonferroni(std::span<const double> p_values);

}  // namespace rovezi_rador::correction
