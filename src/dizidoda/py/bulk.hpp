#pragma once
// Building results of many small Python objects: tokens as str, coordinates
// as int tuples. Each piece trades nothing but speed; the objects made are
// those of the plain conversions.
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "dizidoda/py/convert.hpp"

namespace dizidoda::py {

// Pauses the cyclic collector while a result of up to millions of fresh
// tuples is built: they hold only numbers, and each generation-0 pass would
// rescan the lists.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// The ints 0..n-1 made once, for results in which the same small values
// repeat (coordinates across a million points).
class IntCache {
 public:
  explicit IntCache(std::size_t n);
  // The int i (i < n), borrowed.
  PyObject* operator[](std::size_t i) const noexcept { return ints_[i].get(); }

 private:
  std::vector<Ref> ints_;
};

// A str of ASCII text (every byte below 0x80), copied straight into a new
// compact string instead of going through the UTF-8 decoder. Inline: the
// tokenizers call it once per token.
inline Ref ascii_str(std::string_view s) {
  // One character: the interpreter's cached string, as str.split and list(str) give.
  if (s.size() == 1) return Ref::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(s[0])));
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (!o) throw Error{};
  // Tokens are short: two overlapping word copies beat a library call.
  auto* dst = static_cast<char*>(PyUnicode_DATA(o));
  const std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, s.data(), 8);
    std::memcpy(dst + n - 8, s.data() + n - 8, 8);
  } else if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = s[i];
  } else {
    std::memcpy(dst, s.data(), n);
  }
  return Ref::steal(o);
}

// A str of UTF-8 text, through ascii_str when the text is ASCII.
inline Ref str_of(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80 ? ascii_str(s) : to_py(s);
}

}  // namespace dizidoda::py
