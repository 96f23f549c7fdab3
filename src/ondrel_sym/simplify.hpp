#pragma once
// One bottom-up tidying pass: constant sub-trees fold into one constant and the
// neutral elements of sums, products and powers go. No like terms, reordering
// or identities beyond that, and no second pass.
#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::simplify {

Expr simplify(const Expr& e);

}  // namespace ondrel_sym::simplify
