#pragma once
// One bottom-up tidying pass: constant sub-trees fold into one constant and the
// neutral elements of sums, products and powers go. No like terms, reordering
// or identities beyond that, and no second pass.
#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::simplify {

Expr simplify(const Expr& e);

// The rules of one node applied to operands that are already simplified, so
// that simplify(node) is the rule over the simplified operands. A transform
// that builds its result bottom-up can simplify it as it goes. When no rule
// applies and `original` (the node being simplified) has exactly these
// operands, the original node itself is returned.
Expr add_rule(Expr l, Expr r, const Expr* original = nullptr);
Expr mul_rule(Expr l, Expr r, const Expr* original = nullptr);
Expr pow_rule(Expr base, Expr exponent, const Expr* original = nullptr);
Expr neg_rule(Expr s, const Expr* original = nullptr);
Expr func_rule(expr::FuncKind k, Expr a, const Expr* original = nullptr);

}  // namespace ondrel_sym::simplify
