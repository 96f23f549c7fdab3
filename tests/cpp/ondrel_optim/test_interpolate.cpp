// What Python cannot reach: the end conditions and out-of-range modes that only
// library callers choose, the tridiagonal solver's own errors, the B-spline's
// basis and control points, and the bicubic patch matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ondrel_optim/error.hpp"
#include "ondrel_optim/interpolate/bicubic.hpp"
#include "ondrel_optim/interpolate/bspline.hpp"
#include "ondrel_optim/interpolate/cubic_spline.hpp"
#include "ondrel_optim/interpolate/interpolate.hpp"
#include "ondrel_optim/interpolate/thomas.hpp"

namespace {

using ondrel_optim::OptimError;
using namespace ondrel_optim::interpolate;
using bspline::BSpline;
using cubic_spline::CubicSpline;
using cubic_spline::SplineBoundary;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const OptimError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FindInterval, ModesOutsideTheKnots) {
  // Four knots make three intervals, 0 to 2. The last knot 4.0 belongs to interval 2, while an
  // inner knot such as 1.0 opens the interval to its right.
  const std::vector<double> k = {0.0, 1.0, 2.0, 4.0};
  struct Case {
    double x;
    ExtrapolateMode mode;
    std::size_t index;
    double used;
  };
  const Case cases[] = {
      {-1.0, ExtrapolateMode::Clamp, 0, 0.0},      {-1.0, ExtrapolateMode::Extrapolate, 0, -1.0},
      {5.0, ExtrapolateMode::Clamp, 2, 4.0},       {5.0, ExtrapolateMode::Extrapolate, 2, 5.0},
      {4.0, ExtrapolateMode::Error, 2, 4.0},       {1.0, ExtrapolateMode::Error, 1, 1.0},
      {0.0, ExtrapolateMode::Error, 0, 0.0},       {1.999, ExtrapolateMode::Error, 1, 1.999},
  };
  for (const Case& c : cases) {
    const Interval at = find_interval(k, c.x, c.mode);
    EXPECT_EQ(at.index, c.index) << c.x;
    EXPECT_EQ(at.x, c.used) << c.x;
  }
  // A NaN query is not refused in the Error mode either: it comes back as NaN with index 0.
  for (auto mode : {ExtrapolateMode::Error, ExtrapolateMode::Clamp, ExtrapolateMode::Extrapolate}) {
    const Interval at = find_interval(k, kNan, mode);
    EXPECT_EQ(at.index, 0u);
    EXPECT_TRUE(std::isnan(at.x));
  }
  EXPECT_EQ(error_of([&] { find_interval(k, -1e-12, ExtrapolateMode::Error); }),
            "invalid parameter `x`: query point is below data range");
  EXPECT_EQ(error_of([&] { find_interval(k, 4.5, ExtrapolateMode::Error); }),
            "invalid parameter `x`: query point is above data range");
}

TEST(FindInterval, ACursorGivesTheAnswersOfTheLookup) {
  std::mt19937_64 gen(5);
  // The 60 steps average about 0.5, so the knots reach to around 30, and queries from -1 to 40
  // overshoot both ends.
  std::uniform_real_distribution<double> step(0.01, 1.0), q(-1.0, 40.0);
  std::vector<double> k = {0.0};
  for (int i = 0; i < 60; ++i) k.push_back(k.back() + step(gen));
  // Runs of random queries, of sorted ones, of repeats and of knots.
  std::vector<double> queries;
  for (int i = 0; i < 300; ++i) queries.push_back(q(gen));
  for (int i = 0; i < 300; ++i) queries.push_back(-1.0 + 0.14 * i);
  for (int i = 0; i < 20; ++i) queries.push_back(k[7]);
  queries.insert(queries.end(), k.begin(), k.end());
  // The reversed knots send the cursor backwards. The NaN after them is followed by an ordinary
  // knot, which shows that a NaN leaves the cursor usable.
  queries.insert(queries.end(), k.rbegin(), k.rend());
  queries.push_back(kNan);
  queries.push_back(k[3]);
  for (auto mode : {ExtrapolateMode::Clamp, ExtrapolateMode::Extrapolate}) {
    IntervalCursor locate(k, mode);
    for (double x : queries) {
      const Interval plain = find_interval(k, x, mode), run = locate(x);
      ASSERT_EQ(plain.index, run.index) << x;
      // Compared as bytes, because NaN is unequal to itself and == would take -0 for +0.
      ASSERT_EQ(std::memcmp(&plain.x, &run.x, sizeof(double)), 0) << x;
      // Checks the rule k[i] <= x < k[i + 1] where it applies. The last knot is left out, as it
      // belongs to the interval on its left; NaN fails the condition too.
      if (x >= k.front() && x < k.back()) {
        EXPECT_LE(k[plain.index], x);
        EXPECT_LT(x, k[plain.index + 1]);
      }
    }
  }
}

