#pragma once
// Multiplying out products over sums and small integral powers, and pulling a
// common factor out of a sum.
#include <vector>

#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::algebra {

// simplify(expand_inner(e)); like terms are not collected.
Expr expand(const Expr& e);
// Products distributed over sums and constant integral exponents from 2 to 8
// multiplied out, unsimplified.
Expr expand_inner(const Expr& e);
// a * b with the sums of both multiplied out, the left factor's addends outermost.
Expr distribute(Expr a, Expr b);
// The addends of e, left to right; a node other than a sum is one addend.
std::vector<Expr> collect_addends(const Expr& e);
// term * (sum of the addends' quotients by term), simplified; e unchanged when
// an addend is neither term nor a two-factor product with term as one factor.
Expr factor_out(const Expr& e, const Expr& term);

}  // namespace ondrel_sym::algebra
