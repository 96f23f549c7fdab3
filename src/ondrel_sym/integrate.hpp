#pragma once
// Antiderivatives by a fixed rule table: powers, exponentials, the elementary
// functions of the variable or of a linear argument, sums, constant factors and
// integration by parts with a polynomial factor. No constant of integration is
// added; anything outside the table fails with SymError::UnsupportedOperation.
#include <optional>
#include <string_view>
#include <utility>

#include "ondrel_sym/expr.hpp"

namespace ondrel_sym::integrate {

// simplify(integrate_inner(simplify(e))).
Expr integrate(const Expr& e, std::string_view var);
// F(b) - F(a) for the antiderivative F; a bound at which F keeps another
// variable (or divides by zero) fails. Non-finite values are not errors.
double definite_integral(const Expr& e, std::string_view var, double a, double b);
// The rule table, unsimplified.
Expr integrate_inner(const Expr& e, std::string_view var);
// u * v - integral(v * u') with v = integral(dv), when u is polynomial-like and
// both integrals exist; nothing otherwise.
std::optional<Expr> try_by_parts(const Expr& u, const Expr& dv, std::string_view var);
// Built from constants, variables, sums, products, negations and powers of var
// with a constant non-negative integral exponent.
bool is_polynomial_like(const Expr& e, std::string_view var);
// (slope, intercept) when the simplified derivative is a constant and e at
// var = 0 evaluates without other variables.
std::optional<std::pair<double, double>> as_linear(const Expr& e, std::string_view var);
// Whether a Var named var occurs in e.
bool contains_var(const Expr& e, std::string_view var);

}  // namespace ondrel_sym::integrate