TEST(Thomas, ErrorsOfMalformedSystems) {
  // The arguments are the lower diagonal, the diagonal, the upper diagonal and the right-hand
  // side. For n unknowns their lengths are n - 1, n, n - 1 and n; the second call has no lower
  // diagonal, the third a right-hand side one too short.
  const std::vector<double> none, one = {1.0}, two = {1.0, 1.0};
  EXPECT_EQ(error_of([&] { thomas::thomas_solve(none, none, none, none); }),
            "invalid parameter `b`: empty system");
  EXPECT_EQ(error_of([&] { thomas::thomas_solve(none, two, one, two); }),
            "invalid parameter `tridiagonal`: inconsistent array lengths");
  EXPECT_EQ(error_of([&] { thomas::thomas_solve(one, two, one, one); }),
            "invalid parameter `tridiagonal`: inconsistent array lengths");
  const std::vector<double> zero_first = {0.0, 1.0};
  EXPECT_EQ(error_of([&] { thomas::thomas_solve(one, zero_first, one, two); }),
            "invalid parameter `b`: zero pivot encountered (singular system)");
  // The first pivot is refused only when exactly zero.
  const std::vector<double> tiny_first = {1e-300, 1.0}, a = {0.0}, c = {0.0};
  const std::vector<double> x = thomas::thomas_solve(a, tiny_first, c, two);
  // 1 / 1e-300 is about 1e300, still finite. The zero off-diagonals keep that value out of the
  // second row, so x[1] is exactly 1.
  EXPECT_EQ(x[0], 1.0 / 1e-300);
  EXPECT_EQ(x[1], 1.0);
}

TEST(Thomas, SolvesATridiagonalSystem) {
  // [[4, 1, 0], [2, 5, 1], [0, 3, 6]] x = d for x = (1, -2, 3).
  const std::vector<double> a = {2, 3}, b = {4, 5, 6}, c = {1, 1};
  const std::vector<double> d = {4 * 1 + 1 * -2, 2 * 1 + 5 * -2 + 3, 3 * -2 + 6 * 3};
  const std::vector<double> x = thomas::thomas_solve(a, b, c, d);
  ASSERT_EQ(x.size(), 3u);
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], -2.0, 1e-15);
  EXPECT_NEAR(x[2], 3.0, 1e-15);
}

TEST(CubicSpline, CoefficientsOfThreePoints) {
  // The second derivative m at the middle knot is -3, from 4 * m = 6 * (-1 - 1). Hence c = m / 2 =
  // -1.5 in the second cubic and d = (-3 - 0) / 6 = -0.5 in the first; all coefficients are
  // multiples of a half and compare exactly.
  const std::vector<double> xs = {0, 1, 2}, ys = {0, 1, 0};
  const CubicSpline s(xs, ys, SplineBoundary::natural(), ExtrapolateMode::Error);
  const auto t = s.coefficients();
  ASSERT_EQ(t.size(), 2u);
  const std::array<double, 4> first = {t[0].a, t[0].b, t[0].c, t[0].d}, second = {t[1].a, t[1].b, t[1].c, t[1].d};
  EXPECT_EQ(first, (std::array<double, 4>{0.0, 1.5, 0.0, -0.5}));
  EXPECT_EQ(second, (std::array<double, 4>{1.0, 0.0, -1.5, 0.5}));
}

