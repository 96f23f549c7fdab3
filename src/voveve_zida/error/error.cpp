/*
 * Renders the payloads of the tensor core's errors as text and compares and streams whole errors.
 * Each display() here appends its sentence to the caller's Text, while debug() builds a new string
 * of named fields. Equality rests on those debug strings, so their contents affect more than
 * printing.
 */
#include "voveve_zida/error/error.hpp"

#include <ostream>

#include "base/debug_text.hpp"

namespace voveve_zida::error {

using base::debug_text::Fields;

void CoreKinds::DimensionMismatch::display(Text& t) const {
  // Size lists stream in list form: expected {2, 3} and got {4} give "dimension mismatch: expected
  // [2, 3], got [4]".
  t << "dimension mismatch: expected " << expected << ", got " << got;
}
std::string CoreKinds::DimensionMismatch::debug() const {
  return Fields("DimensionMismatch").numbers("expected", expected).numbers("got", got).str();
}

void CoreKinds::InvalidShape::display(Text& t) const { t << "invalid shape " << shape << ": " << reason; }
// Reasons are fixed texts without quotes or backslashes.
std::string CoreKinds::InvalidShape::debug() const {
  return Fields("InvalidShape").numbers("shape", shape).raw("reason", '"' + reason + '"').str();
}

void CoreKinds::AxisOutOfBounds::display(Text& t) const {
  t << "axis " << axis << " out of bounds for tensor with " << ndim << " dimensions";
}
std::string CoreKinds::AxisOutOfBounds::debug() const {
  // Both fields are single sizes, hence number rather than the numbers used for size lists.
  return Fields("AxisOutOfBounds").number("axis", axis).number("ndim", ndim).str();
}

void CoreKinds::IndexOutOfBounds::display(Text& t) const {
  t << "index " << index << " out of bounds for shape " << shape;
}
std::string CoreKinds::IndexOutOfBounds::debug() const {
  return Fields("IndexOutOfBounds").numbers("index", index).numbers("shape", shape).str();
}

void CoreKinds::InvalidArgument::display(Text& t) const { t << "invalid argument: " << reason; }
std::string CoreKinds::InvalidArgument::debug() const {
  return Fields("InvalidArgument").raw("reason", '"' + reason + '"').str();
}

void CoreKinds::BroadcastError::display(Text& t) const {
  t << "cannot broadcast shapes " << shape_a << " and " << shape_b;
}
std::string CoreKinds::BroadcastError::debug() const {
  return Fields("BroadcastError").numbers("shape_a", shape_a).numbers("shape_b", shape_b).str();
}

// The temporary Text writes into out itself; list_form relies on this to fill its empty string.
void append_list_form(std::string& out, std::span<const std::size_t> sizes) { Text(out) << sizes; }

std::string list_form(std::span<const std::size_t> sizes) {
  std::string s;
  append_list_form(s, sizes);
  return s;
}

bool operator==(const CoreError& a, const CoreError& b) {
  // The payload structs declare no equality, so a field omitted from debug() would be ignored
  // here. Differing kinds short-circuit before any string is built.
  return a.kind() == b.kind() && a.debug() == b.debug();
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }

}  // namespace voveve_zida::error
