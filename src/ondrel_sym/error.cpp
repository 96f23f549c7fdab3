/*
 * Builds the symbolic library's errors. A factory that takes a detail joins it to a fixed prefix
 * for the message text, then also stores the detail by itself, so that a caller need not cut it
 * out of the text.
 */
#include "ondrel_sym/error.hpp"

#include "voveve_zida/error/error.hpp"

namespace ondrel_sym::error {

namespace {

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string s(prefix);
  s += text;
  return s;
}

}  // namespace

SymError SymError::invalid_expression(std::string_view message) {
  SymError e(Kind::InvalidExpression, prefixed("invalid expression: ", message));
  e.message_ = message;
  return e;
}

SymError SymError::undefined_variable(std::string name) {
  SymError e(Kind::UndefinedVariable, prefixed("undefined variable: ", name));
  // Moved only after the message has been made from it; the other order would lose the name from
  // the text.
  e.name_ = std::move(name);
  return e;
}

SymError SymError::division_by_zero() { return SymError(Kind::DivisionByZero, "division by zero"); }

SymError SymError::unsupported_operation(std::string_view message) {
  SymError e(Kind::UnsupportedOperation, prefixed("unsupported operation: ", message));
  e.message_ = message;
  return e;
}

SymError SymError::solve_failure(std::string_view message) {
  SymError e(Kind::SolveFailure, prefixed("solve failure: ", message));
  e.message_ = message;
  return e;
}

SymError SymError::core(const voveve_zida::error::CoreError& c) {
  SymError e(Kind::CoreError, prefixed("core error: ", c.what()));
  // Keeps a copy of its own, so the wrapped error outlives the caller's c.
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  return e;
}

const char* LimitError::what() const noexcept {
  return kind_ == Kind::TooDeep ? "expression is too deep" : "expression is too large";
}

}  // namespace ondrel_sym::error
