// What the Python side cannot reach of integration: the unsimplified rule
// table, integration by parts on its own, the polynomial-likeness test and
// the linear-argument test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ondrel_sym/error.hpp"
#include "ondrel_sym/expr.hpp"
#include "ondrel_sym/integrate.hpp"
#include "ondrel_sym/polynomial.hpp"

namespace {

using namespace ondrel_sym::expr;
namespace in = ondrel_sym::integrate;

Expr num(double v) { return Expr::constant(v); }

TEST(SymIntegrate, InnerIsUnsimplified) {
  const Expr x = var("x");
  EXPECT_EQ(in::integrate_inner(num(2) * x, "x").to_string(), "(2 * (0.5 * (x^2)))");
  // the constant addend's negation is kept as a node until simplified
  const Expr shifted = in::integrate_inner(x - num(3), "x");
  EXPECT_EQ(shifted.right().left().kind(), Kind::Neg);
  EXPECT_EQ(in::integrate(x - num(3), "x").right().left().kind(), Kind::Const);
}

TEST(SymIntegrate, ByParts) {
  const Expr x = var("x");
  EXPECT_EQ(in::try_by_parts(x, exp(x), "x")->to_string(), "((x * exp(x)) + (-exp(x)))");
  EXPECT_FALSE(in::try_by_parts(exp(x), x, "x").has_value());        // u is not polynomial-like
  EXPECT_FALSE(in::try_by_parts(x, tan(x), "x").has_value());        // no integral of dv
  EXPECT_FALSE(in::try_by_parts(x, sin(x) * cos(x), "x").has_value());
}

TEST(SymIntegrate, PolynomialLike) {
  const Expr x = var("x"), y = var("y");
  EXPECT_TRUE(in::is_polynomial_like(num(2) * x + y * -x, "x"));
  EXPECT_TRUE(in::is_polynomial_like(Expr::pow(x, num(3)), "x"));
  EXPECT_TRUE(in::is_polynomial_like(Expr::pow(x, num(0)), "x"));
  EXPECT_FALSE(in::is_polynomial_like(Expr::pow(x, num(-1)), "x"));
  EXPECT_FALSE(in::is_polynomial_like(Expr::pow(x, num(2.5)), "x"));
  EXPECT_FALSE(in::is_polynomial_like(Expr::pow(y, num(2)), "x"));   // only powers of the variable itself
  EXPECT_FALSE(in::is_polynomial_like(Expr::pow(x + num(1), num(2)), "x"));
  EXPECT_FALSE(in::is_polynomial_like(sin(num(0)), "x"));
}

TEST(SymIntegrate, AsLinear) {
  const Expr x = var("x"), y = var("y");
  const auto line = in::as_linear(num(2) * x + num(1), "x");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->first, 2.0);
  EXPECT_EQ(line->second, 1.0);
  EXPECT_EQ(in::as_linear(x - x + num(1), "x")->first, 0.0);
  EXPECT_FALSE(in::as_linear(x * x, "x").has_value());       // the derivative is not a constant
  EXPECT_FALSE(in::as_linear(x + y, "x").has_value());       // the intercept keeps y
}

TEST(SymPolynomial, ToExprIsUnsimplified) {
  const ondrel_sym::Polynomial p({1.0, 1.0, 0.0, -2.0});
  EXPECT_EQ(p.to_expr("t").to_string(), "((1 + t) + ((-2) * (t^3)))");
  EXPECT_EQ(ondrel_sym::Polynomial({}).to_expr("t").to_string(), "0");
}

}  // namespace
