#pragma once
// Symbolic derivatives by a fixed rule table; every name other than the
// variable is a constant.
#include <cstdint>
#include <string_view>

#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::diff {

// simplify(diff_raw(e, var)).
Expr diff(const Expr& e, std::string_view var);
// The n-th derivative, each step simplified; n = 0 gives e itself, unsimplified.
Expr diff_n(const Expr& e, std::string_view var, std::uint64_t n);
// The derivative by the rule table, unsimplified.
Expr diff_raw(const Expr& e, std::string_view var);

}  // namespace ondrel_sym::diff
