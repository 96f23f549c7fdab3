#include "ondrel_sym/taylor.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::taylor {

using simplify::simplify;

namespace {

constexpr std::string_view kOrderTooHigh = "Taylor expansion order must be <= 20";
constexpr std::string_view kNoValueAtCenter = "could not evaluate derivative at expansion point";

// A derivative that is NaN or infinite at the centre: a removable singularity
// (sin(x)/x at 0), a pole or a branch point. Its limit is not sought.
SymError undefined_at_center(std::uint64_t order) {
  return SymError::unsupported_operation("derivative of order " + std::to_string(order) +
                                         " is not defined at the expansion point");
}

// ---- Taylor-mode arithmetic --------------------------------------------------
// The derivative trees of some expressions (tan, exp of sin, quotients) grow
// past the tree limits within the accepted orders, since like terms are never
// collected. Their derivatives at the centre then come from the truncated
// Taylor series of the expression itself, propagated node by node.

using i128 = __int128;
using u128 = unsigned __int128;

u128 magnitude(i128 v) { return v < 0 ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v); }

u128 gcd(u128 a, u128 b) {
  while (b != 0) {
    const u128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// A series coefficient: an exact fraction p/q (q > 0, lowest terms) while
// every step leading to it is exact and fits in 128 bits, a double otherwise.
struct Num {
  bool exact = true;
  i128 p = 0, q = 1;
  double d = 0.0;

  static Num ratio(i128 p, i128 q) {
    const u128 g = gcd(magnitude(p), magnitude(q));
    return Num{true, p / static_cast<i128>(g), q / static_cast<i128>(g), 0.0};
  }
  static Num integer(std::int64_t v) { return Num{true, v, 1, 0.0}; }
  static Num inexact(double v) { return Num{false, 0, 1, v}; }

  // A double's exact value where it fits the fraction, else the double.
  static Num of(double v) {
    if (!std::isfinite(v)) return inexact(v);
    if (v == 0.0) return integer(0);
    int e;
    const double m = std::frexp(v, &e);  // v = m · 2^e, 0.5 <= |m| < 1
    const auto mant = static_cast<i128>(std::ldexp(m, 53));
    const int shift = e - 53;
    if (shift >= 0) return shift <= 70 ? ratio(mant << shift, 1) : inexact(v);
    return -shift <= 120 ? ratio(mant, i128(1) << -shift) : inexact(v);
  }

  double value() const {
    if (!exact) return d;
    if (magnitude(p) < (u128(1) << 53) && q < (i128(1) << 53)) return static_cast<double>(p) / static_cast<double>(q);
    return static_cast<double>(static_cast<long double>(p) / static_cast<long double>(q));
  }
  bool is_zero() const { return exact ? p == 0 : d == 0.0; }
  bool is_exact_zero() const { return exact && p == 0; }
  bool is_exact_one() const { return exact && p == 1 && q == 1; }
};

Num operator+(const Num& a, const Num& b) {
  if (a.exact && b.exact) {
    i128 x, y, z, w;
    if (!__builtin_mul_overflow(a.p, b.q, &x) && !__builtin_mul_overflow(b.p, a.q, &y) &&
        !__builtin_add_overflow(x, y, &z) && !__builtin_mul_overflow(a.q, b.q, &w))
      return Num::ratio(z, w);
  }
  return Num::inexact(a.value() + b.value());
}

Num operator-(const Num& a) {
  i128 m;
  if (a.exact && !__builtin_sub_overflow(i128(0), a.p, &m)) return Num{true, m, a.q, 0.0};
  return Num::inexact(-a.value());
}
Num operator-(const Num& a, const Num& b) { return a + (-b); }

Num operator*(const Num& a, const Num& b) {
  if (a.exact && b.exact) {
    if (a.p == 0 || b.p == 0) return Num::integer(0);
    // Cross-cancelled first, so that the products stay small.
    const i128 g1 = static_cast<i128>(gcd(magnitude(a.p), magnitude(b.q)));
    const i128 g2 = static_cast<i128>(gcd(magnitude(b.p), magnitude(a.q)));
    i128 x, y;
    if (!__builtin_mul_overflow(a.p / g1, b.p / g2, &x) && !__builtin_mul_overflow(a.q / g2, b.q / g1, &y))
      return Num{true, x, y, 0.0};
  }
  return Num::inexact(a.value() * b.value());
}

Num operator/(const Num& a, const Num& b) {
  if (b.exact && b.p != 0) {
    // b.q > 0, so -b.q cannot wrap; only -b.p can.
    i128 m;
    if (b.p > 0) return a * Num{true, b.q, b.p, 0.0};
    if (!__builtin_sub_overflow(i128(0), b.p, &m)) return a * Num{true, -b.q, m, 0.0};
  }
  return Num::inexact(a.value() / b.value());
}

// Coefficients 0..order of a power series in (x - centre).
using Series = std::vector<Num>;

// The series could not be formed (another variable, a pole at the centre, a
// function with no expansion there): the caller keeps its own failure.
struct NoSeries {};

class SeriesBuilder {
 public:
  SeriesBuilder(std::string_view var, double center, std::size_t order) : var_(var), center_(center), n_(order + 1) {}

  // Children first, from an explicit stack: trees may be as deep as the tree
  // limit allows, far deeper than a thread's stack could recurse.
  const Series& of(const Expr& root) {
    std::vector<std::pair<const Expr*, bool>> todo{{&root, false}};
    while (!todo.empty()) {
      auto& [e, children_pushed] = todo.back();
      const Expr* node = e;
      if (memo_.contains(node->identity())) {
        todo.pop_back();
      } else if (!children_pushed) {
        children_pushed = true;
        const expr::Kind k = node->kind();
        if (k == expr::Kind::Add || k == expr::Kind::Mul || k == expr::Kind::Pow)
          todo.emplace_back(&node->right(), false);
        if (k != expr::Kind::Const && k != expr::Kind::Var) todo.emplace_back(&node->left(), false);
      } else {
        todo.pop_back();
        Series s = build(*node);
        memo_.emplace(node->identity(), std::pair{*node, std::move(s)});
      }
    }
    return memo_.find(root.identity())->second.second;
  }

 private:
  // A child's series, already built.
  const Series& done(const Expr& e) const { return memo_.find(e.identity())->second.second; }

  Series constant(Num v) const {
    Series s(n_, Num::integer(0));
    s[0] = v;
    return s;
  }

  Series build(const Expr& e) {
    switch (e.kind()) {
      case expr::Kind::Const:
        return constant(Num::of(e.value()));
      case expr::Kind::Var: {
        if (e.name() != var_) throw NoSeries{};
        Series s = constant(Num::of(center_));
        if (n_ > 1) s[1] = Num::integer(1);
        return s;
      }
      case expr::Kind::Add: {
        Series s = done(e.left());
        const Series& r = done(e.right());
        for (std::size_t k = 0; k < n_; ++k) s[k] = s[k] + r[k];
        return s;
      }
      case expr::Kind::Neg: {
        Series s = done(e.left());
        for (Num& v : s) v = -v;
        return s;
      }
      case expr::Kind::Mul:
        return product(done(e.left()), done(e.right()));
      case expr::Kind::Pow:
        return power(done(e.left()), done(e.right()));
      case expr::Kind::Func:
        return function(e.func(), done(e.left()));
    }
    throw NoSeries{};
  }

  Series product(const Series& a, const Series& b) const {
    Series c(n_, Num::integer(0));
    for (std::size_t k = 0; k < n_; ++k)
      for (std::size_t j = 0; j <= k; ++j) c[k] = c[k] + a[j] * b[k - j];
    return c;
  }

  Series reciprocal(const Series& a) const {
    if (a[0].is_exact_zero()) throw NoSeries{};
    Series c(n_, Num::integer(0));
    c[0] = Num::integer(1) / a[0];
    for (std::size_t k = 1; k < n_; ++k) {
      Num sum = Num::integer(0);
      for (std::size_t j = 1; j <= k; ++j) sum = sum + a[j] * c[k - j];
      c[k] = -sum / a[0];
    }
    return c;
  }

  // exp(a): k c_k = sum over j of j a_j c_{k-j}.
  Series exp(const Series& a) const {
    Series c(n_, Num::integer(0));
    c[0] = a[0].is_exact_zero() ? Num::integer(1) : Num::inexact(std::exp(a[0].value()));
    for (std::size_t k = 1; k < n_; ++k) {
      Num sum = Num::integer(0);
      for (std::size_t j = 1; j <= k; ++j) sum = sum + Num::integer(static_cast<std::int64_t>(j)) * a[j] * c[k - j];
      c[k] = sum / Num::integer(static_cast<std::int64_t>(k));
    }
    return c;
  }

  // ln(a): k a_0 c_k = k a_k - sum over j < k of j c_j a_{k-j}.
  Series log(const Series& a) const {
    if (a[0].is_exact_zero()) throw NoSeries{};
    Series c(n_, Num::integer(0));
    c[0] = a[0].is_exact_one() ? Num::integer(0) : Num::inexact(std::log(a[0].value()));
    for (std::size_t k = 1; k < n_; ++k) {
      const Num kk = Num::integer(static_cast<std::int64_t>(k));
      Num sum = kk * a[k];
      for (std::size_t j = 1; j < k; ++j) sum = sum - Num::integer(static_cast<std::int64_t>(j)) * c[j] * a[k - j];
      c[k] = sum / (kk * a[0]);
    }
    return c;
  }

  // sin(a) and cos(a) together: k s_k = sum j a_j c_{k-j}, k c_k = -sum j a_j s_{k-j}.
  std::pair<Series, Series> sin_cos(const Series& a) const {
    Series s(n_, Num::integer(0)), c(n_, Num::integer(0));
    if (a[0].is_exact_zero()) {
      c[0] = Num::integer(1);
    } else {
      s[0] = Num::inexact(std::sin(a[0].value()));
      c[0] = Num::inexact(std::cos(a[0].value()));
    }
    for (std::size_t k = 1; k < n_; ++k) {
      Num ss = Num::integer(0), cs = Num::integer(0);
      for (std::size_t j = 1; j <= k; ++j) {
        const Num ja = Num::integer(static_cast<std::int64_t>(j)) * a[j];
        ss = ss + ja * c[k - j];
        cs = cs + ja * s[k - j];
      }
      const Num kk = Num::integer(static_cast<std::int64_t>(k));
      s[k] = ss / kk;
      c[k] = -cs / kk;
    }
    return {std::move(s), std::move(c)};
  }

  // a^p for a constant p: k a_0 c_k = sum over j of ((p + 1) j - k) a_j c_{k-j}.
  Series real_power(const Series& a, const Num& p) const {
    if (a[0].is_exact_zero()) throw NoSeries{};
    Series c(n_, Num::integer(0));
    c[0] = a[0].is_exact_one() ? Num::integer(1) : Num::inexact(std::pow(a[0].value(), p.value()));
    const Num p1 = p + Num::integer(1);
    for (std::size_t k = 1; k < n_; ++k) {
      const Num kk = Num::integer(static_cast<std::int64_t>(k));
      Num sum = Num::integer(0);
      for (std::size_t j = 1; j <= k; ++j)
        sum = sum + (p1 * Num::integer(static_cast<std::int64_t>(j)) - kk) * a[j] * c[k - j];
      c[k] = sum / (kk * a[0]);
    }
    return c;
  }

  Series power(const Series& a, const Series& b) const {
    for (std::size_t k = 1; k < n_; ++k)
      if (!b[k].is_zero()) {
        // a^b = exp(b ln a) once the exponent varies.
        return exp(product(b, log(a)));
      }
    const double p = b[0].value();
    // Whole exponents by repeated squaring, which needs no value at a_0.
    if (std::isfinite(p) && p == std::floor(p) && std::fabs(p) < 0x1p31) {
      auto m = static_cast<std::uint64_t>(std::fabs(p));
      Series base = a, c = constant(Num::integer(1));
      while (m != 0) {
        if (m & 1) c = product(c, base);
        m >>= 1;
        if (m != 0) base = product(base, base);
      }
      return p < 0 ? reciprocal(c) : c;
    }
    return real_power(a, b[0]);
  }

  Series function(expr::FuncKind f, const Series& a) const {
    switch (f) {
      case expr::FuncKind::Sin: return sin_cos(a).first;
      case expr::FuncKind::Cos: return sin_cos(a).second;
      case expr::FuncKind::Tan: {
        const auto [s, c] = sin_cos(a);
        return product(s, reciprocal(c));
      }
      case expr::FuncKind::Exp: return exp(a);
      case expr::FuncKind::Ln: return log(a);
      case expr::FuncKind::Sqrt: return real_power(a, Num::ratio(1, 2));
      case expr::FuncKind::Abs: {
        const double v = a[0].value();
        if (!(v != 0.0)) throw NoSeries{};
        if (v > 0.0) return a;
        Series s = a;
        for (Num& x : s) x = -x;
        return s;
      }
    }
    throw NoSeries{};
  }

  std::string_view var_;
  double center_;
  std::size_t n_;
  // Shared sub-trees are expanded once; each entry holds its node, so that no
  // node made later can reuse a remembered address.
  std::unordered_map<const void*, std::pair<Expr, Series>> memo_;
};

// The derivatives 0..order of e at the centre, k! times the k-th coefficient
// of its series, or nothing where the series cannot be formed.
std::optional<std::vector<double>> derivatives_at(const Expr& e, std::string_view var, double center,
                                                  std::uint64_t order) {
  Series s;
  try {
    s = SeriesBuilder(var, center, static_cast<std::size_t>(order)).of(e);
  } catch (const NoSeries&) {
    return std::nullopt;
  }
  std::vector<double> out(s.size());
  std::int64_t factorial = 1;  // 20! < 2^63
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (k > 0) factorial *= static_cast<std::int64_t>(k);
    out[k] = (s[k] * Num::integer(factorial)).value();
  }
  return out;
}

}  // namespace

