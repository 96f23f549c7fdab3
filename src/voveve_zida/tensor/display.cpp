#include "voveve_zida/tensor/display.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <type_traits>

namespace voveve_zida::tensor {

namespace {

// Lays out the shortest round-trip digits of a finite float positionally.
// to_chars in scientific form without a precision yields exactly those
// digits ("d.ddde±XX"); only their placement changes here.
template <class F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) fault("shortest digits of a float fit in 64 characters by construction");
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Gather the significant digits (at most 17) and the decimal exponent.
  char digits[32];
  int k = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exponent = 0;
  if (p != end) std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= k) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(point - k), '0');
  } else if (point > 0) {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, k - point);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, k);
  }
}

template <class I>
void append_integer(std::string& out, I value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 characters hold any 64-bit integer
  out.append(buf, end);
}

}  // namespace

template <Scalar T>
void append_element(std::string& out, T value) {
  if constexpr (Float<T>) append_float(out, value);
  else append_integer(out, value);
}

template <Scalar T>
void append_text(std::string& out, const Tensor<T>& t) {
  const std::span<const T> d = t.as_slice();
  const std::size_t n = d.size();
  const std::size_t rank = t.ndim();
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

#define VOVEVE_ZIDA_INSTANTIATE(T)                                      \
  template void append_element<T>(std::string&, T);                     \
  template void append_text<T>(std::string&, const Tensor<T>&);         \
  template std::string to_string<T>(const Tensor<T>&);                  \
  template std::ostream& operator<< <T>(std::ostream&, const Tensor<T>&);
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE)
#undef VOVEVE_ZIDA_INSTANTIATE

}  // namespace voveve_zida::tensor
