#pragma once
// Argument binding driven by a callable's text signature: the one declarative
// parameter list gives names, order and defaults, so nobody parses arguments by
// hand. The binder (callable.hpp) fills a body's typed parameters from the
// bound slots; the few bodies that need the arguments raw receive Args and
// convert each slot with arg<T>.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dizidoda/py/convert.hpp"

namespace dizidoda::py {

inline constexpr std::size_t kMaxParams = 40;

// A parsed text signature such as "($self, a, b=None, n=10)". Parameters are
// positional-or-keyword; a parameter with a default may be omitted, and the
// binder then fills the slot with the default's value.
struct Signature {
  std::string qualname;          // for messages: "solve" or "Tensor.get"
  std::string text;              // "(a, b=None)" as written, `$self` included
  std::vector<std::string> names;
  std::vector<Ref> interned;     // the names as interned str, for fast keyword matching
  std::vector<Ref> defaults;     // null where the parameter is required
  std::size_t required = 0;      // leading parameters without defaults
};

// Parses a text signature; a malformed one is an internal fault.
Signature parse_signature(std::string qualname, std::string_view text);

// The bound arguments of one call: one borrowed object per parameter, never null
// once bound (omitted parameters hold their defaults).
class Args {
 public:
  Args(const Signature& sig, PyObject* const* slots) : sig_(&sig), slots_(slots) {}
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  const char* name(std::size_t i) const { return sig_->names[i].c_str(); }
  std::size_t size() const { return sig_->names.size(); }
  // The slot of the parameter with this name (an internal fault if there is none).
  PyObject* get(std::string_view name) const;

 private:
  const Signature* sig_;
  PyObject* const* slots_;
};

// Binds vectorcall arguments (positional, then values for kwnames) into slots.
void bind(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
          PyObject** slots);
// Binds tuple-and-dict arguments (the constructor's calling convention).
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Re-raises a pending TypeError as TypeError "argument '{name}': {message}";
// other exceptions (OverflowError of a count, ...) pass through unchanged.
[[noreturn]] void reraise_for_argument(const char* name);

// Converts one bound argument; a TypeError names the argument.
template <class T>
T arg(const Args& a, std::size_t i) {
  try {
    return from_py<T>(a[i]);
  } catch (const Error&) {
    reraise_for_argument(a.name(i));
  }
}
template <class T>
T arg(const Args& a, std::string_view name) {
  PyObject* o = a.get(name);
  try {
    return from_py<T>(o);
  } catch (const Error&) {
    reraise_for_argument(std::string(name).c_str());
  }
}

}  // namespace dizidoda::py
