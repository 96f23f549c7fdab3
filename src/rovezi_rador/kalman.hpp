#pragma once
// A linear Kalman filter: a state estimate and its covariance, advanced by
// predict (transition, process noise) and update (observation, observation
// matrix, observation noise). The model matrices come with every call. A
// step that fails leaves the filter exactly as it was.
#include <cstddef>
#include <span>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace rovezi_rador::kalman {

class KalmanFilter {
 public:
  using Tensor = voveve_zida::tensor::Tensor<double>;

  // LengthMismatch when the state is not state_dim long; InvalidParameter
  // "initial_cov" unless the covariance is [state_dim, state_dim]. Every
  // method refuses a NaN or an infinity in any of its vectors and matrices
  // with InvalidParameter naming it, before the filter changes: one would
  // spread into the whole state and covariance at the next step.
  KalmanFilter(std::size_t state_dim, std::span<const double> initial_state, const Tensor& initial_cov);

  // x = F x; P = F P F^T + Q. F and Q are [d, d].
  void predict(const Tensor& transition, const Tensor& process_noise);
  // z has m values; H is [m, d], R is [m, m]. SingularMatrix when the
  // innovation covariance cannot be inverted.
  void update(std::span<const double> observation, const Tensor& obs_matrix, const Tensor& obs_noise);

  const std::vector<double>& state() const noexcept { return state_; }
  const Tensor& covariance() const noexcept { return covariance_; }
  std::size_t state_dim() const noexcept { return state_dim_; }

 private:
  std::vector<double> state_;
  Tensor covariance_;
  std::size_t state_dim_;
};

}  // namespace rovezi_rador::kalman
