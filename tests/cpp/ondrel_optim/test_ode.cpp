// What Python cannot reach in the ODE solvers: terminal events and the
// library's own step option.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/bdf.hpp"
#include "ondrel_optim/ode/euler.hpp"
#include "ondrel_optim/ode/rk45.hpp"

namespace {

using ondrel_optim::OptimError;
using namespace ondrel_optim::ode;

// Runs the ODE solvers on y' = -y with y(0) = 1, whose exact solution exp(-t) supplies the
// expected states and crossing times. The event tests are written once and run for Euler, RK45 and
// BDF2 through a function pointer as test parameter. The remaining tests set the step option per
// solver, because the solvers treat a NaN step differently: Euler and RK45 refuse it, BDF2 accepts
// it. The right-hand side writes only out[0], so the states here have one component.
const auto decay = [](double, std::span<const double> y, std::span<double> out) { out[0] = -y[0]; };

using Solver = OdeResult (*)(RhsFn, std::pair<double, double>, std::span<const double>, const OdeOptions&);

class EventTest : public ::testing::TestWithParam<Solver> {};

TEST_P(EventTest, CrossingStopsAfterTheCrossingStep) {
  int calls = 0;
  // The counter is captured by reference, so calls made through a copy of the lambda would still
  // be counted.
  auto half = [&calls](double, std::span<const double> y) {
    ++calls;
    return y[0] - 0.5;
  };
  OdeOptions o;
  o.event = EventFn(half);
  const std::vector<double> y0{1.0};
  const OdeResult r = GetParam()(decay, {0.0, 5.0}, y0, o);
  const std::size_t last = r.size() - 1;
  EXPECT_TRUE(r.success);
  // The solution passes 0.5 at t = ln 2, about 0.693. The last two stored points must lie on
  // either side of it: the run ends with the whole step that crosses and is not cut back to the
  // root.
  EXPECT_LT(r.state(last)[0], 0.5);
  EXPECT_GT(r.state(last - 1)[0], 0.5);
  EXPECT_GT(r.t[last], std::log(2.0));
  EXPECT_LT(r.t[last - 1], std::log(2.0));
  // Both ends of every tested step are evaluated afresh.
  EXPECT_GE(calls, 2 * static_cast<int>(last - 1));
}

TEST_P(EventTest, ZeroValueStops) {
  // The value drops from 1 to 0 and never turns negative, so a test for a strict change of sign
  // would miss it.
  auto at_start = [](double t, std::span<const double>) { return t < 0.3 ? 1.0 : 0.0; };
  OdeOptions o;
  o.event = EventFn(at_start);
  const std::vector<double> y0{1.0};
  const OdeResult r = GetParam()(decay, {0.0, 5.0}, y0, o);
  EXPECT_GE(r.t.back(), 0.3);
  EXPECT_LT(r.t.back(), 1.0);
}

std::string solver_name(const ::testing::TestParamInfo<Solver>& info) {
  // The index follows the order of the Values list below, so both lists must be changed together;
  // a solver without a name would read past the array.
  static const char* const names[] = {"Euler", "Rk45", "Bdf2"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Solvers, EventTest, ::testing::Values(&euler::euler, &rk45::rk45, &bdf::bdf2), solver_name);

TEST(Euler, GivenStepIsUsedAndMustBePositive) {
  OdeOptions o;
  o.step = 0.25;
  const std::vector<double> y0{1.0};
  const OdeResult r = euler::euler(decay, {0.0, 1.0}, y0, o);
  // Multiples of 0.25 are exact in binary, so the times can be compared for equality.
  EXPECT_EQ(r.t, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  // NaN is refused like 0 and -1, which a plain step <= 0 check would not do, since comparisons
  // with NaN are false.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    o.step = bad;
    try {
      euler::euler(decay, {0.0, 1.0}, y0, o);
      FAIL() << "step " << bad;
    } catch (const OptimError& e) {
      EXPECT_STREQ(e.what(), "invalid parameter `step`: must be positive");
    }
  }
}

TEST(Euler, StepBelowTheSpacingOfTimesIsRefused) {
  const std::vector<double> y0{1.0};
  // A hundredth of this span is below half the spacing of doubles near 1e20.
  try {
    // Doubles near 1e20 are 16384 apart, so the span is four spacings long, yet adding a step of
    // about 655 rounds back to the start time.
    euler::euler(decay, {1e20, 1e20 + 65536.0}, y0, OdeOptions{});
    FAIL();
  } catch (const OptimError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `t_span`: step too small to advance the time");
  }
}

TEST(Rk45, GivenFirstStepAndNanStepBudget) {
  OdeOptions o;
  o.step = 0.5;
  const std::vector<double> y0{1.0};
  const OdeResult r = rk45::rk45(decay, {0.0, 1.0}, y0, o);
  EXPECT_EQ(r.t[1], 0.5);
  o.step = std::nan("");
  EXPECT_THROW(rk45::rk45(decay, {0.0, 1.0}, y0, o), OptimError);
}

TEST(Bdf2, NanStepTakesTheWholeSpan) {
  OdeOptions o;
  o.step = std::nan("");
  const std::vector<double> y0{1.0};
  const OdeResult r = bdf::bdf2(decay, {0.0, 0.5}, y0, o);
  EXPECT_EQ(r.t, (std::vector<double>{0.0, 0.5}));
  // The single step has no earlier point to build on and is a backward Euler step: y1 = 1 / (1 +
  // 0.5).
  EXPECT_NEAR(r.state(1)[0], 1.0 / 1.5, 1e-9);
}

TEST(Bdf2, ShorterLastStepTakesTheCoefficientsForItsLength) {
  // Steps of 0.003 leave 0.001 at the end; the constant-step coefficients on
  // that step would extrapolate by a third of a whole one (error 6.6e-4).
  OdeOptions o;
  o.step = 0.003;
  const std::vector<double> y0{1.0};
  const OdeResult r = bdf::bdf2(decay, {0.0, 1.0}, y0, o);
  // 333 full steps reach 0.999 and the short one makes 334.
  EXPECT_EQ(r.n_steps, 334u);
  EXPECT_EQ(r.t.back(), 1.0);
  EXPECT_NEAR(r.state(r.size() - 1)[0] / std::exp(-1.0), 1.0, 1e-5);
}

TEST(Bdf2, StepThatIsNotPositiveOrCannotMoveTheTimeIsRefused) {
  const std::vector<double> y0{1.0};
  OdeOptions o;
  o.step = -0.1;
  try {
    bdf::bdf2(decay, {0.0, 1.0}, y0, o);
    FAIL();
  } catch (const OptimError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `step`: must be positive");
  }
  try {
    bdf::bdf2(decay, {1e20, 1e20 + 65536.0}, y0, OdeOptions{});
    FAIL();
  } catch (const OptimError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `t_span`: step too small to advance the time");
  }
}

}  // namespace
