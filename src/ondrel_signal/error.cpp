#include "ondrel_signal/error.hpp"

#include <charconv>

#include "base/escape.hpp"
#include "base/int_text.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_signal::error {

SignalError SignalError::core(const voveve_zida::error::CoreError& e) {
  SignalError s(Kind::CoreError);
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

void SignalError::finish() {
  using base::escape::append_quoted;
  std::string& s = debug_;
  switch (kind_) {
    case Kind::CoreError:
      s = "CoreError(";
      s += core_->debug();
      s += ')';
      break;
    case Kind::InvalidParameter:
      s = "InvalidParameter { name: ";
      append_quoted(s, name_);
      s += ", reason: ";
      append_quoted(s, reason_);
      s += " }";
      break;
    case Kind::EmptyInput:
      s = "EmptyInput";
      break;
    case Kind::DimensionMismatch:
      s = "DimensionMismatch { expected: ";
      base::int_text::append_uint(s, expected_);
      s += ", got: ";
      base::int_text::append_uint(s, got_);
      s += " }";
      break;
  }
}

}  // namespace ondrel_signal::error