TEST(CubicSpline, ClampedEndsHaveTheGivenSlopes) {
  const std::vector<double> xs = {0, 0.5, 2, 3, 4.5}, ys = {1, -1, 0.5, 2, 0};
  for (std::size_t n : {3u, 5u}) {
    const std::span<const double> x(xs.data(), n), y(ys.data(), n);
    const CubicSpline s(x, y, SplineBoundary::clamped(0.75, -2.0), ExtrapolateMode::Error);
    const auto t = s.coefficients();
    EXPECT_NEAR(t.front().b, 0.75, 1e-12);
    // The slope of the last cubic is taken at its right end, h past the knot where its powers
    // start; at the start of the first cubic the slope is simply b.
    const double h = x[n - 1] - x[n - 2];
    const auto& last = t.back();
    EXPECT_NEAR(last.b + 2 * last.c * h + 3 * last.d * h * h, -2.0, 1e-12);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(s.eval(x[i]), y[i], 1e-12);
  }
}

TEST(CubicSpline, ExtrapolateUsesTheEndCubics) {
  const std::vector<double> xs = {0, 1, 2, 3}, ys = {0, 1, 0, 1};
  const CubicSpline s(xs, ys, SplineBoundary::natural(), ExtrapolateMode::Extrapolate);
  const auto t = s.coefficients();
  // Exact equality needs the same nested order of operations as eval. The first knot is 0, so x is
  // its own offset; the last cubic starts at 2, so 3.5 has the offset 1.5.
  for (double x : {-1e-12, -0.5}) {
    const auto& k = t.front();
    EXPECT_EQ(s.eval(x), ((k.d * x + k.c) * x + k.b) * x + k.a);
  }
  const auto& k = t.back();
  EXPECT_EQ(s.eval(3.5), ((k.d * 1.5 + k.c) * 1.5 + k.b) * 1.5 + k.a);
  const CubicSpline strict(xs, ys, SplineBoundary::natural(), ExtrapolateMode::Error);
  EXPECT_EQ(error_of([&] { strict.eval(-1e-12); }), "invalid parameter `x`: query point is below data range");
  // The queries are taken in order: 3.5 is refused as above before -1.0 could be refused as below.
  EXPECT_EQ(error_of([&] { strict.eval_many(std::vector<double>{0.5, 3.5, -1.0}); }),
            "invalid parameter `x`: query point is above data range");
}

TEST(BSpline, KnotsAndControlPoints) {
  const std::vector<double> xs = {0, 1, 2, 3}, ys = {0, 1, 0, 1};
  // Four points at degree 3 leave no inner knot, since four copies of each end use up the 4 + 3 +
  // 1 = 8 knots. The curve is one cubic on [0, 3].
  const BSpline b = BSpline::fit(xs, ys, 3, ExtrapolateMode::Error);
  const std::vector<double> knots(b.knots().begin(), b.knots().end());
  EXPECT_EQ(knots, (std::vector<double>{0, 0, 0, 0, 3, 3, 3, 3}));
  const std::vector<double> expected = {0.0, 10.0 / 3.0, -7.0 / 3.0, 1.0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(b.control_points()[i], expected[i], 1e-14);

  const std::vector<double> five = {0, 1, 2, 3, 4};
  // Nine knots less four at each end leave one, and 2 is the mean of the inner abscissae 1, 2 and
  // 3.
  EXPECT_EQ(BSpline::clamped_knots(five, 3), (std::vector<double>{0, 0, 0, 0, 2, 4, 4, 4, 4}));
  // With degree 1 the interior knots are the abscissae and the control points the values.
  EXPECT_EQ(BSpline::clamped_knots(five, 1), (std::vector<double>{0, 0, 1, 2, 3, 4, 4}));
  const std::vector<double> v = {3, -1, 4, 1, -5};
  const BSpline linear = BSpline::fit(five, v, 1, ExtrapolateMode::Error);
  EXPECT_EQ(std::vector<double>(linear.control_points().begin(), linear.control_points().end()), v);
}

TEST(BSpline, BasisRowIsTheRecursionToTheBit) {
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> step(0.05, 1.0);
  for (std::size_t p = 1; p <= 6; ++p) {
    std::vector<double> xs = {-1.0};
    for (int i = 0; i < 12; ++i) xs.push_back(xs.back() + step(gen));
    const std::vector<double> t = BSpline::clamped_knots(xs, p);
    std::vector<double> queries = xs;  // knots, ends and points between
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) queries.push_back(0.3 * xs[i] + 0.7 * xs[i + 1]);
    queries.push_back(xs.front() - 0.5);
    queries.push_back(xs.back() + 0.5);
    for (double x : queries) {
      // The lower degrees are checked on the same knots; with m knots a row of degree k has m - k
      // - 1 entries.
      for (std::size_t k = 0; k <= p; ++k) {
        const std::vector<double> row = BSpline::basis_row(t, k, x);
        ASSERT_EQ(row.size(), t.size() - k - 1);
        for (std::size_t i = 0; i < row.size(); ++i) {
          const double r = BSpline::basis_fn(t, i, k, x);
          ASSERT_EQ(std::memcmp(&row[i], &r, sizeof r), 0) << "p " << p << " k " << k << " i " << i << " x " << x;
        }
      }
    }
  }
}

