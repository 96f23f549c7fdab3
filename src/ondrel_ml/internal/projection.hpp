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

// The column means of the row-major [n, p] matrix x (n >= 1) and the matrix
// less them, in units of 2^exponent: exponent 0 unless a value less its
// column's mean lies beyond the double range, where the values are those of
// x divided by the power of two at or below its largest magnitude. Columns
// near the largest double are summed in units of their own magnitude.
struct Centred {
  std::vector<double> mean;
  std::vector<double> values;
  int exponent = 0;
};
Centred centred_columns(const double* x, std::size_t n, std::size_t p);

// The SVD of the row-major [n, p] matrix a (n >= 1) given in units of
// 2^unit_exponent, keeping k axes; the singular values and variances come
// back in the data's own units. d = n - 1, or 1 for a single row. Refused when
// the total variance of finite data lies beyond the double range or below its
// normal numbers.
Axes leading_axes(std::vector<double> a, std::size_t n, std::size_t p, std::size_t k, int unit_exponent = 0);

// out[i, c] = sum over j ascending, from 0.0, of (x[i, j] - centre_j) * comp[c·p + j];
// centre null means no centring. x has already been checked to be [m, p] of
// finite values, and the centre is finite. A row whose sums overflow is projected again in units of
// a power of two, and refused when its projection itself lies beyond the
// double range.
voveve_zida::Tensor<double> project(const voveve_zida::Tensor<double>& x, const double* centre,
                                    const std::vector<double>& comp, std::size_t k);

// ev[i] / total; 0 for every axis when total is 0.
std::vector<double> variance_ratio(const std::vector<double>& ev, double total);

}  // namespace ondrel_ml::internal
