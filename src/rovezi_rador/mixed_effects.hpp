#pragma once
// Linear mixed models y = X beta + Z b_g + e fitted by expectation-maximisation,
// with per-group random effects b_g ~ N(0, diag(tau2)) and e ~ N(0, sigma2).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace rovezi_rador::mixed_effects {

struct LmmResult {
  std::vector<double> fixed_effects;
  std::vector<std::vector<double>> random_effects;  // one per label 0..G-1
  double residual_variance;
  std::vector<double> random_effect_variance;
  double log_likelihood;  // -inf when no iteration ran
  std::size_t iterations;
  bool converged;
};

// x: [n, p] (no intercept added); groups: n labels, G = largest + 1 groups
// (gaps are empty groups); z: optional [n, q] random-effects design, a random
// intercept when null. A label at or above n cannot name a real group of n
// observations and is refused before any group is made. Then y, x and z
// must hold finite numbers (InvalidParameter {name, "must not contain NaN or
// infinity"}), as for ols and glm.
LmmResult lmm(std::span<const double> y, const voveve_zida::tensor::Tensor<double>& x,
              std::span<const std::uint64_t> groups, double tol,
              const voveve_zida::tensor::Tensor<double>* z, std::size_t max_iter);

// The row-major [n, k] design of k columns: each column must hold a value
// for each of the n observations (LengthMismatch {n, its length}), and all
// columns must have the first one's length (LengthMismatch {that length,
// its length}), checked column by column; values past n are not used.
voveve_zida::tensor::Tensor<double> design_from_columns(std::span<const std::span<const double>> columns,
                                                        std::size_t n);

// Inverse of a q × q symmetric positive-definite matrix (row-major; only the
// lower triangle is read) by Cholesky. SingularMatrix when it is not.
std::vector<double> inv_spd(std::span<const double> a, std::size_t q);

}  // namespace rovezi_rador::mixed_effects
