#include "dizidoda/py/class.hpp"

namespace dizidoda::py {

void borrow_conflict(bool exclusive_wanted) {
  runtime_error(exclusive_wanted ? "object is already borrowed; it cannot be changed during this call"
                                 : "object is being changed; it cannot be read during this call");
}

PyTypeObject* make_type(const char* name, const char* doc, std::vector<PyType_Slot> slots,
                        std::size_t basicsize, bool instantiable) {
  slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  auto* kept = new std::vector<PyType_Slot>(std::move(slots));  // the spec refers to it
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  auto* spec = new PyType_Spec{name, static_cast<int>(basicsize), 0, flags, kept->data()};
  auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(spec)));
  // Bare names, like the interpreter's own classes: the module reports as builtins.
  Ref module = to_py("builtins");
  if (PyDict_SetItemString(type->tp_dict, "__module__", module.get()) < 0) {
    Py_DECREF(type);
    throw Error{};
  }
  PyType_Modified(type);
  return type;
}

}  // namespace dizidoda::py
