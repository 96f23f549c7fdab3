// What Python cannot reach: L-BFGS-B bounds, the simplex ordering rules, and
// the best-point rule for values and spreads that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "ondrel_optim/error.hpp"
#include "ondrel_optim/minimize/internal/best_iterate.hpp"
#include "ondrel_optim/minimize/lbfgsb.hpp"
#include "ondrel_optim/minimize/nelder_mead.hpp"

namespace {

using ondrel_optim::OptimError;
using ondrel_optim::minimize::MinimizeOptions;
using ondrel_optim::minimize::lbfgsb::Bound;
using ondrel_optim::minimize::lbfgsb::lbfgsb;
using voveve_zida::Tensor;

// Drives the L-BFGS-B solver, the simplex sort and the best-point rule with small inputs whose
// results can be worked out by hand. The solver tests pass a function and a separate gradient, and
// record the points handed to the function, so they can check where the solver looked as well as
// where it ended. The sort and rounding tests call the internal helpers directly, with ties, NaN
// and infinities. NaN compares unequal to itself, so expected NaNs are tested with std::isnan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Tensor<double> vec(std::vector<double> v) {
  // The size is taken before the move because the order in which arguments are evaluated is
  // unspecified: v.size() inside the call could read a vector that is already emptied.
  const std::size_t n = v.size();
  return Tensor<double>::from_vec(std::move(v), {n});
}

// f(x) = sum (x_j - c_j)^2 with its exact gradient.
struct Quadratic {
  // The centre also fixes the dimension: both loops run over c.size(), so x must hold at least
  // that many values.
  std::vector<double> c;
  std::vector<std::vector<double>> seen;  // every point f was given
  double operator()(const Tensor<double>& x) {
    seen.push_back(x.data());
    double acc = 0.0;
    for (std::size_t j = 0; j < c.size(); ++j) acc += (x.data()[j] - c[j]) * (x.data()[j] - c[j]);
    return acc;
  }
  // Const, and it leaves seen alone, so seen lists value evaluations and not gradient calls.
  Tensor<double> gradient(const Tensor<double>& x) const {
    std::vector<double> g(c.size());
    for (std::size_t j = 0; j < c.size(); ++j) g[j] = 2.0 * (x.data()[j] - c[j]);
    return vec(g);
  }
};

TEST(Lbfgsb, BoundsHoldTheMinimumInTheBox) {
  Quadratic q{{3.0, -4.0, 0.5}, {}};
  // The objective is separable, so the constrained minimum is the centre clipped per coordinate: 3
  // is cut to the upper bound 1, -4 is raised to the lower bound -2, and 0.5 stays because the
  // third pair is open on both sides.
  const std::vector<Bound> bounds = {{std::nullopt, 1.0}, {-2.0, std::nullopt}, {std::nullopt, std::nullopt}};
  auto grad = [&](const Tensor<double>& x) { return q.gradient(x); };
  const auto r = lbfgsb(q, grad, vec({0.0, 0.0, 0.0}), bounds, MinimizeOptions{});
  EXPECT_TRUE(r.converged);
  ASSERT_EQ(r.x.shape(), (std::vector<std::size_t>{3}));
  // Coordinates held by a bound must land on it up to a few units in the last place, while the
  // free one only has to come within 1e-6.
  EXPECT_DOUBLE_EQ(r.x.data()[0], 1.0);
  EXPECT_DOUBLE_EQ(r.x.data()[1], -2.0);
  EXPECT_NEAR(r.x.data()[2], 0.5, 1e-6);
  // Every trial point lies in the box.
  for (const auto& p : q.seen) {
    EXPECT_LE(p[0], 1.0);
    EXPECT_GE(p[1], -2.0);
  }
}

TEST(Lbfgsb, StartIsProjectedAndPinnedCoordinatesDoNotCountInTheGradientTest) {
  // f(x) = x grows to the right: at the lower bound 0 the gradient 1 pushes
  // against the bound, so the projected gradient is zero at the start.
  std::vector<Tensor<double>> seen;
  auto f = [&](const Tensor<double>& x) {
    seen.push_back(x);
    return x.data()[0];
  };
  auto grad = [](const Tensor<double>&) { return vec({1.0}); };
  // The start -1 lies below the bound and is moved to 0 before f is first called. One evaluation
  // and zero iterations show that the solver stops there, although the raw gradient is 1.
  const auto r = lbfgsb(f, grad, vec({-1.0}), {{0.0, std::nullopt}}, MinimizeOptions{});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data(), std::vector<double>{0.0});
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.x.data(), std::vector<double>{0.0});
}

TEST(Lbfgsb, UpperBoundWinsWhenTheBoxIsInverted) {
  std::vector<double> first;
  auto f = [&](const Tensor<double>& x) {
    if (first.empty()) first = x.data();
    return 0.0;
  };
  auto grad = [](const Tensor<double>&) { return vec({0.0, 0.0}); };
  // The first pair has its lower bound 2 above its upper bound 1. Raising 5 to at least 2 and then
  // cutting to at most 1 gives 1; the opposite order would give 2. A NaN start has to pass through
  // the projection unchanged.
  lbfgsb(f, grad, vec({5.0, kNan}), {{2.0, 1.0}, {0.0, 1.0}}, MinimizeOptions{});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], 1.0);
  EXPECT_TRUE(std::isnan(first[1]));
}

