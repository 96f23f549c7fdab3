// The Bayesian parts that Python cannot reach: the Matern 5/2 kernel, the
// upper-confidence-bound and probability-of-improvement acquisitions, the
// triangular solves, and the sampler on a target of the caller's.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rovezi_rador/bayesian/metropolis.hpp"
#include "rovezi_rador/bayesian_optim.hpp"
#include "rovezi_rador/error.hpp"

namespace {

using rovezi_rador::StatsError;
namespace bo = rovezi_rador::bayesian_optim;
namespace mh = rovezi_rador::bayesian::metropolis;

// Returns the message of a StatsError, or an empty string when f returns normally. Exceptions of
// other types pass through and fail the test.
std::string failure(auto&& f) {
  try {
    f();
  } catch (const StatsError& e) {
    return e.what();
  }
  return "";
}

TEST(BayesianKernel, Matern52AndRbfValues) {
  const std::vector<double> a{0.0, 0.0}, b{3.0, 4.0};  // r = 5
  // The formula below fixes the order of the numbers: 2.0 is the length that divides r, 1.5 the
  // factor in front. Its last term is 5 r^2 / (3 * 2^2) = 125 / 12.
  const bo::Kernel matern{bo::Kernel::Kind::Matern52, 2.0, 1.5};
  const double s5 = std::sqrt(5.0);
  const double want = 1.5 * (1.0 + s5 * 5.0 / 2.0 + 5.0 * 25.0 / 12.0) * std::exp(-s5 * 5.0 / 2.0);
  EXPECT_NEAR(matern.eval(a, b), want, 1e-15);
  EXPECT_EQ(matern.eval(a, a), 1.5);
  const bo::Kernel rbf{bo::Kernel::Kind::Rbf, 2.0, 1.5};
  EXPECT_DOUBLE_EQ(rbf.eval(a, b), 1.5 * std::exp(-0.5 * 25.0 / 4.0));
}

TEST(BayesianAcquisition, ScoresOfEachKind) {
  const bo::Acquisition ucb{bo::Acquisition::Kind::UpperConfidenceBound, 2.0};
  // 1.0 + 2.0 * 0.5 = 2.0; the third argument, 100.0, must not move this score.
  EXPECT_EQ(ucb.score(1.0, 0.5, 100.0), 2.0);
  const bo::Acquisition pi{bo::Acquisition::Kind::ProbabilityOfImprovement, 0.0};
  // The standardised gain is (1 - 0) / 1 = 1, so the score is the normal distribution function at
  // 1, here to a looser tolerance than the other values.
  EXPECT_NEAR(pi.score(1.0, 1.0, 0.0), 0.5 * std::erfc(-1.0 / std::sqrt(2.0)), 1e-7);
  EXPECT_EQ(pi.score(0.0, 1.0, 9.0), 0.0);  // beyond eight standard deviations
  EXPECT_EQ(pi.score(9.0, 1.0, 0.0), 1.0);
  // With the mean equal to the best value, only the density term of the expected improvement is
  // left: 1 / sqrt(2 pi), about 0.3989.
  const bo::Acquisition ei{};
  EXPECT_NEAR(ei.score(0.0, 1.0, 0.0), 1.0 / std::sqrt(2.0 * M_PI), 1e-15);
}

TEST(BayesianCholesky, FactorsSolvesAndRefuses) {
  const std::vector<double> a{4, 2, 2, 3};
  const std::vector<double> l = bo::cholesky(a, 2);
  // Row by row: 2 = sqrt(4), 1 = 2 / 2, and sqrt(3 - 1 * 1). The entry above the diagonal must be
  // zero.
  EXPECT_EQ(l, (std::vector<double>{2, 0, 1, std::sqrt(2.0)}));
  const std::vector<double> b{2, 1};
  // The forward solve comes first and gives {1, 0}; back_sub takes the same lower factor, solves
  // with its transpose and gives {0.5, 0}.
  const std::vector<double> x = bo::back_sub(l, bo::forward_sub(l, b, 2), 2);
  EXPECT_NEAR(4 * x[0] + 2 * x[1], 2.0, 1e-15);
  EXPECT_NEAR(2 * x[0] + 3 * x[1], 1.0, 1e-15);
  const std::vector<double> ones{1, 1, 1, 1}, nan{std::nan(""), 0, 0, 1};
  // The second pivot of the all-ones matrix is 1 - 1 = 0. The NaN matrix needs a pivot test that
  // NaN also fails, since d <= 0 is false for NaN.
  EXPECT_EQ(failure([&] { bo::cholesky(ones, 2); }), "singular matrix");
  EXPECT_EQ(failure([&] { bo::cholesky(nan, 2); }), "singular matrix");
}

TEST(MetropolisHastings, CallsTheTargetOncePerIterationPlusOne) {
  int calls = 0;
  const mh::MetropolisHastings sampler({0.3, 0.3});
  const std::vector<double> start{1.0, -1.0};
  const auto r = sampler.sample([&](std::span<const double> x) {
    ++calls;
    return -(x[0] * x[0] + x[1] * x[1]);
  }, start, {4, 2, 9, 3});
  // Two warm-up iterations, four draws kept one in three, and one evaluation of the start: 15
  // calls. A target may be costly, so a second evaluation of the same point would matter.
  EXPECT_EQ(calls, 2 + 4 * 3 + 1);
  EXPECT_EQ(r.samples.n_draws(), 4u);
  EXPECT_EQ(r.log_probs[0].size(), 4u);
  for (std::size_t t = 0; t < 4; ++t) {
    const auto d = r.samples.draw(0, t);
    // Exact equality holds because the stored value must be the one computed for this very draw,
    // not for a rejected proposal.
    EXPECT_EQ(r.log_probs[0][t], -(d[0] * d[0] + d[1] * d[1]));
  }
}

TEST(MetropolisHastings, ThinZeroKeepsNothing) {
  const mh::MetropolisHastings sampler({0.3});
  const std::vector<double> start{0.0};
  // A constant target makes the acceptance ratio 1, so each proposal is accepted and the rate is
  // exactly 1, although no draw is kept.
  const auto r = sampler.sample([](std::span<const double>) { return 0.0; }, start, {5, 3, 1, 0});
  EXPECT_EQ(r.samples.n_chains(), 1u);
  EXPECT_EQ(r.samples.n_draws(), 0u);
  EXPECT_EQ(r.acceptance_rate, (std::vector<double>{1.0}));
}

}  // namespace
