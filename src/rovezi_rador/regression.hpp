#pragma once
// Ordinary least squares with an intercept and its classical inference summary.
#include <cstddef>
#include <span>
#include <vector>

#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace rovezi_rador::regression {

struct OlsResult {
  std::vector<double> coefficients;  // intercept first, then one per column of x
  std::vector<double> std_errors;
  std::vector<double> t_statistics;
  std::vector<double> p_values;
  double r_squared;
  double r_squared_adj;
  double f_statistic;
  double f_p_value;
  std::vector<double> residuals;
  std::size_t n_obs;
  std::size_t df_resid;
};

// x: [n, p] regressors without an intercept column; y: n responses.
OlsResult ols(const voveve_zida::tensor::Tensor<double>& x, std::span<const double> y);

// The diagonal of (XᵀX)⁻¹ from the QR factors of a full-rank X: the squared
// row lengths of R⁻¹, since (XᵀX)⁻¹ = R⁻¹·R⁻ᵀ. Forming XᵀX would square X's
// condition number and lose every digit of an ill-conditioned design.
std::vector<double> inverse_gram_diagonal(const voveve_zida::linalg::decomp::qr::QrDecomposition<double>& factors);

// InvalidParameter {name, "must not contain NaN or infinity"} unless every
// value is a finite number: a fit has no use for the others, and would
// return NaN coefficients or a misleading singular design.
void require_finite(std::span<const double> values, const char* name);

// The exponent e of a power of two 2^e at or below the largest finite
// magnitude among n values at stride apart; 0 when none is finite and nonzero.
int largest_exponent(const double* v, std::size_t n, std::size_t stride);

// The design matrix [n, p + 1]: a column of ones, then the columns of x.
voveve_zida::tensor::Tensor<double> with_intercept(const voveve_zida::tensor::Tensor<double>& x);

}  // namespace rovezi_rador::regression
