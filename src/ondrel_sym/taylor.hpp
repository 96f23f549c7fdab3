#pragma once
// Taylor polynomials from repeated symbolic differentiation, each derivative
// evaluated at the centre. Once a derivative tree outgrows the tree limits,
// the derivatives of that order and above come from the expression's
// truncated Taylor series instead, propagated node by node in exact fractions
// while every step is exact.
#include <cstdint>
#include <string_view>

#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::taylor {

// Orders above this are refused.
inline constexpr std::uint64_t kMaxOrder = 20;

// The terms of order 0 to `order` whose coefficient exceeds the tolerance in
// magnitude, in powers of (var - center), lowest first, simplified once.
Expr taylor(const Expr& e, std::string_view var, double center, std::uint64_t order);
// taylor(e, var, 0, order).
Expr maclaurin(const Expr& e, std::string_view var, std::uint64_t order);

}  // namespace ondrel_sym::taylor