TEST(Lbfgsb, RefusesFewerBoundsThanCoordinates) {
  Quadratic q{{0.0, 0.0}, {}};
  auto grad = [&](const Tensor<double>& x) { return q.gradient(x); };
  try {
    lbfgsb(q, grad, vec({1.0, 1.0}), {{std::nullopt, std::nullopt}}, MinimizeOptions{});
    FAIL() << "no error";
  } catch (const OptimError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `bounds`: must hold one pair per coordinate");
  }
  // The refusal has to come before the objective is evaluated.
  EXPECT_TRUE(q.seen.empty());
}

TEST(SortSimplex, StableAndNanNeverMoves) {
  using ondrel_optim::minimize::nelder_mead::sort_simplex;
  std::vector<std::vector<double>> v = {{0}, {1}, {2}, {3}};
  std::vector<double> values = {2.0, 1.0, 2.0, 1.0};
  // The expected order is that of a selection sort that swaps. Position 0 takes vertex 1, giving
  // 1, 0, 2, 3; position 1 then swaps with vertex 3, giving 1, 3, 2, 0. A later equal value does
  // not displace the current choice, but a swap can carry a vertex past its equal, as vertex 0
  // ends behind vertex 2.
  sort_simplex(v, values, 3);
  EXPECT_EQ(values, (std::vector<double>{1.0, 1.0, 2.0, 2.0}));
  EXPECT_EQ(v, (std::vector<std::vector<double>>{{1}, {3}, {2}, {0}}));

  std::vector<std::vector<double>> w = {{0}, {1}, {2}};
  std::vector<double> with_nan = {kNan, 1.0, 0.0};
  // No value compares less than NaN, so position 0 keeps it; the sort then goes on and swaps 1.0
  // and 0.0 behind it.
  sort_simplex(w, with_nan, 2);
  EXPECT_TRUE(std::isnan(with_nan[0]));  // the NaN at the position being filled is never replaced
  EXPECT_EQ(w[0], std::vector<double>{0});
  EXPECT_EQ(with_nan[1], 0.0);
  EXPECT_EQ(w[1], std::vector<double>{2});
}

TEST(BestIterate, ARiseIsAStepBackOnlyBeyondRounding) {
  using ondrel_optim::minimize::internal::within_rounding;
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Scaling by a power of two is exact here, so the same verdicts at 2^-40, 1 and 2^40 show that
  // the band is relative. A rise of 10 epsilons passes and one of 20 does not. With a spread, a
  // rise of 0.5 s passes at exactly 0.5 s and fails at 0.25 s.
  for (const int k : {-40, 0, 40}) {
    const double s = std::ldexp(1.0, k);
    EXPECT_TRUE(within_rounding(-3.0 * s, -3.0 * s * (1.0 - 10.0 * kEps), 0.0));
    EXPECT_FALSE(within_rounding(-3.0 * s, -3.0 * s * (1.0 - 20.0 * kEps), 0.0));
    EXPECT_TRUE(within_rounding(s, 1.5 * s, 0.5 * s));
    EXPECT_FALSE(within_rounding(s, 1.5 * s, 0.25 * s));
  }
  // An endless rise is never rounding, and a spread that is not finite
  // resolves nothing, so only the relative band is left.
  EXPECT_FALSE(within_rounding(1.0, kInf, kInf));
  EXPECT_FALSE(within_rounding(-kInf, 1.0, 0.0));
  EXPECT_FALSE(within_rounding(1.0, 2.0, kInf));
  EXPECT_FALSE(within_rounding(1.0, 2.0, kNan));
  EXPECT_TRUE(within_rounding(1.0, 1.0 + 4.0 * kEps, kNan));
}

TEST(BestIterate, TheLastPointStandsWithinTheSpreadAndGivesWayBeyondIt) {
  using ondrel_optim::minimize::MinimizeResult;
  using ondrel_optim::minimize::Stop;
  const auto run = [](double spread) {
    ondrel_optim::minimize::internal::BestIterate best;
    // The point left behind has value 10.0 and the final one 10.5, a rise of 0.5, so the spread
    // given to settle alone decides which of them is returned.
    best.leaving(vec({1.0}), 10.0, vec({0.5}), 10.5);
    MinimizeResult r{vec({2.0}), 10.5, 3, 4, 4, true, vec({0.0}), Stop::GradientSmall};
    // settle is called on an rvalue, so best counts as used up afterwards; each run builds its
    // own.
    std::move(best).settle(r, spread);
    return r;
  };
  const MinimizeResult kept = run(0.5);
  EXPECT_TRUE(kept.converged && !kept.best_returned);
  EXPECT_EQ(kept.x.data(), std::vector<double>{2.0});
  const MinimizeResult back = run(0.25);
  EXPECT_TRUE(!back.converged && back.best_returned);
  // Going back replaces the point, its value and its gradient together, and clears converged even
  // though the result came in as converged.
  EXPECT_EQ(back.x.data(), std::vector<double>{1.0});
  EXPECT_EQ(back.fun, 10.0);
  EXPECT_EQ(back.grad->data(), std::vector<double>{0.5});
}

}  // namespace
