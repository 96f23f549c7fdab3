#include "ondrel_sym/algebra.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::algebra {

using expr::Kind;

namespace {

// Exponents multiplied out, both ends included.
constexpr double kLowestExpandedPower = 2.0;
constexpr double kHighestExpandedPower = 8.0;

// The exponent as a power count when it is a constant integer in (0, 8]; the
// cast saturates at the ends of the unsigned 32-bit range.
std::uint32_t expanded_power(const Expr& x) {
  if (x.kind() != Kind::Const) return 0;
  const double v = x.value();
  if (!(v > 0.0 && v <= kHighestExpandedPower)) return 0;
  if (!(std::fabs(v - std::floor(v)) < expr::kTolerance)) return 0;
  const double clamped = std::clamp(v, 0.0, 4294967295.0);
  const auto n = static_cast<std::uint32_t>(clamped);
  return n >= kLowestExpandedPower ? n : 0;
}

void append_addends(const Expr& e, std::vector<Expr>& out) {
  if (e.kind() == Kind::Add) {
    append_addends(e.left(), out);
    append_addends(e.right(), out);
  } else {
    out.push_back(e);
  }
}

}  // namespace

Expr distribute(Expr a, Expr b) {
  if (a.kind() == Kind::Add) {
    Expr first = distribute(a.left(), b);
    return Expr::add(std::move(first), distribute(a.right(), std::move(b)));
  }
  if (b.kind() == Kind::Add) {
    Expr first = distribute(a, b.left());
    return Expr::add(std::move(first), distribute(std::move(a), b.right()));
  }
  return Expr::mul(std::move(a), std::move(b));
}

Expr expand_inner(const Expr& e) {
  switch (e.kind()) {
    case Kind::Const:
    case Kind::Var:
      return e;
    case Kind::Add: {
      Expr l = expand_inner(e.left());
      return Expr::add(std::move(l), expand_inner(e.right()));
    }
    case Kind::Mul: {
      Expr l = expand_inner(e.left());
      return distribute(std::move(l), expand_inner(e.right()));
    }
    case Kind::Pow: {
      Expr base = expand_inner(e.left());
      Expr exponent = expand_inner(e.right());
      if (const std::uint32_t n = expanded_power(exponent)) {
        Expr result = base;
        for (std::uint32_t i = 1; i < n; ++i) result = distribute(std::move(result), base);
        return result;
      }
      return Expr::pow(std::move(base), std::move(exponent));
    }
    case Kind::Neg:
      return Expr::neg(expand_inner(e.left()));
    case Kind::Func:
      return Expr::func(e.func(), expand_inner(e.left()));
  }
  return e;
}

Expr expand(const Expr& e) { return simplify::simplify(expand_inner(e)); }

std::vector<Expr> collect_addends(const Expr& e) {
  std::vector<Expr> out;
  append_addends(e, out);
  return out;
}

Expr factor_out(const Expr& e, const Expr& term) {
  const std::vector<Expr> addends = collect_addends(e);
  std::vector<Expr> quotients;
  quotients.reserve(addends.size());
  for (const Expr& addend : addends) {
    if (addend == term) {
      quotients.push_back(Expr::constant(1.0));
    } else if (addend.kind() == Kind::Mul && addend.left() == term) {
      quotients.push_back(addend.right());
    } else if (addend.kind() == Kind::Mul && addend.right() == term) {
      quotients.push_back(addend.left());
    } else {
      return e;
    }
  }
  Expr sum = quotients.front();
  for (std::size_t i = 1; i < quotients.size(); ++i) sum = Expr::add(std::move(sum), quotients[i]);
  return simplify::simplify(Expr::mul(term, std::move(sum)));
}

}  // namespace ondrel_sym::algebra