// Increasing abscissae from a normal start, with clusters of near-equal
// values that make the pivot search swap rows.
std::vector<double> uneven_abscissae(std::mt19937_64& gen, std::size_t n) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal;
  std::vector<double> xs = {normal(gen)};
  // About three steps in ten are 1e-4 and the rest lie between 0.2 and 3.2, so the values keep
  // rising.
  for (std::size_t i = 1; i < n; ++i) xs.push_back(xs.back() + (unit(gen) < 0.3 ? 1e-4 : 0.2 + 3.0 * unit(gen)));
  return xs;
}

// solve_control_points against the dense elimination, bit for bit (a
// singular system fails in both); the dense results, empty when singular.
std::vector<double> expect_dense_bits(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t p,
                                      int trial) {
  const std::vector<double> t = BSpline::clamped_knots(xs, p);
  std::vector<double> want;
  // The dense solver decides: if it throws, the band solver has to throw too, and the empty result
  // makes a caller's loop over it run zero times.
  try {
    want = BSpline::solve_control_points_dense(t, xs, ys, p);
  } catch (const OptimError&) {
    EXPECT_THROW(BSpline::solve_control_points(t, xs, ys, p), OptimError) << "trial " << trial;
    return {};
  }
  const std::vector<double> got = BSpline::solve_control_points(t, xs, ys, p);
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The loop therefore bounds itself by the shorter result.
  EXPECT_EQ(got.size(), want.size()) << "trial " << trial;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) {
      ADD_FAILURE() << "trial " << trial << " i " << i << ": " << got[i] << " against " << want[i];
      break;
    }
  return want;
}

TEST(BSpline, BandSolveIsTheDenseEliminationToTheBit) {
  // Non-zero data keep every result away from signed zeros.
  std::mt19937_64 gen(81);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t p = 1 + static_cast<std::size_t>(trial % 9);
    // p + 1 is the fewest points that determine a curve of degree p; n runs from there to p + 60.
    const std::size_t n = p + 1 + static_cast<std::size_t>(unit(gen) * 60);
    const std::vector<double> xs = uneven_abscissae(gen, n);
    std::vector<double> ys;
    for (std::size_t i = 0; i < n; ++i) ys.push_back(normal(gen) * 100.0 + 1e-3);
    expect_dense_bits(xs, ys, p, trial);
  }
}

TEST(BSpline, ZeroAndOverflowingDataKeepTheDenseSignsAndNaNs) {
  // Runs of exact zeros (either sign) leave control points that are zero, and
  // the dense elimination's steps on the zeros outside the band decide their
  // sign (the band alone leaves some at −0 where the dense elimination has
  // +0); data near the largest double overflow on the way.
  std::mt19937_64 gen(82);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal;
  int zeros = 0, not_finite = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t p = 1 + static_cast<std::size_t>(trial % 7);
    const std::size_t n = p + 1 + static_cast<std::size_t>(unit(gen) * 40);
    const std::vector<double> xs = uneven_abscissae(gen, n);
    // The largest double is about 1.8e308, so a normal draw would have to reach 18 to overflow by
    // itself. It is the arithmetic of the elimination that passes the limit.
    const double scale = trial % 3 == 2 ? 1e307 : 1.0;
    std::vector<double> ys;
    for (std::size_t i = 0; i < n; ++i) {
      const double u = unit(gen);
      ys.push_back(u < 0.5 ? 0.0 : u < 0.65 ? -0.0 : normal(gen) * scale);
    }
    for (const double c : expect_dense_bits(xs, ys, p, trial)) {
      zeros += c == 0.0;
      not_finite += !std::isfinite(c);
    }
  }
  // The cases the comparison is for did occur.
  EXPECT_GT(zeros, 0);
  // Without these two checks the test could pass on data that produced neither zeros nor overflow.
  EXPECT_GT(not_finite, 0);
}

