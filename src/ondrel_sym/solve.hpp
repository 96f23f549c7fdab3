#pragma once
// Roots of e = 0 for one variable when e is linear or quadratic in it. The
// coefficients come from derivatives and from substituting 0 for the variable,
// never from the shape of the tree.
#include <string_view>
#include <vector>

#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::solve {

// -b / a for the coefficient a = de/dvar and the constant part b; the root may
// hold other variables. A zero coefficient gives an infinity or NaN.
Expr solve_linear(const Expr& e, std::string_view var);
// The real roots as constants, ascending in IEEE total order (-0 before +0):
// none, one (a discriminant within the tolerance of 0) or two.
std::vector<Expr> solve_quadratic(const Expr& e, std::string_view var);

}  // namespace ondrel_sym::solve
