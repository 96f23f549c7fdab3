/*
 * Holds the parts of class binding that need no knowledge of the bound C++ type.
 * ClassBuilder::build passes its slots to make_type, which completes the list and creates the
 * type. The other functions serve the templates at run time: borrows report conflicts and wrong
 * threads here, and dealloc reports a drop on a foreign thread.
 */
#include "dizidoda/py/class.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/fault.hpp"

namespace dizidoda::py {

namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type->tp_name);
  return nullptr;
}

}  // namespace

void borrow_conflict(bool exclusive_wanted) {
  runtime_error(exclusive_wanted ? "Already borrowed" : "Already mutably borrowed");
}

const char* qualified_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; keep copies the text
  // before the buffer goes.
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         &std::free);
  if (status != 0 || !name) base::fault(std::string("cannot name the type ") + type.name());
  return keep(name.get());
}

void check_owner_thread(unsigned long owner, const char* name) {
  if (owner != PyThread_get_thread_ident()) base::fault(std::string(name) + " is unsendable, but sent to another thread");
}

void report_foreign_drop(const char* name) noexcept {
  PyObject *type, *value, *traceback;
  // Deallocation can happen while an exception is propagating. It is set aside here because
  // PyErr_WriteUnraisable consumes the current error, and put back at the end.
  PyErr_Fetch(&type, &value, &traceback);
  const std::string message = std::string(name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

PyTypeObject* make_type(const char* name, const char* doc, std::vector<PyType_Slot> slots,
                        std::size_t basicsize, bool instantiable) {
  // Without this slot the type would inherit object's tp_new, and Python could create an instance
  // whose storage never had a T constructed in it.
  if (!instantiable) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  if (*doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  auto* kept = new std::vector<PyType_Slot>(std::move(slots));  // PyType_Spec keeps pointing at it
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  // The dotted spec name makes the interpreter record "builtins" as the module;
  // the type's own name is then the bare class name, like the interpreter's own
  // classes.
  const char* full = keep(std::string("builtins.") + name);
  auto* spec = new PyType_Spec{full, static_cast<int>(basicsize), 0, flags, kept->data()};
  auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(spec)));
  // The prefix added above guarantees a dot, so strrchr finds one: "builtins.Tensor" becomes
  // "Tensor".
  type->tp_name = std::strrchr(type->tp_name, '.') + 1;  // points into the type's own copy
  if (!*doc && PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) {  // no docstring: None
    Py_DECREF(type);
    throw Error{};
  }
  // The direct write to tp_dict bypasses the type's attribute cache, so cached lookups are
  // invalidated.
  PyType_Modified(type);
  return type;
}

}  // namespace dizidoda::py
