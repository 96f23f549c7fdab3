#include "ondrel_sym/simplify.hpp"

#include <cmath>

namespace ondrel_sym::simplify {

using expr::Kind;

namespace {

// Equality with 0 is exact (it matches -0, never NaN); with 1 it is within the
// library's tolerance.
bool is_zero_const(const Expr& e) { return e.kind() == Kind::Const && e.value() == 0.0; }
bool is_one_const(const Expr& e) { return e.kind() == Kind::Const && std::fabs(e.value() - 1.0) < expr::kTolerance; }

// A node rebuilt from simplified operands reuses the original node when the
// operands came back unchanged.
Expr rebuild(const Expr& e, Expr l, Expr r) {
  if (l.same_node(e.left()) && r.same_node(e.right())) return e;
  switch (e.kind()) {
    case Kind::Add: return Expr::add(std::move(l), std::move(r));
    case Kind::Mul: return Expr::mul(std::move(l), std::move(r));
    default: return Expr::pow(std::move(l), std::move(r));
  }
}

Expr simplify_node(const Expr& e) {
  switch (e.kind()) {
    case Kind::Const:
    case Kind::Var:
      return e;
    case Kind::Add: {
      Expr l = simplify_node(e.left());
      Expr r = simplify_node(e.right());
      if (l.is_const() && r.is_const()) return Expr::constant(l.value() + r.value());
      if (is_zero_const(l)) return r;
      if (is_zero_const(r)) return l;
      return rebuild(e, std::move(l), std::move(r));
    }
    case Kind::Mul: {
      Expr l = simplify_node(e.left());
      Expr r = simplify_node(e.right());
      if (l.is_const() && r.is_const()) return Expr::constant(l.value() * r.value());
      if (is_zero_const(l)) return Expr::constant(0.0);
      if (is_one_const(l)) return r;
      if (is_zero_const(r)) return Expr::constant(0.0);
      if (is_one_const(r)) return l;
      return rebuild(e, std::move(l), std::move(r));
    }
    case Kind::Pow: {
      Expr base = simplify_node(e.left());
      Expr exponent = simplify_node(e.right());
      if (base.is_const() && exponent.is_const()) return Expr::constant(std::pow(base.value(), exponent.value()));
      // A constant base keeps its power whatever the exponent (2^0 folded above).
      if (base.is_const()) return rebuild(e, std::move(base), std::move(exponent));
      if (is_zero_const(exponent)) return Expr::constant(1.0);
      if (is_one_const(exponent)) return base;
      return rebuild(e, std::move(base), std::move(exponent));
    }
    case Kind::Neg: {
      Expr s = simplify_node(e.left());
      if (s.is_const()) return Expr::constant(-s.value());  // flips the sign bit: 0 becomes -0
      if (s.kind() == Kind::Neg) return s.left();
      if (s.same_node(e.left())) return e;
      return Expr::neg(std::move(s));
    }
    case Kind::Func: {
      Expr a = simplify_node(e.left());
      if (a.is_const()) return Expr::constant(expr::apply(e.func(), a.value()));
      if (a.same_node(e.left())) return e;
      return Expr::func(e.func(), std::move(a));
    }
  }
  return e;
}

}  // namespace

Expr simplify(const Expr& e) { return simplify_node(e); }

}  // namespace ondrel_sym::simplify
