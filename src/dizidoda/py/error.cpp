#include "dizidoda/py/error.hpp"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "base/memory.hpp"
#include "base/source_location.hpp"

namespace dizidoda::py {

namespace {

// Messages quote bytes from files and queries that need not be UTF-8: each
// ill-formed sequence becomes U+FFFD so the exception still carries the text.
PyObject* message_text(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
  PyObject* text = message_text(message);
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw Error{};
}

namespace {

std::vector<ErrorRow>& error_table() {
  static std::vector<ErrorRow> rows;
  return rows;
}

// The class lives in the pure-Python package so users can name it
// (`dizidoda.InternalFault`); importing `dizidoda._native` always imports that
// package first. A stand-alone class serves only if the package lacks it.
PyObject* lookup_fault_type() {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* mod = modules ? PyDict_GetItemString(modules, "dizidoda") : nullptr;  // borrowed
  if (mod) {
    PyObject* cls = PyObject_GetAttrString(mod, "InternalFault");
    if (cls && PyType_Check(cls) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
      return cls;
    Py_XDECREF(cls);
    PyErr_Clear();
  }
  return PyErr_NewException("dizidoda.InternalFault", PyExc_BaseException, nullptr);
}

std::string current_thread_name() {
  std::string name = "<unnamed>";
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading) {
    PyObject* thread = PyObject_CallMethod(threading, "current_thread", nullptr);
    if (thread) {
      PyObject* n = PyObject_GetAttrString(thread, "name");
      if (n && PyUnicode_Check(n)) {
        if (const char* s = PyUnicode_AsUTF8(n)) name = s;
      }
      Py_XDECREF(n);
      Py_DECREF(thread);
    }
    Py_DECREF(threading);
  }
  PyErr_Clear();
  return name;
}

void raise_internal_fault(const char* message, const base::SourceLocation& where) noexcept {
  PyErr_Clear();
  std::string thread = current_thread_name();
  std::fprintf(stderr, "thread '%s' hit an internal fault at %s:%u:%u: %s\n", thread.c_str(),
               where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), message);
  std::fflush(stderr);
  PyObject* type = internal_fault_type();
  if (!type) return;
  if (PyObject* text = message_text(message)) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
}

}  // namespace

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (!type) type = lookup_fault_type();  // kept for the life of the process
  return type;
}

namespace {

// The signal's Python handler already set its exception (KeyboardInterrupt)
// when the check asked the call to stop; it is what the call raises.
void cancelled(const base::Cancelled&) {
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace

void install_error_table(std::vector<ErrorRow> rows) {
  rows.push_back(error_row<base::MemoryLimit>(PyExc_MemoryError));
  rows.push_back(error_row<base::Cancelled, cancelled>());
  error_table() = std::move(rows);
}

namespace {

// The allocator refused a request that no budget check saw coming; the
// message says at least which call it was.
void out_of_memory(const char* callable) noexcept {
  PyErr_Clear();
  if (callable)
    PyErr_Format(PyExc_MemoryError, "out of memory in %s (an allocation failed)", callable);
  else
    PyErr_SetString(PyExc_MemoryError, "out of memory (an allocation failed)");
}

// A Python object that could not be made leaves a MemoryError without a
// message (PyErr_NoMemory); it gets the same text as a failed native
// allocation.
void name_bare_memory_error(const char* callable) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  PyObject* args = value ? PyObject_GetAttrString(value, "args") : nullptr;
  const bool bare = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0;
  Py_XDECREF(args);
  if (bare && type == PyExc_MemoryError) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    out_of_memory(callable);
    return;
  }
  PyErr_Clear();
  PyErr_Restore(type, value, trace);
}

}  // namespace

void translate_current_exception(const char* callable) noexcept {
  try {
    throw;
  } catch (const Error&) {
    if (!PyErr_Occurred())
      raise_internal_fault("a failure was signalled without a Python exception",
                           base::SourceLocation::current());
    else
      name_bare_memory_error(callable);
  } catch (const base::InternalFault& f) {
    raise_internal_fault(f.what(), f.where());
  } catch (const std::bad_alloc&) {
    out_of_memory(callable);
  } catch (const std::length_error&) {  // a buffer larger than the allocator can address
    out_of_memory(callable);
  } catch (const std::exception& e) {
    for (const ErrorRow& row : error_table()) {
      try {
        if (row.translate(e, row.type)) return;
      } catch (const Error&) {
        return;  // the row raised its Python exception
      } catch (...) {
        break;
      }
    }
    std::string message = std::string("unmapped library error: ") + e.what();
    raise_internal_fault(message.c_str(), base::SourceLocation::current());
  } catch (...) {
    raise_internal_fault("unknown C++ exception", base::SourceLocation::current());
  }
}

}  // namespace dizidoda::py
