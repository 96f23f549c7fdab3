#include "ondrel_nn/error.hpp"

#include <string>
#include <utility>

#include "base/debug_text.hpp"

namespace ondrel_nn::error {

namespace {

using voveve_zida::error::append_list_form;
using voveve_zida::error::CoreError;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang before 17 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string render_display(const NnError::Variant& v) {
  std::string s;
  std::visit(Overloaded{
                 [&](const NnError::ShapeMismatch& e) {
                   s += "shape mismatch: expected ";
                   append_list_form(s, e.expected);
                   s += ", got ";
                   append_list_form(s, e.got);
                 },
                 [&](const NnError::NoGradient&) { s += "gradient is not available"; },
                 [&](const NnError::InvalidParameter& e) {
                   s += "invalid parameter `";
                   s += e.name;
                   s += "`: ";
                   s += e.reason;
                 },
                 [&](const NnError::EmptyInput&) { s += "input data is empty"; },
                 [&](const NnError::IndexOutOfBounds& e) {
                   s += "index ";
                   s += std::to_string(e.index);
                   s += " out of bounds for length ";
                   s += std::to_string(e.len);
                 },
                 [&](const NnError::OnnxError& e) {
                   s += "onnx: ";
                   s += e.message;
                 },
                 [&](const NnError::SerializeError& e) {
                   s += "serialize: ";
                   s += e.message;
                 },
                 [&](const CoreError& e) {
                   s += "core: ";
                   s += e.display();
                 },
             },
             v);
  return s;
}

}  // namespace

NnError::NnError(Variant v) : variant_(std::move(v)), display_(render_display(variant_)) {}
NnError::NnError(const CoreError& e) : NnError(Variant(e)) {}

NnError NnError::shape_mismatch(SizeList expected, SizeList got) {
  return NnError(ShapeMismatch{std::move(expected), std::move(got)});
}
NnError NnError::no_gradient() { return NnError(NoGradient{}); }
NnError NnError::invalid_parameter(std::string_view name, std::string_view reason) {
  return NnError(InvalidParameter{name, reason});
}
NnError NnError::empty_input() { return NnError(EmptyInput{}); }
NnError NnError::index_out_of_bounds(std::uint64_t index, std::uint64_t len) {
  return NnError(IndexOutOfBounds{index, len});
}
NnError NnError::onnx(std::string message) { return NnError(OnnxError{std::move(message)}); }
NnError NnError::serialize(std::string message) { return NnError(SerializeError{std::move(message)}); }

std::string NnError::debug() const {
  using base::debug_text::Fields;
  using base::debug_text::wrapped;
  using base::debug_text::wrapped_quoted;
  return std::visit(Overloaded{
                        [](const ShapeMismatch& e) {
                          return Fields("ShapeMismatch").numbers("expected", e.expected).numbers("got", e.got).str();
                        },
                        [](const NoGradient&) { return Fields("NoGradient").str(); },
                        [](const InvalidParameter& e) {
                          return Fields("InvalidParameter").quoted("name", e.name).quoted("reason", e.reason).str();
                        },
                        [](const EmptyInput&) { return Fields("EmptyInput").str(); },
                        [](const IndexOutOfBounds& e) {
                          return Fields("IndexOutOfBounds").number("index", e.index).number("len", e.len).str();
                        },
                        [](const OnnxError& e) { return wrapped_quoted("OnnxError", e.message); },
                        [](const SerializeError& e) { return wrapped_quoted("SerializeError", e.message); },
                        [](const CoreError& e) { return wrapped("CoreError", e.debug()); },
                    },
                    variant_);
}

}  // namespace ondrel_nn::error
