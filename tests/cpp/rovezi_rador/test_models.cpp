// Library checks that the Python bindings cannot reach: the Kalman filter's
// matrix-shape errors (the bindings always wrap flat lists to the right
// shape) and the Cholesky inverse of the mixed model's E-step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/kalman.hpp"
#include "rovezi_rador/mixed_effects.hpp"

namespace {

using rovezi_rador::StatsError;
using rovezi_rador::kalman::KalmanFilter;
using Tensor = KalmanFilter::Tensor;

// The vector is taken by value so that from_vec can receive it by move.
Tensor mat(std::vector<double> v, std::size_t r, std::size_t c) { return Tensor::from_vec(std::move(v), {r, c}); }

// Runs f and hands back the text of the StatsError it throws. A call that returns normally yields
// "", which matches no expected text, so a missing refusal fails the comparison. An exception of
// another type passes through to gtest.
std::string failure(auto&& f) {
  try {
    f();
  } catch (const StatsError& e) {
    return e.what();
  }
  return "";
}

TEST(KalmanFilter, RefusesMisshapenMatricesAndStaysUnchanged) {
  KalmanFilter k(2, std::vector<double>{1.0, 2.0}, mat({1, 0, 0, 1}, 2, 2));
  // Only the transition is misshapen here (3x2 for a state of 2), so the message can name nothing
  // else.
  EXPECT_EQ(failure([&] { k.predict(mat({1, 0, 0, 1, 0, 0}, 3, 2), mat({0, 0, 0, 0}, 2, 2)); }),
            "invalid parameter `transition`: must be a square matrix matching state_dim");
  EXPECT_EQ(failure([&] { k.predict(mat({1, 0, 0, 1}, 2, 2), Tensor::from_vec({0, 0}, {2})); }),
            "invalid parameter `process_noise`: must be a square matrix matching state_dim");
  const std::vector<double> z{1.0};
  // z has one element, so m is 1 and the observation matrix would have to be 1x2.
  EXPECT_EQ(failure([&] { k.update(z, mat({1, 0, 0}, 1, 3), mat({1}, 1, 1)); }),
            "invalid parameter `obs_matrix`: must be [m x dim]");
  EXPECT_EQ(failure([&] { k.update(z, mat({1, 0}, 1, 2), mat({1, 0}, 1, 2)); }),
            "invalid parameter `obs_noise`: must be [m x m]");
  EXPECT_EQ(failure([] { KalmanFilter(2, std::vector<double>{1.0, 2.0}, mat({1, 0, 0}, 1, 3)); }),
            "invalid parameter `initial_cov`: must be a square matrix matching state_dim");
  // Refused calls must leave no partial write: both members still hold the constructor's values.
  EXPECT_EQ(k.state(), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(k.covariance().data(), (std::vector<double>{1, 0, 0, 1}));
}

TEST(InvSpd, InvertsThroughTheLowerTriangle) {
  // The upper triangle holds junk that must not be read.
  const std::vector<double> a{4.0, 99.0, 2.0, 3.0};
  // Read by rows, a[1] is the junk and the matrix meant is [[4, 2], [2, 3]], with determinant 8
  // and inverse [[0.375, -0.25], [-0.25, 0.5]].
  const std::vector<double> inv = rovezi_rador::mixed_effects::inv_spd(a, 2);
  const double det = 4.0 * 3.0 - 2.0 * 2.0;
  ASSERT_EQ(inv.size(), 4u);
  EXPECT_NEAR(inv[0], 3.0 / det, 1e-15);
  EXPECT_NEAR(inv[1], -2.0 / det, 1e-15);
  EXPECT_NEAR(inv[2], -2.0 / det, 1e-15);
  EXPECT_NEAR(inv[3], 4.0 / det, 1e-15);
  EXPECT_TRUE(rovezi_rador::mixed_effects::inv_spd({}, 0).empty());
}

TEST(InvSpd, RefusesMatricesThatAreNotPositiveDefinite) {
  EXPECT_EQ(failure([] { rovezi_rador::mixed_effects::inv_spd(std::vector<double>{-1.0}, 1); }), "singular matrix");
  // The lower triangle stands for [[1, 2], [2, 1]], whose second pivot is 1 - 2 * 2 = -3, so it
  // has no real square root.
  EXPECT_EQ(failure([] { rovezi_rador::mixed_effects::inv_spd(std::vector<double>{1.0, 0.0, 2.0, 1.0}, 2); }),
            "singular matrix");
}

}  // namespace
