/*
 * Words the mismatch and bounds errors twice, as a message streamed into the caller's text and as
 * a structural string naming the variant and its fields, and looks up the column name an error
 * carries.
 */
#include "ondrel_frame/error.hpp"

#include "base/debug_text.hpp"

namespace ondrel_frame::error {

using base::debug_text::Fields;

void FrameKinds::TypeMismatch::display(Text& t) const {
  t << "type mismatch: expected " << expected << ", got " << got;
}
std::string FrameKinds::TypeMismatch::debug() const {
  return Fields("TypeMismatch").quoted("expected", expected).quoted("got", got).str();
}

void FrameKinds::IndexOutOfBounds::display(Text& t) const {
  t << "index " << index << " out of bounds for length " << length;
}
std::string FrameKinds::IndexOutOfBounds::debug() const {
  return Fields("IndexOutOfBounds").number("index", index).number("length", length).str();
}

void FrameKinds::JoinKeyMismatch::display(Text& t) const {
  t << "join key count mismatch: left has " << left << ", right has " << right;
}
std::string FrameKinds::JoinKeyMismatch::debug() const {
  return Fields("JoinKeyMismatch").number("left", left).number("right", right).str();
}

const std::string& FrameError::name() const noexcept {
  // The result is a reference, so the empty answer needs an object that outlives the call; a local
  // string would dangle.
  static const std::string none;
  if (const auto* k = as<ColumnNotFound>()) return k->name;
  // Same template as the kind above but a distinct type, so it needs its own lookup.
  if (const auto* k = as<DuplicateColumnName>()) return k->name;
  return none;
}

}  // namespace ondrel_frame::error
