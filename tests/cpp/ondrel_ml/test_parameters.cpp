// The models' own parameter checks, in the order the constructors run them,
// and the option names the library reads in any case.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ondrel_ml/ann/annoy.hpp"
#include "ondrel_ml/cluster/agglomerative.hpp"
#include "ondrel_ml/cluster/dbscan.hpp"
#include "ondrel_ml/ensemble/catboost.hpp"
#include "ondrel_ml/ensemble/ebm.hpp"
#include "ondrel_ml/ensemble/gradient_boosting.hpp"
#include "ondrel_ml/ensemble/hist_gradient_boosting.hpp"
#include "ondrel_ml/ensemble/random_forest.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/feature_selection/select_k_best.hpp"
#include "ondrel_ml/neighbors/distance.hpp"
#include "ondrel_ml/neighbors/knn.hpp"
#include "ondrel_ml/svm/svc.hpp"
#include "ondrel_ml/svm/svr.hpp"
#include "../refusals.hpp"

namespace {

namespace oe = ondrel_ml::ensemble;
using ondrel_ml::svm::Kernel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// make defers the constructor call, so an exception is thrown inside the test body and not while
// the table is being built at program start.
struct Refusal {
  const char* model;
  std::function<void()> make;
  const char* message;  // empty: the parameters are accepted
};

class ConstructorChecks : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConstructorChecks, FirstFailingParameterIsReported) {
  const Refusal& c = GetParam();
  // Accepted rows must return here, since the code below records a failure when nothing is thrown.
  if (*c.message == '\0') {
    EXPECT_NO_THROW(c.make()) << c.model;
    return;
  }
  try {
    c.make();
    // Reached only if the constructor did not throw. The failure is recorded without an exception,
    // so the handler below does not see it.
    ADD_FAILURE() << c.model << " accepted its parameters";
  } catch (const ondrel_ml::MlError& e) {
    // The kind is checked besides the text, so another kind of error with the same wording would
    // not pass.
    EXPECT_EQ(e.kind(), ondrel_ml::MlError::Kind::InvalidParameter) << c.model;
    EXPECT_STREQ(e.what(), c.message) << c.model;
  }
}

// Shared by several rows, because the boosters must word these two refusals identically.
const char* const kRounds = "invalid parameter `n_estimators`: must be at least 1";
const char* const kRate = "invalid parameter `learning_rate`: must be in (0, 1]";

