// Boosting settings the Python classes fix and never expose: row subsampling,
// early stopping on a held-out share, and interaction terms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "ondrel_ml/ensemble/ebm.hpp"
#include "ondrel_ml/ensemble/gradient_boosting.hpp"
#include "ondrel_ml/ensemble/hist_gradient_boosting.hpp"
#include "voveve_zida/random/rng.hpp"

namespace {

using voveve_zida::Tensor;
namespace oe = ondrel_ml::ensemble;

struct Data {
  Tensor<double> x, y;
};

// y = x0 * x1 + small noise on n rows of two uniform features.
Data product_data(std::size_t n, std::uint64_t seed) {
  // One generator feeds everything in a fixed order, x0, x1 and then the noise for each row, so a
  // seed fixes the whole data set. An added or moved draw changes the data behind every threshold
  // in these tests.
  voveve_zida::random::Rng rng(seed);
  std::vector<double> x(2 * n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Scales a uniform draw to the range -2 to 2: 0.25 becomes -1.0. The range is centred on zero
    // so that neither feature alone says anything about the product's mean.
    x[2 * i] = rng.next_f64() * 4.0 - 2.0;
    x[2 * i + 1] = rng.next_f64() * 4.0 - 2.0;
    y[i] = x[2 * i] * x[2 * i + 1] + 0.01 * (rng.next_f64() - 0.5);
  }
  return {Tensor<double>::from_vec(std::move(x), {n, 2}), Tensor<double>::from_vec(std::move(y), {n})};
}

// Divides by the length of a and indexes b with the same i, so b must be at least as long; empty
// tensors would give NaN.
double mse(const Tensor<double>& a, const Tensor<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.data().size(); ++i) s += (a.data()[i] - b.data()[i]) * (a.data()[i] - b.data()[i]);
  return s / static_cast<double>(a.data().size());
}

TEST(GradientBoosting, SubsamplingDependsOnlyOnTheSeed) {
  const Data d = product_data(200, 1);
  // Builds a new model on each call, so equal results come from the seed and not from state left
  // by an earlier fit.
  auto fitted = [&](std::uint64_t seed) {
    oe::GradientBoostingRegressor m(10, 0.3, 3, oe::BoostingLoss::Mse);
    m.subsample = 0.5;
    m.seed = seed;
    m.fit(d.x, d.y);
    return m.predict(d.x).data();
  };
  EXPECT_EQ(fitted(7), fitted(7));
  EXPECT_NE(fitted(7), fitted(8));
  // a share of 0 still draws one row per tree
  oe::GradientBoostingRegressor tiny(3, 0.5, 3, oe::BoostingLoss::Mse);
  tiny.subsample = 0.0;
  tiny.fit(d.x, d.y);
  ASSERT_EQ(tiny.trees()->size(), 3u);
  // A single row leaves nothing to split, so a tree of one node shows that the draw was raised
  // from zero rows to one.
  for (const auto& t : *tiny.trees()) EXPECT_EQ(t.nodes.size(), 1u);
}

TEST(HistGradientBoosting, EarlyStoppingEndsOnAStaleValidationLoss) {
  const Data d = product_data(400, 2);
  oe::HistGradientBoostingRegressor m(500, 1.0, 31);
  m.settings.n_iter_no_change = 3;
  m.fit(d.x, d.y);
  // a learning rate of 1 overfits fast: the held-out loss stalls long before 500 rounds
  EXPECT_LT(m.trees()->size(), 500u);
  // 4 is 1 + 3: a round that sets the best loss, then the three stale rounds the setting allows.
  EXPECT_GE(m.trees()->size(), 4u);
  oe::HistGradientBoostingRegressor again(500, 1.0, 31);
  again.settings.n_iter_no_change = 3;
  again.fit(d.x, d.y);
  // The held-out rows must be chosen the same way in both fits; another choice could stop at
  // another round.
  EXPECT_EQ(again.trees()->size(), m.trees()->size());
  EXPECT_EQ(again.predict(d.x).data(), m.predict(d.x).data());
}

TEST(HistGradientBoosting, SubsampledFitsFollowTheSeedAndStillLearn) {
  const Data d = product_data(300, 3);
  auto fit = [&](std::uint64_t seed) {
    oe::HistGradientBoostingRegressor m(30, 0.3, 8);
    m.settings.subsample = 0.5;
    m.settings.seed = seed;
    m.fit(d.x, d.y);
    return m.predict(d.x);
  };
  EXPECT_EQ(fit(1).data(), fit(1).data());
  EXPECT_NE(fit(1).data(), fit(2).data());
  // The variance is the error of always predicting the mean. For this product it is near (4/3) *
  // (4/3) = 1.78, so the fit must get below about 0.89. The divisor 300.0 has to follow the row
  // count above.
  double var = 0.0, mean = 0.0;
  for (double v : d.y.data()) mean += v / 300.0;
  for (double v : d.y.data()) var += (v - mean) * (v - mean) / 300.0;
  EXPECT_LT(mse(fit(1), d.y), 0.5 * var);
}

TEST(Ebm, InteractionTermsFitWhatShapeFunctionsCannot) {
  const Data d = product_data(400, 4);
  oe::EbmRegressor additive(20, 16, 0.5);
  additive.fit(d.x, d.y);
  oe::EbmRegressor paired(20, 16, 0.5);
  paired.settings.interactions_enabled = true;
  paired.fit(d.x, d.y);
  // These sizes are asserted, not just expected, because the next lines read element 0. Two
  // features form a single pair, (0, 1), so one term is all there can be.
  ASSERT_EQ(additive.parts()->interactions.size(), 0u);
  ASSERT_EQ(paired.parts()->interactions.size(), 1u);
  EXPECT_EQ(paired.parts()->interactions[0].feature_i, 0u);
  EXPECT_EQ(paired.parts()->interactions[0].feature_j, 1u);
  // x0 * x1 has no additive part: only the pair table explains it
  EXPECT_LT(mse(paired.predict(d.x), d.y), 0.5 * mse(additive.predict(d.x), d.y));
}

}  // namespace
