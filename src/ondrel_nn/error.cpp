/*
 * Renders shape and index errors in two forms: display appends a readable sentence to the given
 * text, while debug builds a string from the kind's name and its labelled fields.
 */
#include "ondrel_nn/error.hpp"

#include "base/debug_text.hpp"

namespace ondrel_nn::error {

using base::debug_text::Fields;

void NnKinds::ShapeMismatch::display(base::error::Text& t) const {
  t << "shape mismatch: expected " << expected << ", got " << got;
}
std::string NnKinds::ShapeMismatch::debug() const {
  return Fields("ShapeMismatch").numbers("expected", expected).numbers("got", got).str();
}

void NnKinds::IndexOutOfBounds::display(base::error::Text& t) const {
  t << "index " << index << " out of bounds for length " << len;
}
std::string NnKinds::IndexOutOfBounds::debug() const {
  return Fields("IndexOutOfBounds").number("index", index).number("len", len).str();
}

}  // namespace ondrel_nn::error