// Rows that break several parameters at once fix the order of the checks: the gb regressor gets 0
// rounds and a rate of 0.0 and must complain of the rounds, and the svr gets two negative values
// and must name c. Swapping two checks in a constructor fails such a row. The rate's range is open
// at 0 and closed at 1, so 0.0 and 1.5 are refused and 1.0 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Models, ConstructorChecks,
    ::testing::Values(
        // Rounds before the rate, every check before the fit.
        Refusal{"gb regressor", [] { oe::GradientBoostingRegressor(0, 0.0, 3, oe::BoostingLoss::Mse); }, kRounds},
        Refusal{"gb classifier", [] { oe::GradientBoostingClassifier(1, 1.5, std::nullopt); }, kRate},
        // NaN fails every comparison: ranges are checked as "inside", so NaN is out.
        Refusal{"gb NaN rate", [] { oe::GradientBoostingClassifier(1, kNaN, std::nullopt); }, kRate},
        Refusal{"gb rate 1", [] { oe::GradientBoostingRegressor(1, 1.0, 3, oe::BoostingLoss::Huber); }, ""},
        Refusal{"hist rate first", [] { oe::HistGradientBoostingRegressor(1, 0.0, 1); }, kRate},
        Refusal{"hist leaves", [] { oe::HistGradientBoostingClassifier(1, 0.5, 1); },
                "invalid parameter `max_leaf_nodes`: must be at least 2"},
        Refusal{"catboost depth first", [] { oe::CatBoostRegressor(1, 0.5, 0, -1.0); },
                "invalid parameter `max_depth`: must be at least 1"},
        Refusal{"catboost l2", [] { oe::CatBoostClassifier(1, 0.5, 1, -1.0); },
                "invalid parameter `l2_reg`: must be non-negative"},
        Refusal{"ebm rounds", [] { oe::EbmRegressor(0, 1, 0.0); }, "invalid parameter `max_rounds`: must be at least 1"},
        // The bins come before the rate here, unlike the other boosters.
        Refusal{"ebm bins before rate", [] { oe::EbmClassifier(1, 1, 2.0); },
                "invalid parameter `max_bins`: must be at least 2"},
        Refusal{"forest",
                [] {
                  // The number of trees is a field of the settings, so this row needs a body of
                  // its own; the other settings keep their defaults and only the zero can be
                  // refused.
                  oe::random_forest::ForestSettings s;
                  s.n_trees = 0;
                  // The braces matter: with parentheses the line would declare a new variable s
                  // instead of building a forest from the settings.
                  oe::RandomForestRegressor{s};
                },
                "invalid parameter `n_trees`: must be at least 1"},
        Refusal{"knn", [] { ondrel_ml::neighbors::KNNClassifier(0); }, "invalid parameter `k`: must be at least 1"},
        Refusal{"svc", [] { ondrel_ml::svm::SVC(Kernel::linear(), 0.0); }, "invalid parameter `c`: must be positive"},
        Refusal{"svc NaN c", [] { ondrel_ml::svm::SVC(Kernel::linear(), kNaN); }, "invalid parameter `c`: must be positive"},
        Refusal{"svr NaN epsilon", [] { ondrel_ml::svm::SVR(Kernel::linear(), 1.0, kNaN); },
                "invalid parameter `epsilon`: must be non-negative"},
        Refusal{"catboost NaN l2", [] { oe::CatBoostClassifier(1, 0.5, 1, kNaN); },
                "invalid parameter `l2_reg`: must be non-negative"},
        Refusal{"svr c first", [] { ondrel_ml::svm::SVR(Kernel::linear(), -1.0, -1.0); },
                "invalid parameter `c`: must be positive"},
        Refusal{"svr epsilon", [] { ondrel_ml::svm::SVR(Kernel::rbf(1.0), 1.0, -0.5); },
                "invalid parameter `epsilon`: must be non-negative"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "gb NaN rate"
      // becomes gb_NaN_rate. Model texts must remain distinct after the replacement.
      std::string name = info.param.model;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(OptionNames, AnyCaseAndTheAliases) {
  EXPECT_EQ(oe::gradient_boosting::loss_named("HuBeR"), oe::BoostingLoss::Huber);
  // The lookup functions answer an unknown name with an empty optional and leave it to the caller
  // to refuse it; the parse functions tested further down throw.
  EXPECT_EQ(oe::gradient_boosting::loss_named("l1"), std::nullopt);

  // The numbers are degree, gamma and coef0, each different so that a swap between them would
  // show.
  const auto poly = Kernel::named("POLYNOMIAL", 4, 0.5, 2.0);
  // Asserted because the following lines dereference the result.
  ASSERT_TRUE(poly);
  EXPECT_EQ(poly->kind, Kernel::Kind::Poly);
  EXPECT_EQ(poly->degree, 4u);
  EXPECT_EQ(poly->gamma, 0.5);
  EXPECT_EQ(poly->coef0, 2.0);
  // A kernel keeps only the parameters it uses.
  EXPECT_EQ(Kernel::named("Rbf", 4, 0.5, 2.0)->coef0, 0.0);
  EXPECT_FALSE(Kernel::named("laplacian", 3, 1.0, 0.0));

  namespace nd = ondrel_ml::neighbors::distance;
  // Case is ignored but the underscore is part of the alias. In the next line "euclidean" is a
  // second name for L2.
  EXPECT_EQ(nd::metric_named("Dot_Product"), nd::DistanceMetric::Dot);
  EXPECT_EQ(nd::metric_named("EUCLIDEAN"), nd::DistanceMetric::L2);
  EXPECT_EQ(nd::metric_named("manhattan"), std::nullopt);

  namespace ag = ondrel_ml::cluster::agglomerative;
  EXPECT_EQ(ag::linkage_named("Ward"), ag::Linkage::Ward);
  EXPECT_EQ(ag::linkage_named("centroid"), std::nullopt);

  namespace fs = ondrel_ml::feature_selection::select_k_best;
  EXPECT_EQ(fs::score_function_named("F_CLASSIF"), fs::ScoreFunction::FClassif);
  EXPECT_EQ(fs::score_function_named("chi"), std::nullopt);
}

// The refusals worded in full: an unknown option name, labels before a fit,
// flat Annoy data that does not split into points.
TEST(Refusals, WholeTexts) {
  // Five values cannot be cut into points of 2, as 5 % 2 = 1. The row with dim 0 expects its own
  // message, so dim has to be checked before the remainder is taken; a remainder by zero is
  // undefined.
  const std::vector<double> five(5, 1.0);
  // Only there because build_flat takes a generator; both of its calls must be refused whatever
  // the seed.
  voveve_zida::random::Rng rng(1);
  const refusals::Cases cases = {
      {[] { oe::gradient_boosting::parse_loss("l1"); }, "loss must be 'mse', 'mae', or 'huber'"},
      {[] { Kernel::parse("laplacian", 3, 1.0, 0.0); }, "kernel must be 'linear', 'rbf', 'poly', or 'sigmoid'"},
      {[] { ondrel_ml::neighbors::distance::parse_metric("manhattan"); },
       "metric must be 'l2', 'cosine', 'dot', or 'hamming'"},
      {[] { ondrel_ml::cluster::agglomerative::parse_linkage("centroid"); },
       "linkage must be 'single', 'complete', 'average', or 'ward'"},
      {[] { ondrel_ml::feature_selection::select_k_best::parse_score_function("chi"); },
       "scoring must be 'chi2' or 'f_classif'"},
      {[] { ondrel_ml::cluster::DBSCAN(0.5, 2).fitted_labels(); }, "model not fitted"},
      {[&] { ondrel_ml::ann::AnnoyIndex::build_flat(five, 0, 1, 1, rng); }, "dim must be >= 1"},
      {[&] { ondrel_ml::ann::AnnoyIndex::build_flat(five, 2, 1, 1, rng); }, "data length must be divisible by dim"},
  };
  // Every row must throw the library's own error type, including the unfitted DBSCAN, whose
  // constructor accepts 0.5 and 2 and which fails only when asked for labels.
  refusals::expect_refused<ondrel_ml::MlError>(cases);
  // Shows that the throwing form ignores case as well and returns the loss when the name is known.
  EXPECT_EQ(oe::gradient_boosting::parse_loss("MAE"), oe::BoostingLoss::Mae);
}

}  // namespace
