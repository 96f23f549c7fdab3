#pragma once
// Modules and submodules. Everything added to a module is also appended to its
// `__all__`, in the order of addition.
#include "dizidoda/py/class.hpp"

namespace dizidoda::py {

class Module {
 public:
  explicit Module(Ref m) : m_(std::move(m)) {}
  // A new, empty module under its short name; not entered into sys.modules and
  // without a docstring.
  static Module submodule(const char* name);

  PyObject* get() const noexcept { return m_.get(); }

  // Appends name to __all__ (creating the list when missing), then sets the attribute.
  void add(const char* name, const Ref& value);

  template <class T>
  void add_class() {
    PyTypeObject* type = type_object<T>();
    add(type->tp_name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
  }
  // R body(params...): a function bound to this module.
  template <auto F>
  void add_function(const char* name, std::string_view sig, std::string_view doc) {
    add_function_def(new PyMethodDef(function_def<F>(name, sig, keep(std::string(doc)))));
  }
  // Attaches a filled submodule under its __name__; the submodule's reference is released.
  void attach(Module sub);

 private:
  void add_function_def(PyMethodDef* def);
  Ref m_;
};

}  // namespace dizidoda::py
