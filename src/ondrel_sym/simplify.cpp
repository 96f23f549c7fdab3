#include "ondrel_sym/simplify.hpp"

#include <cmath>
#include <unordered_map>

namespace ondrel_sym::simplify {

using expr::Kind;

namespace {

// Equality with 0 is exact (it matches -0, never NaN); with 1 it is within the
// library's tolerance.
bool is_zero_const(const Expr& e) { return e.kind() == Kind::Const && e.value() == 0.0; }
bool is_one_const(const Expr& e) { return e.kind() == Kind::Const && std::fabs(e.value() - 1.0) < expr::kTolerance; }

bool has_operands(const Expr* original, const Expr& l, const Expr& r) {
  return original && l.same_node(original->left()) && r.same_node(original->right());
}
bool has_operand(const Expr* original, const Expr& a) { return original && a.same_node(original->left()); }

// The result depends only on the sub-tree, so a shared sub-tree (the copies
// that differentiation and expansion reuse) is simplified once per call.
class Simplifier {
 public:
  Expr operator()(const Expr& e) {
    if (e.kind() <= Kind::Var || !e.shared()) return node(e);
    if (auto it = done_.find(e.identity()); it != done_.end()) return it->second;
    Expr result = node(e);
    done_.emplace(e.identity(), result);
    return result;
  }

 private:
  Expr node(const Expr& e);
  std::unordered_map<const void*, Expr> done_;
};

Expr Simplifier::node(const Expr& e) {
  Simplifier& simplify_node = *this;
  switch (e.kind()) {
    case Kind::Const:
    case Kind::Var:
      return e;
    case Kind::Add: {
      Expr l = simplify_node(e.left());
      return add_rule(std::move(l), simplify_node(e.right()), &e);
    }
    case Kind::Mul: {
      Expr l = simplify_node(e.left());
      return mul_rule(std::move(l), simplify_node(e.right()), &e);
    }
    case Kind::Pow: {
      Expr base = simplify_node(e.left());
      return pow_rule(std::move(base), simplify_node(e.right()), &e);
    }
    case Kind::Neg:
      return neg_rule(simplify_node(e.left()), &e);
    case Kind::Func:
      return func_rule(e.func(), simplify_node(e.left()), &e);
  }
  return e;
}

}  // namespace

Expr add_rule(Expr l, Expr r, const Expr* original) {
  if (l.is_const() && r.is_const()) return Expr::constant(l.value() + r.value());
  if (is_zero_const(l)) return r;
  if (is_zero_const(r)) return l;
  if (has_operands(original, l, r)) return *original;
  return Expr::add(std::move(l), std::move(r));
}

// The 0 and 1 rules apply whatever the other operand is: 0 * y is 0 even where
// y has no finite value.
Expr mul_rule(Expr l, Expr r, const Expr* original) {
  if (l.is_const() && r.is_const()) return Expr::constant(l.value() * r.value());
  if (is_zero_const(l)) return Expr::constant(0.0);
  if (is_one_const(l)) return r;
  if (is_zero_const(r)) return Expr::constant(0.0);
  if (is_one_const(r)) return l;
  if (has_operands(original, l, r)) return *original;
  return Expr::mul(std::move(l), std::move(r));
}

Expr pow_rule(Expr base, Expr exponent, const Expr* original) {
  if (base.is_const() && exponent.is_const()) return Expr::constant(std::pow(base.value(), exponent.value()));
  // A constant base keeps its power whatever the exponent (2^0 was folded above).
  if (!base.is_const()) {
    if (is_zero_const(exponent)) return Expr::constant(1.0);
    if (is_one_const(exponent)) return base;
  }
  if (has_operands(original, base, exponent)) return *original;
  return Expr::pow(std::move(base), std::move(exponent));
}

Expr neg_rule(Expr s, const Expr* original) {
  if (s.is_const()) return Expr::constant(-s.value());  // flips the sign bit: 0 becomes -0
  if (s.kind() == Kind::Neg) return s.left();
  if (has_operand(original, s)) return *original;
  return Expr::neg(std::move(s));
}

Expr func_rule(expr::FuncKind k, Expr a, const Expr* original) {
  if (a.is_const()) return Expr::constant(expr::apply(k, a.value()));
  if (has_operand(original, a)) return *original;
  return Expr::func(k, std::move(a));
}

Expr simplify(const Expr& e) { return Simplifier()(e); }

}  // namespace ondrel_sym::simplify
