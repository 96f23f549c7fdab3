#pragma once
// The one error type of the statistics library. what() is the display text
// that reaches users; debug() is the structural rendering that wrapping errors
// (the machine-learning error) print.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "voveve_zida/error/error.hpp"

namespace rovezi_rador::error {

class StatsError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    EmptyInput,
    InsufficientData,
    LengthMismatch,
    InvalidParameter,
    ConvergenceFailure,
    SingularMatrix,
    CoreError,
  };

  static StatsError empty_input();
  // At least `need` values are required, `got` were given.
  static StatsError insufficient_data(std::size_t need, std::size_t got);
  // `expected` is the length of the first input, `got` of the second.
  static StatsError length_mismatch(std::size_t expected, std::size_t got);
  // `name` and `reason` must be texts of static lifetime (string literals):
  // every parameter error of the library is built from fixed texts.
  static StatsError invalid_parameter(std::string_view name, std::string_view reason);
  // `iterations` is the limit the iteration stopped at.
  static StatsError convergence_failure(std::size_t iterations);
  static StatsError singular_matrix();
  static StatsError core(const voveve_zida::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // "InsufficientData { need: 2, got: 0 }", "CoreError(SingularMatrix)".
  std::string debug() const;

  // Fields; each is meaningful only for the variants that carry it.
  std::size_t need() const noexcept { return a_; }        // InsufficientData
  std::size_t expected() const noexcept { return a_; }    // LengthMismatch
  std::size_t got() const noexcept { return b_; }         // InsufficientData, LengthMismatch
  std::size_t iterations() const noexcept { return a_; }  // ConvergenceFailure
  std::string_view name() const noexcept { return name_; }      // InvalidParameter
  std::string_view reason() const noexcept { return reason_; }  // InvalidParameter
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit StatsError(Kind k) : kind_(k) {}
  void finish();  // renders the display text once the fields are set

  Kind kind_;
  std::size_t a_ = 0, b_ = 0;
  std::string_view name_, reason_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::CoreError> core_;
  std::string display_;
};

// Runs a tensor-core call; a CoreError it throws travels on as
// StatsError::CoreError holding it unchanged.
template <class F>
decltype(auto) from_core(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const voveve_zida::CoreError& e) {
    throw StatsError::core(e);
  }
}

}  // namespace rovezi_rador::error

namespace rovezi_rador {
using error::StatsError;
}  // namespace rovezi_rador
