#pragma once
// The one error type of the signal library. It has no display text of its
// own: what() is its structural rendering, the only text form it has.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "voveve_zida/error/error.hpp"

namespace ondrel_signal::error {

class SignalError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    CoreError,
    InvalidParameter,
    EmptyInput,
    DimensionMismatch,
  };

  static SignalError core(const voveve_zida::error::CoreError& e);
  // `name` and `reason` must be texts of static lifetime: they are fixed
  // strings chosen at the place of failure, never formatted.
  static SignalError invalid_parameter(std::string_view name, std::string_view reason);
  static SignalError empty_input();
  static SignalError dimension_mismatch(std::size_t expected, std::size_t got);

  Kind kind() const noexcept { return kind_; }
  // The structural rendering, e.g. InvalidParameter { name: "n", reason: "..." }.
  const char* what() const noexcept override { return debug_.c_str(); }
  const std::string& debug() const noexcept { return debug_; }

  // Fields; each is meaningful only for the variants that carry it.
  std::string_view name() const noexcept { return name_; }      // InvalidParameter
  std::string_view reason() const noexcept { return reason_; }  // InvalidParameter
  std::size_t expected() const noexcept { return expected_; }   // DimensionMismatch
  std::size_t got() const noexcept { return got_; }             // DimensionMismatch
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit SignalError(Kind k) : kind_(k) {}
  void finish();  // renders the text once the fields are set

  Kind kind_;
  std::string_view name_, reason_;
  std::size_t expected_ = 0, got_ = 0;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string debug_;
};

// Runs f, passing a core error it throws on inside the CoreError variant.
template <class F>
decltype(auto) core_call(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const voveve_zida::error::CoreError& e) {
    throw SignalError::core(e);
  }
}

}  // namespace ondrel_signal::error

namespace ondrel_signal {
using error::SignalError;
using error::core_call;
}  // namespace ondrel_signal

