#include "ondrel_sym/diff.hpp"

#include <vector>

#include "base/cancel.hpp"
#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::diff {

using expr::FuncKind;
using expr::Kind;

namespace {

Expr num(double v) { return Expr::constant(v); }

// d/da of the function k at a.
Expr outer_derivative(FuncKind k, const Expr& a) {
  switch (k) {
    case FuncKind::Sin: return Expr::func(FuncKind::Cos, a);
    case FuncKind::Cos: return Expr::neg(Expr::func(FuncKind::Sin, a));
    case FuncKind::Tan: return Expr::pow(Expr::func(FuncKind::Cos, a), num(-2.0));
    case FuncKind::Exp: return Expr::func(FuncKind::Exp, a);
    case FuncKind::Ln: return Expr::pow(a, num(-1.0));
    case FuncKind::Sqrt: return Expr::mul(num(0.5), Expr::pow(Expr::func(FuncKind::Sqrt, a), num(-1.0)));
    case FuncKind::Abs: return Expr::mul(a, Expr::pow(Expr::func(FuncKind::Abs, a), num(-1.0)));
  }
  return num(0.0);
}

Expr power_derivative(const Expr& e, std::string_view var) {
  const Expr& b = e.left();
  const Expr& x = e.right();
  const bool in_base = b.free_variables_contains(var);
  const bool in_exponent = x.free_variables_contains(var);
  if (in_base && !in_exponent) {
    // x * b^(x - 1) * b'
    Expr lowered = Expr::pow(b, Expr::add(x, num(-1.0)));
    return Expr::mul(Expr::mul(x, std::move(lowered)), diff_raw(b, var));
  }
  if (in_exponent && !in_base) {
    // b^x * ln(b) * x'
    Expr scaled = Expr::mul(e, Expr::func(FuncKind::Ln, b));
    return Expr::mul(std::move(scaled), diff_raw(x, var));
  }
  if (in_base && in_exponent) {
    // b^x * (x' ln(b) + x * (b' * b^(-1)))
    Expr first = Expr::mul(diff_raw(x, var), Expr::func(FuncKind::Ln, b));
    Expr second = Expr::mul(x, Expr::mul(diff_raw(b, var), Expr::pow(b, num(-1.0))));
    return Expr::mul(e, Expr::add(std::move(first), std::move(second)));
  }
  return num(0.0);
}

}  // namespace

Expr diff_raw(const Expr& e, std::string_view var) {
  switch (e.kind()) {
    case Kind::Const:
      return num(0.0);
    case Kind::Var:
      return num(e.name() == var ? 1.0 : 0.0);
    case Kind::Add: {
      Expr l = diff_raw(e.left(), var);
      return Expr::add(std::move(l), diff_raw(e.right(), var));
    }
    case Kind::Mul: {
      Expr dl = diff_raw(e.left(), var);
      Expr first = Expr::mul(std::move(dl), e.right());
      return Expr::add(std::move(first), Expr::mul(e.left(), diff_raw(e.right(), var)));
    }
    case Kind::Pow:
      return power_derivative(e, var);
    case Kind::Neg:
      return Expr::neg(diff_raw(e.left(), var));
    case Kind::Func: {
      Expr outer = outer_derivative(e.func(), e.left());
      return Expr::mul(std::move(outer), diff_raw(e.left(), var));
    }
  }
  return num(0.0);
}

Expr diff(const Expr& e, std::string_view var) { return simplify::simplify(diff_raw(e, var)); }

// Each step depends only on the tree it starts from, so once a derivative is
// identical to one a few steps back the sequence repeats with that period
// (sin: 4, exp: 1, any constant: 0 forever after one step). The remaining
// steps are then skipped rather than run: a count up to 2^64 - 1 ends at once.
Expr diff_n(const Expr& e, std::string_view var, std::uint64_t n) {
  constexpr std::size_t kLongestPeriod = 8;
  std::vector<Expr> recent;  // the last derivatives, oldest first
  recent.reserve(kLongestPeriod + 1);
  Expr current = e;
  for (std::uint64_t step = 1; step <= n; ++step) {
    base::check_cancel();
    current = simplify::simplify(diff_raw(current, var));
    for (std::size_t period = 1; period <= recent.size(); ++period) {
      if (!identical(current, recent[recent.size() - period])) continue;
      // current is step `step`; the derivative of step n is that of step
      // n - k * period for the largest k keeping it at or below `step`.
      const std::uint64_t back = (n - step) % period;
      if (back == 0) return current;
      return recent[recent.size() - period + back];
    }
    if (recent.size() == kLongestPeriod) recent.erase(recent.begin());
    recent.push_back(current);
  }
  return current;
}

}  // namespace ondrel_sym::diff
