/*
 * Carries a state estimate and its covariance through the two steps of a linear Kalman filter. The
 * constructor sets both, predict moves them through a transition and adds process noise, and
 * update pulls them towards an observation. Both steps read the stored pair and write it back, so
 * the order of calls decides the result. Arguments are checked for shape and finiteness before any
 * arithmetic, and the pair is replaced only after the last tensor operation.
 */
#include "rovezi_rador/kalman.hpp"

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"

namespace rovezi_rador::kalman {

namespace blas = voveve_zida::linalg::blas;
using Tensor = KalmanFilter::Tensor;

namespace {

// The rank is tested first, so the two indexed reads never run past a shorter shape.
bool has_shape(const Tensor& t, std::size_t rows, std::size_t cols) {
  return t.shape().size() == 2 && t.shape()[0] == rows && t.shape()[1] == cols;
}

// a + b entry by entry, both [r, c] row-major.
Tensor add(const Tensor& a, const Tensor& b, std::size_t r, std::size_t c) {
  std::vector<double> out(r * c);
  for (std::size_t i = 0; i < r * c; ++i) out[i] = a.data()[i] + b.data()[i];
  return base::error::rewrap<StatsError>([&] { return Tensor::from_vec(std::move(out), {r, c}); });
}

}  // namespace

KalmanFilter::KalmanFilter(std::size_t state_dim, std::span<const double> initial_state, const Tensor& initial_cov)
    : state_dim_(state_dim) {
  if (initial_state.size() != state_dim) throw StatsError::length_mismatch(state_dim, initial_state.size());
  if (!has_shape(initial_cov, state_dim, state_dim))
    throw StatsError::invalid_parameter("initial_cov", "must be a square matrix matching state_dim");
  regression::require_finite(initial_state, "initial_state");
  regression::require_finite(initial_cov.data(), "initial_cov");
  state_.assign(initial_state.begin(), initial_state.end());
  covariance_ = initial_cov;
}

// The state becomes F x and the covariance F P F^T + Q. With one dimension, F = 2, P = 3 and Q = 1
// give 2 * 3 * 2 + 1 = 13.
void KalmanFilter::predict(const Tensor& f, const Tensor& q) {
  const std::size_t d = state_dim_;
  if (!has_shape(f, d, d)) throw StatsError::invalid_parameter("transition", "must be a square matrix matching state_dim");
  if (!has_shape(q, d, d))
    throw StatsError::invalid_parameter("process_noise", "must be a square matrix matching state_dim");
  regression::require_finite(f.data(), "transition");
  regression::require_finite(q.data(), "process_noise");
  base::error::rewrap<StatsError>([&] {
    const Tensor x = Tensor::from_slice(state_, {d});
    Tensor next_x = blas::matvec(f, x);
    const Tensor fp = blas::matmul(f, covariance_);
    const Tensor p = blas::matmul(fp, f.transpose());
    Tensor next_p = add(p, q, d, d);
    // Nothing below can fail: the filter changes only once both are known.
    state_ = std::move(next_x).into_data();
    covariance_ = std::move(next_p);
  });
}

// With one dimension, P = 4, H = 1 and R = 1 give S = 5 and a gain of 0.8; an innovation of 10
// then moves the state by 8 and leaves a covariance of 0.2 * 4 = 0.8.
void KalmanFilter::update(std::span<const double> z, const Tensor& h, const Tensor& r) {
  const std::size_t d = state_dim_, m = z.size();
  // The length of z sets m, so h and r are measured against the observation actually passed.
  if (!has_shape(h, m, d)) throw StatsError::invalid_parameter("obs_matrix", "must be [m x dim]");
  if (!has_shape(r, m, m)) throw StatsError::invalid_parameter("obs_noise", "must be [m x m]");
  regression::require_finite(z, "observation");
  regression::require_finite(h.data(), "obs_matrix");
  regression::require_finite(r.data(), "obs_noise");
  base::error::rewrap<StatsError>([&] {
    const Tensor x = Tensor::from_slice(state_, {d});
    const Tensor hx = blas::matvec(h, x);
    std::vector<double> innovation(m);
    // The innovation uses the state as it was on entry; state_ must not change before this.
    for (std::size_t i = 0; i < m; ++i) innovation[i] = z[i] - hx.data()[i];
    const Tensor ht = h.transpose();
    const Tensor s = add(blas::matmul(blas::matmul(h, covariance_), ht), r, m, m);
    Tensor s_inv;
    // A CoreError from the inversion is reported as a singular matrix, with state_ and covariance_
    // still untouched.
    try {
      s_inv = voveve_zida::linalg::inv(s);
    } catch (const voveve_zida::CoreError&) {
      throw StatsError::singular_matrix();
    }
    const Tensor gain = blas::matmul(blas::matmul(covariance_, ht), s_inv);
    const Tensor correction = blas::matvec(gain, Tensor::from_vec(std::move(innovation), {m}));
    const Tensor kh = blas::matmul(gain, h);
    std::vector<double> ikh(d * d);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) ikh[i * d + j] = (i == j ? 1.0 : 0.0) - kh.data()[i * d + j];
    // I - K H multiplies the prior covariance, so covariance_ has to keep its old value until this
    // product is formed.
    Tensor next_p = blas::matmul(Tensor::from_vec(std::move(ikh), {d, d}), covariance_);
    for (std::size_t i = 0; i < d; ++i) state_[i] += correction.data()[i];
    covariance_ = std::move(next_p);
  });
}

}  // namespace rovezi_rador::kalman
