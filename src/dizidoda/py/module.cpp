/*
 * Fills Python modules so that the published names and the attributes stay in step. Functions and
 * submodules are both registered through add, under the __name__ read back from the object itself.
 */
#include "dizidoda/py/module.hpp"

#include "base/fault.hpp"

namespace dizidoda::py {

Module Module::submodule(const char* name) { return Module(Ref::steal(PyModule_New(name))); }

void Module::add(const char* name, const Ref& value) {
  Ref all = Ref::steal_or_null(PyObject_GetAttrString(m_.get(), "__all__"));
  if (!all) {
    // Only a missing __all__ is recovered from, by starting an empty list; other lookup errors
    // propagate.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    check(PyObject_SetAttrString(m_.get(), "__all__", all.get()));
  }
  Ref n = to_py(name);
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), n.get()) < 0) {
    PyErr_Clear();
    base::fault("could not append __name__ to __all__");
  }
  check(PyObject_SetAttr(m_.get(), n.get(), value.get()));
}

void Module::add_function_def(PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(m_.get()));
  // CPython keeps the def pointer instead of copying the struct, so def must outlive the function;
  // add_function allocates it with new for that reason.
  Ref fn = Ref::steal(PyCFunction_NewEx(def, m_.get(), module_name.get()));
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  add(from_py<std::string>(name.get()).c_str(), fn);
}

void Module::attach(Module sub) {
  Ref name = Ref::steal(PyObject_GetAttrString(sub.get(), "__name__"));
  add(from_py<std::string>(name.get()).c_str(), sub.m_);
}

}  // namespace dizidoda::py
