#pragma once
// Calling Python callables from native loops (the bridges of the numerical
// algorithms), where a failed call is a value to note rather than an exception
// to throw: these helpers report failure as an empty result and leave the
// Python exception pending for the caller to judge.
#include <cstddef>
#include <optional>
#include <type_traits>

#include "dizidoda/py/ref.hpp"

namespace dizidoda::py {

// r's value through the float protocol (an exact float read directly);
// nothing, with the exception pending, when r is null (a failed call) or does
// not convert.
inline std::optional<double> try_float(PyObject* r) noexcept {
  if (!r) return std::nullopt;
  const double v = PyFloat_CheckExact(r) ? PyFloat_AS_DOUBLE(r) : PyFloat_AsDouble(r);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}
inline std::optional<double> try_float(const Ref& r) noexcept { return try_float(r.get()); }

// f(x...) with each x a new float; null, with the exception pending, when an
// argument cannot be made or the call raises.
template <class... D>
  requires(sizeof...(D) > 0 && (std::is_same_v<D, double> && ...))
Ref try_call(PyObject* f, D... x) noexcept {
  const Ref args[] = {Ref::steal_or_null(PyFloat_FromDouble(x))...};
  PyObject* raw[sizeof...(D)];
  for (std::size_t i = 0; i < sizeof...(D); ++i) {
    if (!args[i]) return {};
    raw[i] = args[i].get();
  }
  return Ref::steal_or_null(PyObject_Vectorcall(f, raw, sizeof...(D), nullptr));
}

// f(x...) as a float; nothing, with the exception pending, when the call fails
// or its result does not convert.
template <class... D>
std::optional<double> call_float(PyObject* f, D... x) noexcept {
  return try_float(try_call(f, x...));
}

}  // namespace dizidoda::py
