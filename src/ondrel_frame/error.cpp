#include "ondrel_frame/error.hpp"

#include <string>

#include "base/debug_text.hpp"
#include "base/escape.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_frame::error {

using base::escape::append_quoted;

FrameError FrameError::column_not_found(std::string name) {
  FrameError e(Kind::ColumnNotFound);
  e.text_ = std::move(name);
  e.finish();
  return e;
}

FrameError FrameError::duplicate_column_name(std::string name) {
  FrameError e(Kind::DuplicateColumnName);
  e.text_ = std::move(name);
  e.finish();
  return e;
}

FrameError FrameError::row_count_mismatch(std::uint64_t expected, std::uint64_t got) {
  FrameError e(Kind::RowCountMismatch);
  e.a_ = expected;
  e.b_ = got;
  e.finish();
  return e;
}

FrameError FrameError::type_mismatch(std::string_view expected, std::string_view got) {
  FrameError e(Kind::TypeMismatch);
  e.static_a_ = expected;
  e.static_b_ = got;
  e.finish();
  return e;
}

FrameError FrameError::index_out_of_bounds(std::uint64_t index, std::uint64_t length) {
  FrameError e(Kind::IndexOutOfBounds);
  e.a_ = index;
  e.b_ = length;
  e.finish();
  return e;
}

FrameError FrameError::invalid_argument(std::string_view reason) {
  FrameError e(Kind::InvalidArgument);
  e.static_a_ = reason;
  e.finish();
  return e;
}

FrameError FrameError::empty_dataframe() {
  FrameError e(Kind::EmptyDataFrame);
  e.finish();
  return e;
}

FrameError FrameError::join_key_mismatch(std::uint64_t left, std::uint64_t right) {
  FrameError e(Kind::JoinKeyMismatch);
  e.a_ = left;
  e.b_ = right;
  e.finish();
  return e;
}

FrameError FrameError::invalid_value(std::string reason) {
  FrameError e(Kind::InvalidValue);
  e.text_ = std::move(reason);
  e.finish();
  return e;
}

FrameError FrameError::core(const voveve_zida::error::CoreError& e) {
  FrameError f(Kind::CoreError);
  f.core_ = std::make_shared<const voveve_zida::error::CoreError>(e);
  f.core_debug_ = e.debug();
  f.display_ = std::string("core error: ") + e.what();
  return f;
}

void FrameError::finish() {
  std::string& s = display_;
  const auto num = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::ColumnNotFound:
      s = "column not found: ";
      append_quoted(s, text_);
      break;
    case Kind::DuplicateColumnName:
      s = "duplicate column name: ";
      append_quoted(s, text_);
      break;
    case Kind::RowCountMismatch:
      s = "row count mismatch: expected " + num(a_) + ", got " + num(b_);
      break;
    case Kind::TypeMismatch:
      s = "type mismatch: expected ";
      s += static_a_;
      s += ", got ";
      s += static_b_;
      break;
    case Kind::IndexOutOfBounds:
      s = "index " + num(a_) + " out of bounds for length " + num(b_);
      break;
    case Kind::InvalidArgument:
      s = "invalid argument: ";
      s += static_a_;
      break;
    case Kind::EmptyDataFrame:
      s = "operation requires a non-empty dataframe";
      break;
    case Kind::JoinKeyMismatch:
      s = "join key count mismatch: left has " + num(a_) + ", right has " + num(b_);
      break;
    case Kind::InvalidValue:
      s = "invalid value: " + text_;
      break;
    case Kind::CoreError:
      break;  // built by core(), which knows the wrapped error
  }
}

std::string FrameError::debug() const {
  using base::debug_text::Fields;
  switch (kind_) {
    case Kind::ColumnNotFound: return Fields("ColumnNotFound").quoted("name", text_).str();
    case Kind::DuplicateColumnName: return Fields("DuplicateColumnName").quoted("name", text_).str();
    case Kind::RowCountMismatch: return Fields("RowCountMismatch").number("expected", a_).number("got", b_).str();
    case Kind::TypeMismatch: return Fields("TypeMismatch").quoted("expected", static_a_).quoted("got", static_b_).str();
    case Kind::IndexOutOfBounds: return Fields("IndexOutOfBounds").number("index", a_).number("length", b_).str();
    case Kind::InvalidArgument: return Fields("InvalidArgument").quoted("reason", static_a_).str();
    case Kind::EmptyDataFrame: return Fields("EmptyDataFrame").str();
    case Kind::JoinKeyMismatch: return Fields("JoinKeyMismatch").number("left", a_).number("right", b_).str();
    case Kind::InvalidValue: return Fields("InvalidValue").quoted("reason", text_).str();
    case Kind::CoreError: return base::debug_text::wrapped("CoreError", core_debug_);
  }
  return {};
}

}  // namespace ondrel_frame::error
