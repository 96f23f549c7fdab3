#include "rovezi_rador/error.hpp"

#include <charconv>

#include "base/debug_text.hpp"
#include "base/int_text.hpp"

namespace rovezi_rador::error {

StatsError StatsError::empty_input() {
  StatsError e(Kind::EmptyInput);
  e.finish();
  return e;
}

StatsError StatsError::insufficient_data(std::size_t need, std::size_t got) {
  StatsError e(Kind::InsufficientData);
  e.a_ = need;
  e.b_ = got;
  e.finish();
  return e;
}

StatsError StatsError::length_mismatch(std::size_t expected, std::size_t got) {
  StatsError e(Kind::LengthMismatch);
  e.a_ = expected;
  e.b_ = got;
  e.finish();
  return e;
}

StatsError StatsError::invalid_parameter(std::string_view name, std::string_view reason) {
  StatsError e(Kind::InvalidParameter);
  e.name_ = name;
  e.reason_ = reason;
  e.finish();
  return e;
}

StatsError StatsError::convergence_failure(std::size_t iterations) {
  StatsError e(Kind::ConvergenceFailure);
  e.a_ = iterations;
  e.finish();
  return e;
}

StatsError StatsError::singular_matrix() {
  StatsError e(Kind::SingularMatrix);
  e.finish();
  return e;
}

StatsError StatsError::core(const voveve_zida::CoreError& c) {
  StatsError e(Kind::CoreError);
  e.core_ = std::make_shared<const voveve_zida::CoreError>(c);
  e.finish();
  return e;
}

void StatsError::finish() {
  std::string& s = display_;
  switch (kind_) {
    case Kind::EmptyInput:
      s = "input is empty";
      break;
    case Kind::InsufficientData:
      s = "insufficient data: need at least ";
      base::int_text::append_uint(s, a_);
      s += ", got ";
      base::int_text::append_uint(s, b_);
      break;
    case Kind::LengthMismatch:
      s = "length mismatch: expected ";
      base::int_text::append_uint(s, a_);
      s += ", got ";
      base::int_text::append_uint(s, b_);
      break;
    case Kind::InvalidParameter:
      s = "invalid parameter `";
      s += name_;
      s += "`: ";
      s += reason_;
      break;
    case Kind::ConvergenceFailure:
      s = "convergence failure after ";
      base::int_text::append_uint(s, a_);
      s += " iterations";
      break;
    case Kind::SingularMatrix:
      s = "singular matrix";
      break;
    case Kind::CoreError:
      s = "core error: ";
      s += core_->what();
      break;
  }
}

std::string StatsError::debug() const {
  using base::debug_text::Fields;
  switch (kind_) {
    case Kind::EmptyInput: return Fields("EmptyInput").str();
    case Kind::InsufficientData: return Fields("InsufficientData").number("need", a_).number("got", b_).str();
    case Kind::LengthMismatch: return Fields("LengthMismatch").number("expected", a_).number("got", b_).str();
    case Kind::InvalidParameter: return Fields("InvalidParameter").quoted("name", name_).quoted("reason", reason_).str();
    case Kind::ConvergenceFailure: return Fields("ConvergenceFailure").number("iterations", a_).str();
    case Kind::SingularMatrix: return Fields("SingularMatrix").str();
    case Kind::CoreError: return base::debug_text::wrapped("CoreError", core_->debug());
  }
  return {};
}

}  // namespace rovezi_rador::error
