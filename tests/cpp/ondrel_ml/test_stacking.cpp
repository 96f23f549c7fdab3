// Stacking refuses base models that give another number of predictions than
// the rows they are shown; no Python-reachable model does so.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ondrel_ml/ensemble/stacking.hpp"
#include "ondrel_ml/error.hpp"

namespace {

using ondrel_ml::MlError;
using ondrel_ml::ensemble::StackingRegressor;
using voveve_zida::Tensor;

// Predicts zeros: one per row, except `extra` (possibly negative) more for an
// x of `rows_missed` rows.
class MiscountingModel : public ondrel_ml::Predictor<double> {
 public:
  // With extra 0 the model counts correctly for every x, whatever rows_missed holds.
  MiscountingModel(long extra, std::size_t rows_missed) : extra_(extra), rows_missed_(rows_missed) {}
  void fit(const Tensor<double>&, const Tensor<double>&) override {}
  Tensor<double> predict(const Tensor<double>& x) const override {
    std::size_t rows = x.shape()[0];
    // The count is adjusted as a signed long so that a negative extra shortens it: 3 rows with
    // extra -1 give 2 zeros.
    if (rows == rows_missed_) rows = static_cast<std::size_t>(static_cast<long>(rows) + extra_);
    return Tensor<double>::from_vec(std::vector<double>(rows, 0.0), {rows});
  }

 private:
  long extra_;
  std::size_t rows_missed_;
};

StackingRegressor stack_of(long extra, std::size_t rows_missed) {
  // The factory moves into the regressor and can be called after stack_of has returned, so it
  // captures both numbers by value; references to the parameters would dangle.
  std::vector<ondrel_ml::ensemble::stacking::BaseFactory> bases{
      [=] { return std::make_unique<MiscountingModel>(extra, rows_missed); }};
  // The model passed here has extra 0, so a miscount can only come from the base models.
  return StackingRegressor(std::move(bases), std::make_unique<MiscountingModel>(0, 0), 2, 42);
}

Tensor<double> column(std::vector<double> v) {
  // The size is read before v is moved from; reading it inside the call could see an emptied
  // vector.
  const std::size_t n = v.size();
  return Tensor<double>::from_vec(std::move(v), {n, 1});
}

TEST(Stacking, RefusesBaseModelsThatMiscountTheirPredictions) {
  const Tensor<double> x = column({1, 2, 3, 4, 5, 6});
  const Tensor<double> y = Tensor<double>::from_vec({1, 2, 3, 4, 5, 6}, {6});
  for (long extra : {-1L, 1L}) {
    // each of the two folds tests 3 rows
    StackingRegressor during_fit = stack_of(extra, 3);
    try {
      during_fit.fit(x, y);
      FAIL() << "fit accepted " << extra << " predictions too many";
    } catch (const MlError& e) {
      EXPECT_EQ(e.kind(), MlError::Kind::DimensionMismatch);
      // The expected count is the 3 rows of the test fold, and the count received is 2 or 4.
      EXPECT_EQ(e.as<MlError::DimensionMismatch>()->expected, 3u);
      EXPECT_EQ(e.as<MlError::DimensionMismatch>()->got, static_cast<std::size_t>(3 + extra));
    }
    // Fitting 6 rows in two folds shows the models 3 or 6 rows and not 4, so fit succeeds and the
    // miscount first appears on the 4-row x below.
    StackingRegressor during_predict = stack_of(extra, 4);
    during_predict.fit(x, y);
    try {
      during_predict.predict(column({1, 2, 3, 4}));
      FAIL() << "predict accepted " << extra << " predictions too many";
    } catch (const MlError& e) {
      EXPECT_EQ(e.kind(), MlError::Kind::DimensionMismatch);
      EXPECT_EQ(e.as<MlError::DimensionMismatch>()->expected, 4u);
      EXPECT_EQ(e.as<MlError::DimensionMismatch>()->got, static_cast<std::size_t>(4 + extra));
    }
  }
}

}  // namespace
