// What the Python side cannot reach: the unsimplified transformations, the
// library's equality, the texts of every error variant, and expand against its
// definition on random trees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ondrel_sym/algebra.hpp"
#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
#include "ondrel_sym/expr.hpp"
#include "ondrel_sym/simplify.hpp"
#include "voveve_zida/error/error.hpp"

namespace {

using namespace ondrel_sym::expr;
using ondrel_sym::SymError;
namespace alg = ondrel_sym::algebra;

Expr num(double v) { return Expr::constant(v); }

// operator== compares constants as doubles, so 0.0 equals -0.0 and a NaN equals nothing, while
// identical tells the two zeros apart and accepts two NaNs. A shortcut in == that returns true for
// a shared node would break both nan_const checks below.
TEST(SymExpr, EqualityIsStructuralUnderIeeeComparison) {
  const Expr x = var("x"), y = var("y");
  const Expr nan_const = num(std::numeric_limits<double>::quiet_NaN());
  // Operand order counts: x + y and y + x are different trees, and == applies no commutativity.
  EXPECT_FALSE(x + y == y + x);
  EXPECT_TRUE(x + y == var("x") + var("y"));
  EXPECT_FALSE(nan_const == nan_const);          // one shared node, still unequal
  EXPECT_FALSE(sin(nan_const) == sin(nan_const));
  EXPECT_TRUE(num(0.0) == num(-0.0));
  EXPECT_FALSE(identical(num(0.0), num(-0.0)));
  EXPECT_TRUE(identical(nan_const, num(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(sin(x) == cos(x));
  EXPECT_FALSE(-x == x);
}

TEST(SymExpr, FreeVariables) {
  // x occurs twice but is listed once, the exponent is searched as well as the base, and the empty
  // string is a name like the others.
  const Expr e = var("x") * var("x") + Expr::pow(var("y"), var(""));
  EXPECT_EQ(e.free_variables(), (NameSet{"x", "y", ""}));
  EXPECT_TRUE(e.free_variables_contains(""));
  EXPECT_FALSE(e.free_variables_contains("z"));
}

TEST(SymAlgebra, UnsimplifiedForms) {
  const Expr x = var("x"), y = var("y"), a = var("a"), b = var("b");
  EXPECT_EQ(alg::distribute(x + y, a + b).to_string(), "(((x * a) + (x * b)) + ((y * a) + (y * b)))");
  // A negated sum is one factor here: distribute splits sums at the top of an operand and does not
  // push the minus inward.
  EXPECT_EQ(alg::distribute(-(x + y), a).to_string(), "((-(x + y)) * a)");
  // The square is written out as (x + 1) * (x + 1) and then distributed, which leaves products
  // such as 1 * 1 unfolded.
  EXPECT_EQ(alg::expand_inner(Expr::pow(x + num(1), num(2))).to_string(), "(((x * x) + (x * 1)) + ((1 * x) + (1 * 1)))");
  std::vector<std::string> addends;
  // Nested sums are flattened from left to right, but a negated sum stays whole, so this tree
  // gives four addends and not five.
  for (const Expr& e : alg::collect_addends((x + -(a + b)) + (y + num(2)))) addends.push_back(e.to_string());
  EXPECT_EQ(addends, (std::vector<std::string>{"x", "(-(a + b))", "y", "2"}));
}

TEST(SymDiff, RawAndZeroOrder) {
  const Expr x = var("x");
  // Simplifying would reduce this to x, so the text below shows that order 0 hands the tree back
  // as it was.
  const Expr e = x * num(1) + num(0);
  EXPECT_EQ(ondrel_sym::diff::diff_n(e, "x", 0).to_string(), "((x * 1) + 0)");
  // The power rule before simplification: 2 * x^(2 + (-1)), times the derivative of the base, 1.
  EXPECT_EQ(ondrel_sym::diff::diff_raw(Expr::pow(x, num(2)), "x").to_string(), "((2 * (x^(2 + (-1)))) * 1)");
}

TEST(SymError, DisplayTexts) {
  EXPECT_STREQ(SymError::invalid_expression("Taylor expansion order must be <= 20").what(),
               "invalid expression: Taylor expansion order must be <= 20");
  EXPECT_STREQ(SymError::undefined_variable("y").what(), "undefined variable: y");
  // The variable's name is also kept as a field, so a caller need not parse it out of the message.
  EXPECT_EQ(SymError::undefined_variable("y").as<SymError::UndefinedVariable>()->name, "y");
  EXPECT_STREQ(SymError::division_by_zero().what(), "division by zero");
  EXPECT_STREQ(SymError::unsupported_operation("cannot integrate this product").what(),
               "unsupported operation: cannot integrate this product");
  EXPECT_STREQ(SymError::solve_failure("expression is not linear in the variable").what(),
               "solve failure: expression is not linear in the variable");
  const auto core = SymError::core(voveve_zida::CoreError::singular_matrix());
  EXPECT_STREQ(core.what(), "core error: singular matrix");
  EXPECT_EQ(core.kind(), SymError::Kind::CoreError);
  ASSERT_NE(core.wrapped<voveve_zida::CoreError>(), nullptr);
}

// A random tree over x and y with sums, products, powers (small integral
// exponents among them), negations and functions.
Expr random_tree(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 9);
  // At depth 0 the remainder leaves only 0, 1 or 2, the leaf cases, which ends the recursion.
  // Higher up, a leaf still comes up for three of the ten values.
  const int k = depth == 0 ? pick(rng) % 3 : pick(rng);
  switch (k) {
    case 0: return var("x");
    case 1: return var("y");
    case 2: return num(static_cast<double>(pick(rng) % 4) - 1.0);  // -1, 0, 1, 2
    case 3:
    // C++ does not fix which operand draws from rng first, so the same seed may give different
    // trees under different compilers. The property tested holds for whichever tree comes out.
    case 4: return random_tree(rng, depth - 1) + random_tree(rng, depth - 1);
    case 5:
    case 6: return random_tree(rng, depth - 1) * random_tree(rng, depth - 1);
    // Exponents run from 1 to 4, so expand meets powers it can write out as products.
    case 7: return Expr::pow(random_tree(rng, depth - 1), num(static_cast<double>(pick(rng) % 4) + 1.0));
    case 8: return -random_tree(rng, depth - 1);
    default: return sin(random_tree(rng, depth - 1));
  }
}

TEST(SymAlgebra, ExpandIsSimplifiedExpandInner) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 400; ++i) {
    const Expr e = random_tree(rng, 4);
    const Expr expected = ondrel_sym::simplify::simplify(alg::expand_inner(e));
    // identical, not ==, because a folded NaN constant would make two equal trees compare unequal.
    // It also notices a zero whose sign differs.
    EXPECT_TRUE(identical(alg::expand(e), expected)) << e.to_string();
  }
}

}  // namespace
