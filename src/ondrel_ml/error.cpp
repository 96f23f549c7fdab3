/*
 * Builds the library's error values and their two texts. Each factory sets a kind, fills only the
 * fields that kind uses and then calls finish, which composes the display text once from them. The
 * debug text is instead made on request from the same fields, so a new kind needs a case in both
 * switches.
 */
#include "ondrel_ml/error.hpp"

#include <charconv>

#include "base/debug_text.hpp"
#include "base/int_text.hpp"

namespace ondrel_ml::error {

MlError MlError::not_fitted() {
  MlError e(Kind::NotFitted);
  e.finish();
  return e;
}

MlError MlError::empty_input() {
  MlError e(Kind::EmptyInput);
  e.finish();
  return e;
}

// a_ and b_ are shared number slots whose meaning depends on the kind: here expected and got,
// while a convergence failure keeps its iterations in a_.
MlError MlError::dimension_mismatch(std::size_t expected, std::size_t got) {
  MlError e(Kind::DimensionMismatch);
  e.a_ = expected;
  e.b_ = got;
  e.finish();
  return e;
}

MlError MlError::invalid_parameter(std::string_view name, std::string_view reason) {
  MlError e(Kind::InvalidParameter);
  e.name_ = name;
  e.reason_ = reason;
  e.finish();
  return e;
}

MlError MlError::convergence_failure(std::size_t iterations) {
  MlError e(Kind::ConvergenceFailure);
  e.a_ = iterations;
  e.finish();
  return e;
}

MlError MlError::singular_matrix() {
  MlError e(Kind::SingularMatrix);
  e.finish();
  return e;
}

// Holds its own copy of c behind a shared pointer to const, so the caller's error need not outlive
// this one.
MlError MlError::core(const voveve_zida::CoreError& c) {
  MlError e(Kind::CoreError);
  e.core_ = std::make_shared<const voveve_zida::CoreError>(c);
  e.finish();
  return e;
}

MlError MlError::stats(const rovezi_rador::StatsError& s) {
  MlError e(Kind::StatsError);
  e.stats_ = std::make_shared<const rovezi_rador::StatsError>(s);
  e.finish();
  return e;
}

// Must run after the fields are set: the two wrapping kinds dereference core_ or stats_ here, and
// later changes would not reach the text. For example, expected 2 and got 3 give "dimension
// mismatch: expected 2, got 3".
void MlError::finish() {
  std::string& s = display_;
  switch (kind_) {
    case Kind::NotFitted:
      s = "model has not been fitted";
      break;
    case Kind::EmptyInput:
      s = "input data is empty";
      break;
    case Kind::DimensionMismatch:
      s = "dimension mismatch: expected ";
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
      s = "did not converge after ";
      base::int_text::append_uint(s, a_);
      s += " iterations";
      break;
    case Kind::SingularMatrix:
      s = "singular matrix";
      break;
    case Kind::CoreError:
      s = "core: ";
      s += core_->what();
      break;
    case Kind::StatsError:
      s = "stats: ";
      s += stats_->what();
      break;
  }
}

std::string MlError::debug() const {
  using base::debug_text::Fields;
  using base::debug_text::wrapped;
  switch (kind_) {
    case Kind::NotFitted: return Fields("NotFitted").str();
    case Kind::EmptyInput: return Fields("EmptyInput").str();
    case Kind::DimensionMismatch: return Fields("DimensionMismatch").number("expected", a_).number("got", b_).str();
    case Kind::InvalidParameter: return Fields("InvalidParameter").quoted("name", name_).quoted("reason", reason_).str();
    case Kind::ConvergenceFailure: return Fields("ConvergenceFailure").number("iterations", a_).str();
    case Kind::SingularMatrix: return Fields("SingularMatrix").str();
    // Wrapped errors contribute their own debug text here, whereas the display text uses their
    // what().
    case Kind::CoreError: return wrapped("CoreError", core_->debug());
    case Kind::StatsError: return wrapped("StatsError", stats_->debug());
  }
  // Every case above returns, so this is reached only if kind_ holds none of the listed values.
  return {};
}

}  // namespace ondrel_ml::error
