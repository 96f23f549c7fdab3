#pragma once
// The errors of the symbolic library: SymError for the failures of its
// operations, LimitError for trees too deep or too large to work on safely.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace voveve_zida::error {
class CoreError;
}  // namespace voveve_zida::error

namespace ondrel_sym::error {

class SymError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    InvalidExpression,
    UndefinedVariable,
    DivisionByZero,
    UnsupportedOperation,
    SolveFailure,
    CoreError,
  };

  // Messages are the fixed texts of the failing operation (static lifetime).
  static SymError invalid_expression(std::string_view message);
  static SymError undefined_variable(std::string name);
  static SymError division_by_zero();
  static SymError unsupported_operation(std::string_view message);
  static SymError solve_failure(std::string_view message);
  static SymError core(const voveve_zida::error::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  // The display text, e.g. "undefined variable: x".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // InvalidExpression, UnsupportedOperation, SolveFailure: the fixed message.
  std::string_view message() const noexcept { return message_; }
  // UndefinedVariable: the name looked up.
  const std::string& name() const noexcept { return name_; }
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  SymError(Kind k, std::string display) : kind_(k), display_(std::move(display)) {}

  Kind kind_;
  std::string_view message_;
  std::string name_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

// A tree that the library refuses to build: its recursion over deeper trees
// could exhaust the thread's stack, and a larger tree could not be printed,
// compared or evaluated in reasonable time and memory.
class LimitError : public std::exception {
 public:
  enum class Kind : std::uint8_t { TooDeep, TooLarge };

  static LimitError too_deep() { return LimitError(Kind::TooDeep); }
  static LimitError too_large() { return LimitError(Kind::TooLarge); }

  Kind kind() const noexcept { return kind_; }
  // "expression is too deep" or "expression is too large".
  const char* what() const noexcept override;

 private:
  explicit LimitError(Kind k) : kind_(k) {}
  Kind kind_;
};

}  // namespace ondrel_sym::error

namespace ondrel_sym {
using error::LimitError;
using error::SymError;
}  // namespace ondrel_sym
