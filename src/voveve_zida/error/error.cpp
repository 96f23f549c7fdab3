#include "voveve_zida/error/error.hpp"

#include <charconv>
#include <ostream>
#include <type_traits>
#include <utility>

#include "base/debug_text.hpp"
#include "base/int_text.hpp"

namespace voveve_zida::error {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Aggregate deduction from the lambdas is C++20, but clang 14 still needs the guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string render_display(const CoreError::Variant& v) {
  std::string s;
  std::visit(
      Overloaded{
          [&](const CoreError::DimensionMismatch& e) {
            s += "dimension mismatch: expected ";
            append_list_form(s, e.expected);
            s += ", got ";
            append_list_form(s, e.got);
          },
          [&](const CoreError::InvalidShape& e) {
            s += "invalid shape ";
            append_list_form(s, e.shape);
            s += ": ";
            s += e.reason;
          },
          [&](const CoreError::AxisOutOfBounds& e) {
            s += "axis ";
            base::int_text::append_uint(s, e.axis);
            s += " out of bounds for tensor with ";
            base::int_text::append_uint(s, e.ndim);
            s += " dimensions";
          },
          [&](const CoreError::IndexOutOfBounds& e) {
            s += "index ";
            append_list_form(s, e.index);
            s += " out of bounds for shape ";
            append_list_form(s, e.shape);
          },
          [&](const CoreError::SingularMatrix&) { s += "singular matrix"; },
          [&](const CoreError::InvalidArgument& e) {
            s += "invalid argument: ";
            s += e.reason;
          },
          [&](const CoreError::BroadcastError& e) {
            s += "cannot broadcast shapes ";
            append_list_form(s, e.shape_a);
            s += " and ";
            append_list_form(s, e.shape_b);
          },
      },
      v);
  return s;
}

}  // namespace

void append_list_form(std::string& out, std::span<const std::size_t> sizes) {
  out += '[';
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i != 0) out += ", ";
    base::int_text::append_uint(out, sizes[i]);
  }
  out += ']';
}

std::string list_form(std::span<const std::size_t> sizes) {
  std::string s;
  append_list_form(s, sizes);
  return s;
}

CoreError::CoreError(Variant v) : variant_(std::move(v)), display_(render_display(variant_)) {}

CoreError CoreError::dimension_mismatch(SizeList expected, SizeList got) {
  return CoreError(DimensionMismatch{std::move(expected), std::move(got)});
}
CoreError CoreError::invalid_shape(SizeList shape, std::string reason) {
  return CoreError(InvalidShape{std::move(shape), std::move(reason)});
}
CoreError CoreError::axis_out_of_bounds(std::size_t axis, std::size_t ndim) {
  return CoreError(AxisOutOfBounds{axis, ndim});
}
CoreError CoreError::index_out_of_bounds(SizeList index, SizeList shape) {
  return CoreError(IndexOutOfBounds{std::move(index), std::move(shape)});
}
CoreError CoreError::singular_matrix() { return CoreError(SingularMatrix{}); }
CoreError CoreError::invalid_argument(std::string reason) {
  return CoreError(InvalidArgument{std::move(reason)});
}
CoreError CoreError::broadcast_error(SizeList shape_a, SizeList shape_b) {
  return CoreError(BroadcastError{std::move(shape_a), std::move(shape_b)});
}

std::string CoreError::debug() const {
  using base::debug_text::Fields;
  return std::visit(Overloaded{
                        [](const DimensionMismatch& e) {
                          return Fields("DimensionMismatch").numbers("expected", e.expected).numbers("got", e.got).str();
                        },
                        [](const InvalidShape& e) {
                          // Reasons are fixed texts without quotes or backslashes.
                          return Fields("InvalidShape").numbers("shape", e.shape).raw("reason", '"' + e.reason + '"').str();
                        },
                        [](const AxisOutOfBounds& e) {
                          return Fields("AxisOutOfBounds").number("axis", e.axis).number("ndim", e.ndim).str();
                        },
                        [](const IndexOutOfBounds& e) {
                          return Fields("IndexOutOfBounds").numbers("index", e.index).numbers("shape", e.shape).str();
                        },
                        [](const SingularMatrix&) { return Fields("SingularMatrix").str(); },
                        [](const InvalidArgument& e) {
                          return Fields("InvalidArgument").raw("reason", '"' + e.reason + '"').str();
                        },
                        [](const BroadcastError& e) {
                          return Fields("BroadcastError").numbers("shape_a", e.shape_a).numbers("shape_b", e.shape_b).str();
                        },
                    },
                    variant_);
}

bool operator==(const CoreError& a, const CoreError& b) {
  return a.kind() == b.kind() && a.debug() == b.debug();
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }

}  // namespace voveve_zida::error
