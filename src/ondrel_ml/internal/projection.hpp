#pragma once
// What PCA and truncated SVD share: the leading right singular vectors of a
// matrix with their variances, the projection on them, and the variance ratio.
#include <cstddef>
#include <optional>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::internal {

struct Axes {
  std::vector<double> components;        // k rows of p values
  std::vector<double> singular_values;   // the first k
  std::vector<double> explained_variance;  // s² / d for the first k
  double total_variance = 0.0;           // s² / d summed over every singular value
};

// The SVD of the row-major [n, p] matrix a (n >= 1), keeping k axes.
// d = n - 1, or 1 for a single row. Refused when the total variance of
// finite data lies beyond the double range or below its normal numbers.
Axes leading_axes(std::vector<double> a, std::size_t n, std::size_t p, std::size_t k);

// out[i, c] = sum over j ascending, from 0.0, of (x[i, j] - centre_j) * comp[c·p + j];
// centre null means no centring. x has already been checked to be [m, p].
voveve_zida::Tensor<double> project(const voveve_zida::Tensor<double>& x, const double* centre,
                                    const std::vector<double>& comp, std::size_t k);

// ev[i] / total; 0 for every axis when total is 0.
std::vector<double> variance_ratio(const std::vector<double>& ev, double total);

}  // namespace ondrel_ml::internal
