#pragma once
// The errors of the symbolic library: SymError for the failures of its
// operations, LimitError for trees too deep or too large to work on safely.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_sym::error {

struct SymKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    InvalidExpression,
    UndefinedVariable,
    DivisionByZero,
    UnsupportedOperation,
    SolveFailure,
    CoreError,
  };

  // The messages are the fixed texts of the failing operation.
  using InvalidExpression = base::error::Message<"InvalidExpression", "invalid expression: ">;
  // "undefined variable: x".
  struct UndefinedVariable {
    void display(base::error::Text& t) const { t << "undefined variable: " << name; }
    std::string name;  // the name looked up
  };
  using DivisionByZero = base::error::Fixed<"DivisionByZero", "division by zero">;
  using UnsupportedOperation = base::error::Message<"UnsupportedOperation", "unsupported operation: ">;
  using SolveFailure = base::error::Message<"SolveFailure", "solve failure: ">;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Payload = std::variant<InvalidExpression, UndefinedVariable, DivisionByZero, UnsupportedOperation,
                               SolveFailure, CoreError>;
};

class SymError : public base::error::Error<SymKinds> {
 public:
  using Error::Error;

  // Messages are the fixed texts of the failing operation (static lifetime).
  static SymError invalid_expression(std::string_view message) {
    return SymError(InvalidExpression{std::string(message)});
  }
  static SymError undefined_variable(std::string name) { return SymError(UndefinedVariable{std::move(name)}); }
  static SymError division_by_zero() { return SymError(DivisionByZero{}); }
  static SymError unsupported_operation(std::string_view message) {
    return SymError(UnsupportedOperation{std::string(message)});
  }
  static SymError solve_failure(std::string_view message) { return SymError(SolveFailure{std::string(message)}); }
  static SymError core(const voveve_zida::error::CoreError& e) { return SymError(e); }
};

// A tree that the library refuses to build: its recursion over deeper trees
// could exhaust the thread's stack, and a larger tree could not be printed,
// compared or evaluated in reasonable time and memory.
struct LimitKinds {
  enum class Kind : std::uint8_t { TooDeep, TooLarge };
  using TooDeep = base::error::Fixed<"TooDeep", "expression is too deep">;
  using TooLarge = base::error::Fixed<"TooLarge", "expression is too large">;
  using Payload = std::variant<TooDeep, TooLarge>;
};

class LimitError : public base::error::Error<LimitKinds> {
 public:
  using Error::Error;

  static LimitError too_deep() { return LimitError(TooDeep{}); }
  static LimitError too_large() { return LimitError(TooLarge{}); }
};

}  // namespace ondrel_sym::error

namespace ondrel_sym {
using error::LimitError;
using error::SymError;
}  // namespace ondrel_sym
