#pragma once
// The one error type of the machine-learning library. what() is the display
// text that reaches users; debug() is the structural rendering.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rovezi_rador/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_ml::error {

class MlError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    NotFitted,
    EmptyInput,
    DimensionMismatch,
    InvalidParameter,
    ConvergenceFailure,
    SingularMatrix,
    CoreError,
    StatsError,
  };

  static MlError not_fitted();
  static MlError empty_input();
  // `expected` is the size the operation needs, `got` the size it was given.
  static MlError dimension_mismatch(std::size_t expected, std::size_t got);
  // `name` and `reason` must be texts of static lifetime (string literals):
  // nothing is ever formatted into them.
  static MlError invalid_parameter(std::string_view name, std::string_view reason);
  static MlError convergence_failure(std::size_t iterations);
  static MlError singular_matrix();
  static MlError core(const voveve_zida::CoreError& e);
  static MlError stats(const rovezi_rador::StatsError& e);

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // "DimensionMismatch { expected: 2, got: 3 }", "CoreError(SingularMatrix)".
  std::string debug() const;

  // Fields; each is meaningful only for the variants that carry it.
  std::size_t expected() const noexcept { return a_; }    // DimensionMismatch
  std::size_t got() const noexcept { return b_; }         // DimensionMismatch
  std::size_t iterations() const noexcept { return a_; }  // ConvergenceFailure
  std::string_view name() const noexcept { return name_; }      // InvalidParameter
  std::string_view reason() const noexcept { return reason_; }  // InvalidParameter
  // The wrapped errors (null for every other variant).
  const voveve_zida::CoreError* core_error() const noexcept { return core_.get(); }
  const rovezi_rador::StatsError* stats_error() const noexcept { return stats_.get(); }

 private:
  explicit MlError(Kind k) : kind_(k) {}
  void finish();  // renders the display text once the fields are set

  Kind kind_;
  std::size_t a_ = 0, b_ = 0;
  std::string_view name_, reason_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::CoreError> core_;
  std::shared_ptr<const rovezi_rador::StatsError> stats_;
  std::string display_;
};

// Runs a tensor-core call; a CoreError it throws travels on as
// MlError::CoreError holding it unchanged.
template <class F>
decltype(auto) from_core(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const voveve_zida::CoreError& e) {
    throw MlError::core(e);
  }
}

}  // namespace ondrel_ml::error

namespace ondrel_ml {
using error::MlError;
}  // namespace ondrel_ml
