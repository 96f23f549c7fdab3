#pragma once
// The one error type of the numerical-methods library. what() is the display
// text; only that text ever reaches users, so there is no structural rendering.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace voveve_zida::error {
class CoreError;
}  // namespace voveve_zida::error

namespace ondrel_optim::error {

class OptimError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    ConvergenceFailure,
    NonFinite,
    InvalidParameter,
    InvalidBracket,
    CoreError,
  };

  static OptimError convergence_failure(std::uint64_t iterations);
  // `context`, `name` and `reason` must be texts of static lifetime: the raising
  // code passes fixed texts, never text assembled at run time.
  static OptimError non_finite(std::string_view context);
  static OptimError invalid_parameter(std::string_view name, std::string_view reason);
  static OptimError invalid_bracket();
  static OptimError core(const voveve_zida::error::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // Fields; each is meaningful only for the variants that carry it.
  std::uint64_t iterations() const noexcept { return iterations_; }  // ConvergenceFailure
  std::string_view context() const noexcept { return a_; }           // NonFinite
  std::string_view name() const noexcept { return a_; }              // InvalidParameter
  std::string_view reason() const noexcept { return b_; }            // InvalidParameter
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit OptimError(Kind k) : kind_(k) {}

  Kind kind_;
  std::uint64_t iterations_ = 0;
  std::string_view a_, b_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

}  // namespace ondrel_optim::error

namespace ondrel_optim {
using error::OptimError;
}  // namespace ondrel_optim
