#pragma once
// Association of two equally long samples (Pearson's r, Spearman's rank
// correlation, Kendall's tau-b), the average-rank transform, and the matrix
// of one coefficient over all column pairs of a 2-D tensor.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace rovezi_rador::correlation {

enum class CorrelationMethod : std::uint8_t { Pearson, Spearman, Kendall };

// "pearson", "spearman", "kendall" (exact, case-sensitive); refused, with the
// names to use, for any other text.
CorrelationMethod parse_method(std::string_view name);

// Every coefficient checks LengthMismatch {len(x), len(y)} first, then
// InsufficientData {2, n}. A constant sample gives 0. The rank coefficients
// refuse a NaN (InvalidParameter {"x" or "y", "must not contain NaN"}), which
// has no place in the order; infinities take theirs.

// (cov / (n - 1)) / (sqrt(vx) * sqrt(vy)), not clamped; NaN values give NaN.
// Each sample is taken in the unit of its largest magnitude where its squares
// could leave the double range (r does not depend on either unit).
double pearson(std::span<const double> x, std::span<const double> y);
// Pearson's r of the average ranks.
double spearman(std::span<const double> x, std::span<const double> y);
// Tau-b over all pairs: (C - D) / sqrt((N - Ty) * (N - Tx)), 0 when that
// denominator is below 2^-52.
double kendall(std::span<const double> x, std::span<const double> y);

// Ranks from 1 in input order; tied values share the mean of their positions
// in the stable ascending order (NaN counts as tied with its neighbours).
std::vector<double> rank(std::span<const double> values);

// [p, p] matrix of the coefficient of every pair of columns of an [n, p]
// tensor (rows are observations), 1.0 on the diagonal; for Pearson's r each
// column is taken in its own unit, as pearson() takes each sample. InvalidParameter
// "data" unless 2-D; InsufficientData {2, n} when n < 2 and p >= 2; for the rank
// coefficients InvalidParameter {"data", "must not contain NaN"}.
voveve_zida::tensor::Tensor<double> corr_matrix(const voveve_zida::tensor::Tensor<double>& data,
                                                CorrelationMethod method);

}  // namespace rovezi_rador::correlation
