#pragma once
// Standardised effect sizes accompanying the hypothesis tests. Degenerate
// spreads (a zero variance or total) give 0, never an error. The sums of
// squares and the chi-squares are formed in the unit of the largest magnitude,
// which the effect sizes do not depend on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rovezi_rador::effect_size {

// Mean difference over the pooled sample standard deviation.
double cohens_d(std::span<const double> group1, std::span<const double> group2);
// Cohen's d with the small-sample factor 1 - 3 / (4 (n1 + n2) - 9).
double hedges_g(std::span<const double> group1, std::span<const double> group2);
// Mean difference over the control's sample standard deviation.
double glass_delta(std::span<const double> treatment, std::span<const double> control);
double eta_squared(const std::vector<std::vector<double>>& groups);
// Not clamped: may be negative.
double omega_squared(const std::vector<std::vector<double>>& groups);
// flags[i] != 0 puts values[i] in the first group.
double point_biserial(std::span<const std::uint8_t> flags, std::span<const double> values);
// rows: the table's rows; n_rows, n_cols: its declared size.
double cramers_v(const std::vector<std::vector<double>>& rows, std::size_t n_rows, std::size_t n_cols);
// Cells whose expected value is exactly 0 are left out entirely.
double cohens_w(std::span<const double> observed, std::span<const double> expected);

}  // namespace rovezi_rador::effect_size
