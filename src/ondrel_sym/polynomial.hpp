#pragma once
// Univariate polynomials with real coefficients, held densely in ascending
// powers (the coefficient of x^i at index i).
#include <cstddef>
#include <string>
#include <vector>

#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::polynomial {

class Polynomial {
 public:
  // Trailing coefficients equal to 0 are dropped while more than one remains;
  // an empty vector stays empty.
  explicit Polynomial(std::vector<double> coeffs);

  const std::vector<double>& coeffs() const noexcept { return coeffs_; }
  // The number of coefficients minus one; 0 for the empty polynomial.
  std::size_t degree() const noexcept { return coeffs_.empty() ? 0 : coeffs_.size() - 1; }
  // Horner's rule from the highest coefficient; 0 for the empty polynomial.
  double eval(double x) const noexcept;
  Polynomial add(const Polynomial& other) const;
  // [0] when either factor is empty.
  Polynomial mul(const Polynomial& other) const;
  // The real roots of a polynomial of degree up to 2, ascending, tested
  // without tolerance; SymError for a higher degree. Finite coefficients of
  // any sizes give roots within a few rounding errors of the exact roots of
  // the coefficients as given, wherever those are representable; a root that
  // is exactly 0 comes out as 0.
  std::vector<double> roots() const;
  // The sum of the non-zero terms, lowest power first, unsimplified.
  Expr to_expr(const std::string& var_name) const;

 private:
  std::vector<double> coeffs_;
};

// The discriminant b² − 4ac of finite a, b and c, none of them 0, without
// overflow or underflow: b² − 4ac = value · 2^exponent, with the larger of
// b² and |4ac| at larger · 2^exponent. value is within a few rounding errors
// of value itself plus 2^-100 of larger: a discriminant that cancels keeps
// its digits.
struct Discriminant {
  double value;
  double larger;
  long long exponent;
};
Discriminant quadratic_discriminant(double a, double b, double c);
// −b / 2a for finite nonzero a and b, rounded once, without an intermediate
// that overflows or underflows: the double root where the discriminant vanishes.
double double_root(double a, double b);

}  // namespace ondrel_sym::polynomial

namespace ondrel_sym {
using polynomial::Polynomial;
}  // namespace ondrel_sym
