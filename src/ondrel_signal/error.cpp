/*
 * Builds signal errors through one factory per kind. Each factory stores the fields its kind uses
 * and then calls finish, which renders them into the debug text, so finish has to come after the
 * last assignment.
 */
#include "ondrel_signal/error.hpp"

#include <charconv>

#include "base/debug_text.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_signal::error {

SignalError SignalError::core(const voveve_zida::error::CoreError& e) {
  SignalError s(Kind::CoreError);
  // The core error is copied into shared, immutable storage, so the caller's object need not
  // outlive this one.
  s.core_ = std::make_shared<const voveve_zida::error::CoreError>(e);
  s.finish();
  return s;
}

SignalError SignalError::invalid_parameter(std::string_view name, std::string_view reason) {
  SignalError s(Kind::InvalidParameter);
  s.name_ = name;
  s.reason_ = reason;
  s.finish();
  return s;
}

SignalError SignalError::empty_input() {
  SignalError s(Kind::EmptyInput);
  s.finish();
  return s;
}

SignalError SignalError::dimension_mismatch(std::size_t expected, std::size_t got) {
  SignalError s(Kind::DimensionMismatch);
  s.expected_ = expected;
  s.got_ = got;
  s.finish();
  return s;
}

// Reads only the fields that belong to kind_. The CoreError case dereferences core_, which must
// therefore be set before the call.
void SignalError::finish() {
  using base::debug_text::Fields;
  switch (kind_) {
    case Kind::CoreError: debug_ = base::debug_text::wrapped("CoreError", core_->debug()); break;
    case Kind::InvalidParameter:
      debug_ = Fields("InvalidParameter").quoted("name", name_).quoted("reason", reason_).str();
      break;
    case Kind::EmptyInput: debug_ = Fields("EmptyInput").str(); break;
    case Kind::DimensionMismatch: debug_ = Fields("DimensionMismatch").number("expected", expected_).number("got", got_).str(); break;
  }
}

}  // namespace ondrel_signal::error
