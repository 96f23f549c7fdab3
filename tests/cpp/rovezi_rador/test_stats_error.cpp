/*
 * Pins the wording and the payload of StatsError, so that a changed message or field shows up as a
 * failed test. A parameterised table compares the display and debug strings of ready-made errors,
 * and two plain tests read the fields and follow a CoreError while it is rewrapped as a
 * StatsError. The last test goes through the library's own entry points: it gives them bad names,
 * lists of unequal length, an unfitted model or extreme values, and hands the expected texts to a
 * shared refusal checker.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rovezi_rador/confidence.hpp"
#include "rovezi_rador/correlation.hpp"
#include "rovezi_rador/descriptive.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/glm.hpp"
#include "rovezi_rador/survival.hpp"
#include "rovezi_rador/timeseries/smoothing.hpp"
#include "rovezi_rador/var.hpp"
#include "voveve_zida/error/error.hpp"
#include "../refusals.hpp"
#include "../case_names.hpp"

namespace {

using rovezi_rador::StatsError;
using voveve_zida::CoreError;

// One row of the text table. The two pointers don't own their text, so they must point to strings
// that outlive the registered test, as literals do.
struct TextCase {
  StatsError error;
  const char* display;
  const char* debug;
};

class StatsErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatsErrorText, DisplayAndStructuralForms) {
  const TextCase& c = GetParam();
  // The macro must be the string one, since comparing two char pointers with EXPECT_EQ would
  // compare addresses.
  EXPECT_STREQ(c.error.what(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
}

// The count 18446744073709551615 is 2^64 - 1, which shows that sizes print as unsigned 64-bit
// values without a sign or rounding. In the two core rows the display form puts "core error: "
// before the inner text, while the debug form nests the inner debug text in CoreError(...). Case
// names are built from the display text, and gtest needs the names within a suite to be unique.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, StatsErrorText,
    ::testing::Values(
        TextCase{StatsError::empty_input(), "input is empty", "EmptyInput"},
        TextCase{StatsError::insufficient_data(2, 0), "insufficient data: need at least 2, got 0",
                 "InsufficientData { need: 2, got: 0 }"},
        TextCase{StatsError::length_mismatch(2, 3), "length mismatch: expected 2, got 3",
                 "LengthMismatch { expected: 2, got: 3 }"},
        TextCase{StatsError::invalid_parameter("q", "must be in [0, 1]"), "invalid parameter `q`: must be in [0, 1]",
                 "InvalidParameter { name: \"q\", reason: \"must be in [0, 1]\" }"},
        TextCase{StatsError::convergence_failure(200), "convergence failure after 200 iterations",
                 "ConvergenceFailure { iterations: 200 }"},
        TextCase{StatsError::singular_matrix(), "singular matrix", "SingularMatrix"},
        TextCase{StatsError::core(CoreError::singular_matrix()), "core error: singular matrix",
                 "CoreError(SingularMatrix)"},
        TextCase{StatsError::core(CoreError::invalid_argument("QR solve: matrix does not have full column rank")),
                 "core error: invalid argument: QR solve: matrix does not have full column rank",
                 "CoreError(InvalidArgument { reason: \"QR solve: matrix does not have full column rank\" })"},
        TextCase{StatsError::insufficient_data(18446744073709551615ull, 0),
                 "insufficient data: need at least 18446744073709551615, got 0",
                 "InsufficientData { need: 18446744073709551615, got: 0 }"}),
    case_names::by([](const TextCase& c) { return c.display; }));

TEST(StatsError, FieldsAndKindOfEachVariant) {
  const StatsError mismatch = StatsError::length_mismatch(4, 7);
  EXPECT_EQ(mismatch.kind(), StatsError::Kind::LengthMismatch);
  // as<T>() gives a pointer to the fields of the variant T, and null when the error holds another
  // one, as the last check of this test shows.
  EXPECT_EQ(mismatch.as<StatsError::LengthMismatch>()->expected, 4u);
  EXPECT_EQ(mismatch.as<StatsError::LengthMismatch>()->got, 7u);
  const StatsError param = StatsError::invalid_parameter("p,q", "must be non-negative");
  EXPECT_EQ(param.as<StatsError::InvalidParameter>()->name, "p,q");
  EXPECT_EQ(param.as<StatsError::InvalidParameter>()->reason, "must be non-negative");
  const StatsError core = StatsError::core(CoreError::dimension_mismatch({3}, {2}));
  // An ASSERT, because the next line dereferences the pointer and must not run on null.
  ASSERT_NE(core.as<StatsError::CoreError>(), nullptr);
  // The payload holds its CoreError behind a further pointer, hence the second dereference: the
  // errors are compared by value, shapes included.
  EXPECT_EQ(*core.as<StatsError::CoreError>()->error, CoreError::dimension_mismatch({3}, {2}));
  EXPECT_EQ(StatsError::empty_input().as<StatsError::CoreError>(), nullptr);
}

TEST(StatsError, CoreFailuresTravelWrapped) {
  try {
    // The lambda only throws, so its return type would be deduced as void; the explicit int makes
    // it a value-returning callable like the one below.
    base::error::rewrap<StatsError>([]() -> int { throw CoreError::axis_out_of_bounds(3, 2); });
    // Reached only if rewrap returns normally, in which case the test ends as failed.
    FAIL() << "no error";
  } catch (const StatsError& e) {
    EXPECT_EQ(e.kind(), StatsError::Kind::CoreError);
    EXPECT_STREQ(e.what(), "core error: axis 3 out of bounds for tensor with 2 dimensions");
  }
  // Without an exception the callable's result comes back unchanged.
  EXPECT_EQ(base::error::rewrap<StatsError>([] { return 5; }), 5);
}

// Option names, survival lists of two lengths, a Granger test before a fit
// and spreads beyond the double range, refused with their whole texts (a
// quoted name escaped).
TEST(StatsRefusals, WholeTexts) {
  namespace surv = rovezi_rador::survival;
  // Two times against one event flag: the mismatch that both survival calls must refuse.
  const std::vector<double> times = {1.0, 2.0};
  const std::vector<std::uint8_t> one_event = {1};
  // finite values whose spread the double range cannot hold
  const std::vector<double> beyond = {-1.7e308, 1.7e308};
  // Each row pairs a call with its complete message. The correlation name contains a quote, which
  // must come back escaped, whereas the smoothing message shows its name without quotes. "Holt" is
  // refused although "holt" is on the list, so names are matched by case. For the last two rows,
  // the values -1.7e308 and 1.7e308 have mean 0 but a sample standard deviation of about 2.4e308,
  // above the largest double of about 1.8e308.
  const refusals::Cases cases = {
      {[] { rovezi_rador::correlation::parse_method("Pear\"son"); },
       "unknown correlation method: \"Pear\\\"son\"; expected \"pearson\", \"spearman\", or \"kendall\""},
      {[] { rovezi_rador::glm::parse_family("normal"); },
       "unknown family: \"normal\"; expected \"gaussian\", \"binomial\", \"poisson\", or \"gamma\""},
      {[] { rovezi_rador::glm::parse_link("probit"); },
       "unknown link: \"probit\"; expected \"identity\", \"logit\", \"log\", or \"inverse\""},
      {[] { rovezi_rador::timeseries::parse_smoothing_method("Holt"); },
       "unknown method: Holt; expected \"simple\", \"ses\", \"double\", \"holt\", \"triple\", or \"holt-winters\""},
      {[&] { surv::kaplan_meier(times, one_event); }, "times and events must have the same length"},
      {[&] { surv::log_rank_test(times, one_event, times, one_event); },
       "times and events must have the same length within each group"},
      {[] { rovezi_rador::var::VarModel(1).granger_test(0, 1); }, "model must be fitted before Granger test"},
      {[&] { rovezi_rador::confidence::ci_mean(beyond, 0.95); },
       "ci_mean: an end of the interval lies beyond the double range"},
      {[&] { rovezi_rador::descriptive::describe(beyond); },
       "describe: the standard deviation lies beyond the double range"},
  };
  refusals::expect_refused<StatsError>(cases);
}

}  // namespace
