#include "base/debug_text.hpp"

#include <utility>

#include "base/escape.hpp"
#include "base/int_text.hpp"

namespace base::debug_text {

void Fields::open(std::string_view name) {
  text_ += fields_ ? ", " : " { ";
  fields_ = true;
  text_ += name;
  text_ += ": ";
}

Fields& Fields::raw(std::string_view name, std::string_view value) {
  open(name);
  text_ += value;
  return *this;
}

Fields& Fields::quoted(std::string_view name, std::string_view value) {
  open(name);
  escape::append_quoted(text_, value);
  return *this;
}

Fields& Fields::number(std::string_view name, std::uint64_t value) {
  open(name);
  int_text::append_uint(text_, value);
  return *this;
}

Fields& Fields::signed_number(std::string_view name, std::int64_t value) {
  open(name);
  int_text::append_int(text_, value);
  return *this;
}

Fields& Fields::numbers(std::string_view name, std::span<const std::size_t> values) {
  open(name);
  text_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text_ += ", ";
    int_text::append_uint(text_, values[i]);
  }
  text_ += ']';
  return *this;
}

std::string Fields::str() const& { return fields_ ? text_ + " }" : text_; }

std::string Fields::str() && {
  if (fields_) text_ += " }";
  return std::move(text_);
}

std::string wrapped(std::string_view variant, std::string_view inner) {
  std::string s(variant);
  s += '(';
  s += inner;
  s += ')';
  return s;
}

std::string wrapped_quoted(std::string_view variant, std::string_view text) {
  std::string s(variant);
  s += '(';
  escape::append_quoted(s, text);
  s += ')';
  return s;
}

}  // namespace base::debug_text
