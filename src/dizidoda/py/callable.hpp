#pragma once
// Entry points the interpreter calls: each binds the arguments, runs the body
// inside the error boundary and converts the body's result to a Python object.
#include <deque>
#include <string>
#include <type_traits>

#include "dizidoda/py/args.hpp"

namespace dizidoda::py {

// Texts and definitions handed to the interpreter must outlive every function
// object made from them; they are kept for the life of the process.
const char* keep(std::string text);
Signature* keep(Signature sig);
// "name(sig)\n--\n\ndoc": the interpreter derives __text_signature__ and __doc__ from it.
const char* doc_with_signature(const char* name, std::string_view sig, std::string_view doc);

template <class R>
PyObject* result(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, PyObject*>) return r;
  else return to_py(std::forward<R>(r)).release();
}

// The parsed signature of each body, set when the body is defined.
template <auto F>
Signature*& signature_of() {
  static Signature* sig = nullptr;
  return sig;
}

// A module-level function or static method: R body(const Args&).
template <auto F>
PyObject* call_fast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    const Signature& sig = *signature_of<F>();
    bind(sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots);
    Args a(sig, slots);
    if constexpr (std::is_void_v<decltype(F(a))>) {
      F(a);
      return none().release();
    } else {
      return result(F(a));
    }
  });
}

template <auto F>
PyMethodDef function_def(const char* name, std::string_view sig, const char* doc, int extra_flags = 0,
                         std::string qualname = {}) {
  signature_of<F>() = keep(parse_signature(qualname.empty() ? name : qualname, sig));
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_fast<F>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc_with_signature(name, sig, doc)};
}

}  // namespace dizidoda::py
