// What Python cannot reach in the finite-difference solvers: Neumann ends.
#include <gtest/gtest.h>

#include <cmath>

#include "ondrel_optim/pde/finite_diff.hpp"

namespace {

using namespace ondrel_optim::pde::finite_diff;

TEST(Heat, InsulatedEndsKeepTheMeanOfASymmetricProfile) {
  // A cosine mode with zero-slope ends decays in place; the ends follow their
  // neighbours, so no heat leaves through them.
  const auto initial = [](double x) { return 1.0 + std::cos(M_PI * x); };
  const PdeResult r = heat_equation_1d(initial, {0.0, 1.0}, 21, 0.05, 400, 1.0, BoundaryCondition::neumann(0.0),
                                       BoundaryCondition::neumann(0.0));
  const auto first = r.row(0), last = r.row(r.rows() - 1);
  // Neumann ends take their neighbour's value, also in the initial row.
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(last[0], last[1]);
  EXPECT_EQ(last[20], last[19]);
  EXPECT_NEAR(last[10], 1.0, 1e-9);  // the mode's node stays at the mean
  EXPECT_LT(last[1] - 1.0, (first[1] - 1.0) * std::exp(-M_PI * M_PI * 0.05) * 1.05);
}

TEST(Wave, SlopedEndsFollowTheirNeighbours) {
  const auto zero = [](double) { return 0.0; };
  const PdeResult r = wave_equation_1d(zero, zero, {0.0, 1.0}, 11, 0.1, 1, 1.0, BoundaryCondition::neumann(2.0),
                                       BoundaryCondition::neumann(-1.0));
  const double dx = r.x[1] - r.x[0];
  for (std::size_t k = 0; k < r.rows(); ++k) {
    const auto u = r.row(k);
    EXPECT_DOUBLE_EQ(u[0], u[1] - 2.0 * dx);
    EXPECT_DOUBLE_EQ(u[10], u[9] + (-1.0) * dx);
  }
}

}  // namespace
