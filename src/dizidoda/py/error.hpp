#pragma once
// Raising Python exceptions from C++ and the boundary that turns every C++
// exception into a Python one: no C++ exception ever reaches the interpreter.
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "dizidoda/py/ref.hpp"

namespace dizidoda::py {

// Sets a Python exception of the given type and throws Error.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void index_error(std::string_view m) { raise(PyExc_IndexError, m); }
[[noreturn]] inline void overflow_error(std::string_view m) { raise(PyExc_OverflowError, m); }
[[noreturn]] inline void runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }

// The exception type of internal faults, derived directly from BaseException
// (the `dizidoda.InternalFault` class).
PyObject* internal_fault_type();

// One row of the table from library errors to Python exceptions: `translate`
// sets the Python exception and returns true when the error is of its type.
struct ErrorRow {
  bool (*translate)(const std::exception& e, PyObject* type);
  PyObject* type;  // the Python exception type, for rows that raise the display text
};

namespace detail {
template <class E>
bool raise_as(const std::exception& e, PyObject* type) {
  auto* err = dynamic_cast<const E*>(&e);
  if (!err) return false;
  // The whole display text: a word or a column name in it may hold a NUL,
  // where the C string of what() would end.
  if constexpr (requires { std::string_view(err->display()); })
    raise(type, std::string_view(err->display()));
  else
    raise(type, e.what());
}
template <class E>
bool raise_debug_as(const std::exception& e, PyObject* type) {
  auto* err = dynamic_cast<const E*>(&e);
  if (!err) return false;
  raise(type, err->debug());
}
template <class E, void (*Map)(const E&)>
bool map_with(const std::exception& e, PyObject*) {
  auto* err = dynamic_cast<const E*>(&e);
  if (!err) return false;
  Map(*err);
  return true;
}
}  // namespace detail

// error_row<CoreError>(PyExc_ValueError): the error's display text as a ValueError.
template <class E>
ErrorRow error_row(PyObject* type) {
  return ErrorRow{&detail::raise_as<E>, type};
}
// debug_row<E>(PyExc_RuntimeError): the error's structural rendering
// (E::debug()) as the whole message, for errors shown by their structure.
template <class E>
ErrorRow debug_row(PyObject* type) {
  return ErrorRow{&detail::raise_debug_as<E>, type};
}
// error_row<E, map>(): map(e) raises the Python exception itself.
template <class E, void (*Map)(const E&)>
ErrorRow error_row() {
  return ErrorRow{&detail::map_with<E, Map>, nullptr};
}

// Installs the table, replacing any earlier one. The rows are for unrelated
// error types, so their order does not matter; an exception that no row
// translates is an internal fault. Every table also holds the rows of the two
// errors of base that all libraries share: base::MemoryLimit raises
// MemoryError with its message, base::Cancelled (a call stopped by Ctrl-C)
// the exception the signal's Python handler set, KeyboardInterrupt by default.
void install_error_table(std::vector<ErrorRow> rows);

// Converts the exception in flight into a pending Python exception.
// Call it only from inside a catch block. `callable` ("Graph.max_flow", or
// null when unknown) names the entry point in the MemoryError of an
// allocation that failed without a budget's refusal (std::bad_alloc, or a
// Python object that could not be made), which would otherwise say nothing.
void translate_current_exception(const char* callable = nullptr) noexcept;

// Runs body at a Python entry point: its result, or the given failure value with
// a Python exception set. `callable` names the entry point for messages.
template <class R, class F>
R guard(R failure, F&& body, const char* callable = nullptr) noexcept {
  try {
    return body();
  } catch (...) {
    translate_current_exception(callable);
    return failure;
  }
}

}  // namespace dizidoda::py
