/*
 * Builds the text form of a tensor by appending to a caller's string. append_text chooses the
 * layout from the element count first and the rank second, and sends every element it prints
 * through append_element, which splits floating from integer types at compile time. to_string and
 * the stream operator wrap it, so the whole text is in memory before the stream receives any.
 */
#include "voveve_zida/tensor/display.hpp"

#include <charconv>
#include <ostream>
#include <type_traits>

#include "base/float_text.hpp"

namespace voveve_zida::tensor {

namespace {

template <class I>
void append_integer(std::string& out, I value) {
  // std::to_chars treats u8 as a number, so 65 gives "65" where streaming it would give "A".
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 characters hold any 64-bit integer
  out.append(buf, end);
}

}  // namespace

template <Scalar T>
void append_element(std::string& out, T value) {
  if constexpr (Float<T>) base::float_text::append_shortest(out, value);
  else append_integer(out, value);
}

template <Scalar T>
void append_text(std::string& out, const Tensor<T>& t) {
  const std::span<const T> d = t.as_slice();
  const std::size_t n = d.size();
  const std::size_t rank = t.ndim();
  // Tested before the rank because the scalar and summary branches read d[0]; a 0 x 3 tensor ends
  // here, not in the rank-2 layout.
  if (n == 0) {
    out += "tensor([], shape=";
    error::append_list_form(out, t.shape());
    out += ')';
  } else if (rank == 0) {
    out += "tensor(";
    append_element(out, d[0]);
    out += ')';
  } else if (rank == 1) {
    out += "tensor([";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out += ", ";
      append_element(out, d[i]);
    }
    out += "])";
  } else if (rank == 2) {
    const std::size_t rows = t.shape()[0];
    const std::size_t cols = t.shape()[1];
    out += "tensor([\n";
    for (std::size_t i = 0; i < rows; ++i) {
      out += "  [";
      for (std::size_t j = 0; j < cols; ++j) {
        if (j != 0) out += ", ";
        // Elements are row-major without gaps: with 3 columns, row 1, column 2 is d[5].
        append_element(out, d[i * cols + j]);
      }
      out += i + 1 < rows ? "],\n" : "]\n";
    }
    out += "])";
  } else {
    out += "tensor(shape=";
    error::append_list_form(out, t.shape());
    out += ", data=[";
    append_element(out, d[0]);
    // The summary names the first two elements and the last; a single
    // element is named once rather than read past the end.
    if (n >= 2) {
      out += ", ";
      append_element(out, d[1]);
      out += ", ..., ";
      append_element(out, d[n - 1]);
    }
    out += "])";
  }
}

template <Scalar T>
std::string to_string(const Tensor<T>& t) {
  std::string s;
  append_text(s, t);
  return s;
}

template <Scalar T>
std::ostream& operator<<(std::ostream& os, const Tensor<T>& t) {
  return os << to_string(t);
}

// The template bodies are visible only in this source file, so other units link against these
// instantiations.
#define VOVEVE_ZIDA_INSTANTIATE(T)                                      \
  template void append_element<T>(std::string&, T);                     \
  template void append_text<T>(std::string&, const Tensor<T>&);         \
  template std::string to_string<T>(const Tensor<T>&);                  \
  template std::ostream& operator<< <T>(std::ostream&, const Tensor<T>&);
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE)
#undef VOVEVE_ZIDA_INSTANTIATE

}  // namespace voveve_zida::tensor