TEST(BSpline, OverflowingWeightsGiveTheDenseNaNs) {
  // Knots a few subnormals apart, then steps of 1e10: the weight of a far
  // abscissa on those spans overflows, and the dense basis row holds 0·∞ = NaN
  // where the band only has zeros.
  const std::vector<double> xs = {0.0, 1e-320, 2e-320, 3e-320, 1e10, 2e10, 3e10}, ys = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> want = expect_dense_bits(xs, ys, 1, 0);
  // A system refused as singular would return an empty vector, and the loop below would then check
  // nothing.
  EXPECT_EQ(want.size(), xs.size());
  for (const double c : want) EXPECT_TRUE(std::isnan(c));
}

TEST(BSpline, ModeErrorRefusesNanAsAbove) {
  const std::vector<double> xs = {0, 1, 2, 3}, ys = {0, 1, 0, 1};
  const BSpline b = BSpline::fit(xs, ys, 3, ExtrapolateMode::Error);
  // Unlike find_interval, which lets NaN through, eval in the Error mode refuses it, with the text
  // for points above the range.
  EXPECT_EQ(error_of([&] { b.eval(kNan); }), "invalid parameter `x`: query point is above data range");
  EXPECT_EQ(error_of([&] { b.eval(-0.1); }), "invalid parameter `x`: query point is below data range");
  // At the last knot the last basis function is 1 and the others are 0, so the curve equals its
  // last control point exactly.
  EXPECT_EQ(b.eval(3.0), b.control_points()[3]);
}

TEST(Bicubic, PatchMatrixRecoversEveryBicubic) {
  // For a bicubic p with known coefficients, the corner values and derivatives
  // fed through the matrix give those coefficients back.
  std::mt19937_64 gen(4);
  // Whole-number coefficients keep the sums exact in doubles, which allows ASSERT_EQ below.
  std::uniform_int_distribution<int> coef(-5, 5);
  for (int trial = 0; trial < 20; ++trial) {
    std::array<double, 16> alpha;
    for (double& a : alpha) a = coef(gen);
    auto eval = [&](int dt, int du, double t, double u) {
      double acc = 0.0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
          // The derivative of a constant factor is zero. Skipping the term also avoids 0 * pow(0,
          // -1), zero times infinity, which would be NaN.
          if (a < dt || b < du) continue;
          const double ft = dt ? a * std::pow(t, a - 1) : std::pow(t, a);
          const double fu = du ? b * std::pow(u, b - 1) : std::pow(u, b);
          acc += alpha[a + 4 * b] * ft * fu;
        }
      return acc;
    };
    const double ct[4] = {0, 1, 0, 1}, cu[4] = {0, 0, 1, 1};
    // Group 0 holds the values, 1 the derivatives in t, 2 those in u, 3 the mixed ones; within a
    // group the corners run with t fastest.
    const int dts[4] = {0, 1, 0, 1}, dus[4] = {0, 0, 1, 1};
    std::array<double, 16> v;
    for (int g = 0; g < 4; ++g)
      for (int c = 0; c < 4; ++c) v[4 * g + c] = eval(dts[g], dus[g], ct[c], cu[c]);
    for (int r = 0; r < 16; ++r) {
      double acc = 0.0;
      // Row r yields the coefficient of t^a u^b with r = a + 4b, so row 6 gives that of t^2 u.
      for (int q = 0; q < 16; ++q) acc += bicubic::kPatchMatrix[r][q] * v[q];
      ASSERT_EQ(acc, alpha[r]) << "row " << r;
    }
  }
  for (const auto& row : bicubic::kPatchMatrix)
    for (double e : row) EXPECT_TRUE(e >= -9 && e <= 9 && e == std::floor(e));
}

}  // namespace
