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
  // without tolerance; SymError for a higher degree.
  std::vector<double> roots() const;
  // The sum of the non-zero terms, lowest power first, unsimplified.
  Expr to_expr(const std::string& var_name) const;

 private:
  std::vector<double> coeffs_;
};

}  // namespace ondrel_sym::polynomial

namespace ondrel_sym {
using polynomial::Polynomial;
}  // namespace ondrel_sym
