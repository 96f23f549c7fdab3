#pragma once
// Names for the cases of value-parameterised suites. Without a generator CTest
// names each case by its parameter's raw bytes ("120-byte object <58-D2 ...>",
// heap addresses included), which change between builds and say nothing when
// a case fails.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace case_names {

// The bytes of `text` in hex, for inputs that are not text.
inline std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// The case's index (which keeps names unique), then the letters and digits of
// `text` with every other run of characters made one '_', at most 40 of them
// (a text without any is named by its bytes: a name of digits alone would be
// taken for an index and replaced by the raw bytes again).
inline std::string of(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  bool gap = true;
  std::size_t kept = 0;
  for (const char c : text) {
    if (kept == 40) break;
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap) name += '_';
      name += c;
      gap = false;
      ++kept;
    } else {
      gap = true;
    }
  }
  if (kept == 0) return of(index, text.empty() ? std::string_view("empty") : std::string_view(hex(text)));
  return name;
}

// "2x3" for a shape or any list of integers, "scalar" for an empty one.
template <class Range>
std::string dims(const Range& values) {
  std::string text;
  for (const auto v : values) {
    if (!text.empty()) text += 'x';
    text += std::to_string(v);
  }
  return text.empty() ? "scalar" : text;
}

// A generator naming each case by describe(parameter):
// INSTANTIATE_TEST_SUITE_P(Cases, Suite, values, case_names::by([](const Case& c) { return ...; }))
template <class Describe>
auto by(Describe describe) {
  return [describe](const auto& info) { return of(info.index, describe(info.param)); };
}

}  // namespace case_names