Expr taylor(const Expr& e, std::string_view var, double center, std::uint64_t order) {
  if (order > kMaxOrder) throw SymError::invalid_expression(kOrderTooHigh);
  const Expr c = Expr::constant(center);
  const Expr x = Expr::variable(std::string(var));
  // Both zeros centre on the variable itself; NaN is a shift like any other.
  const Expr shift = center == 0.0 ? x : Expr::add(x, Expr::neg(c));
  const expr::Bindings none;

  Expr d = e;
  double factorial = 1.0;
  std::vector<Expr> terms;
  terms.reserve(order + 1);
  // Set once a derivative tree outgrows the tree limits: the derivatives of
  // that order and above then come from the series.
  std::optional<std::vector<double>> from_series;
  for (std::uint64_t i = 0; i <= order; ++i) {
    if (i > 0) factorial *= static_cast<double>(i);
    double value;
    if (from_series) {
      value = (*from_series)[i];
    } else {
      try {
        // Simplifying first folds a quotient by zero at the centre into an
        // infinite or NaN constant, refused below with the derivative's order.
        value = simplify(d.substitute(var, c)).eval(none);
      } catch (const SymError&) {
        throw SymError::unsupported_operation(kNoValueAtCenter);
      }
    }
    if (!std::isfinite(value)) throw undefined_at_center(i);
    // Only an exact zero is dropped: a small coefficient is small relative to
    // the function's own scale, which the series cannot know.
    if (value != 0.0) {
      Expr k = Expr::constant(value / factorial);
      if (i == 0) {
        terms.push_back(std::move(k));
      } else if (i == 1) {
        terms.push_back(Expr::mul(std::move(k), shift));
      } else {
        terms.push_back(Expr::mul(std::move(k), Expr::pow(shift, Expr::constant(static_cast<double>(i)))));
      }
    }
    if (i < order && !from_series) {
      try {
        d = simplify(diff::diff_raw(d, var));
      } catch (const LimitError&) {
        from_series = derivatives_at(e, var, center, order);
        if (!from_series) throw;
      }
    }
  }
  if (terms.empty()) return Expr::constant(0.0);
  Expr sum = terms.front();
  for (std::size_t t = 1; t < terms.size(); ++t) sum = Expr::add(std::move(sum), std::move(terms[t]));
  return simplify(sum);
}

Expr maclaurin(const Expr& e, std::string_view var, std::uint64_t order) { return taylor(e, var, 0.0, order); }

}  // namespace ondrel_sym::taylor
