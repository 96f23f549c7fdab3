#pragma once
// Raising Python exceptions from C++ and the boundary that turns every C++
// exception into a Python one: no C++ exception ever reaches the interpreter.
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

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

// A library error mapper sets the Python exception for one library error type.
// Each binding module registers one small function per error type it meets.
using ErrorMapper = bool (*)(const std::exception&);
void add_error_mapper(ErrorMapper mapper);

template <class E, void (*Map)(const E&)>
bool map_one(const std::exception& e) {
  if (auto* err = dynamic_cast<const E*>(&e)) {
    Map(*err);
    return true;
  }
  return false;
}
// map_error<CoreError, core_err>() registers `core_err` for CoreError.
template <class E, void (*Map)(const E&)>
void map_error() {
  add_error_mapper(&map_one<E, Map>);
}

// Converts the exception in flight into a pending Python exception.
// Call it only from inside a catch block.
void translate_current_exception() noexcept;

// Runs body at a Python entry point: its result, or the given failure value with
// a Python exception set.
template <class R, class F>
R guard(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return failure;
  }
}

}  // namespace dizidoda::py
