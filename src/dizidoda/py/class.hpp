#pragma once
// Python classes that hold one C++ value each. One type object per class per
// process, made on first use from the class's definition function; bare type
// names (their module reports as builtins); not subclassable; no __dict__ or weak
// references. Each object carries a borrow flag: reading methods share it,
// mutating ones take it exclusively, and a conflicting re-entrant use raises
// RuntimeError instead of touching a value that is being changed.
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dizidoda/py/callable.hpp"

namespace dizidoda::py {

template <class T>
struct Instance {
  PyObject_HEAD
  std::int32_t borrow;  // > 0: shared borrows; -1: exclusive
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
class ClassBuilder;

// Each bound class specialises this (declared in its binding header, defined in
// its binding source) to describe itself.
template <class T>
void define_class(ClassBuilder<T>& c);

[[noreturn]] void borrow_conflict(bool exclusive_wanted);

PyTypeObject* make_type(const char* name, const char* doc, std::vector<PyType_Slot> slots,
                        std::size_t basicsize, bool instantiable);

template <class T>
PyTypeObject* type_object() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    ClassBuilder<T> c;
    define_class<T>(c);
    type = c.build();  // kept for the life of the process
  }
  return type;
}

template <class T>
Instance<T>* instance_of(PyObject* o) {
  return PyObject_TypeCheck(o, type_object<T>()) ? reinterpret_cast<Instance<T>*>(o) : nullptr;
}

// A shared borrow of an object's value for the duration of a call.
template <class T>
class Shared {
 public:
  explicit Shared(Instance<T>* i) : i_(i) {
    if (i_->borrow < 0) borrow_conflict(false);
    ++i_->borrow;
  }
  Shared(Shared&& o) noexcept : i_(std::exchange(o.i_, nullptr)) {}
  Shared(const Shared&) = delete;
  ~Shared() {
    if (i_) --i_->borrow;
  }
  const T& operator*() const noexcept { return i_->value(); }
  const T* operator->() const noexcept { return &i_->value(); }
  PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(i_); }

 private:
  Instance<T>* i_;
};

// An exclusive borrow, for calls that change the value.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(Instance<T>* i) : i_(i) {
    if (i_->borrow != 0) borrow_conflict(true);
    i_->borrow = -1;
  }
  Exclusive(Exclusive&& o) noexcept : i_(std::exchange(o.i_, nullptr)) {}
  Exclusive(const Exclusive&) = delete;
  ~Exclusive() {
    if (i_) i_->borrow = 0;
  }
  T& operator*() const noexcept { return i_->value(); }
  T* operator->() const noexcept { return &i_->value(); }
  PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(i_); }

 private:
  Instance<T>* i_;
};

// The class name of T, as Python shows it.
template <class T>
const char* class_name() {
  return type_object<T>()->tp_name;
}

// Borrows an argument that must be an instance of T; otherwise TypeError
// "argument '{name}': '{type}' object cannot be converted to '{class}'".
template <class T>
Shared<T> borrow_arg(const Args& a, std::size_t i) {
  if (auto* inst = instance_of<T>(a[i])) return Shared<T>(inst);
  try {
    conversion_error(a[i], class_name<T>());
  } catch (const Error&) {
    reraise_for_argument(a.name(i));
  }
}
template <class T>
Exclusive<T> borrow_arg_mut(const Args& a, std::size_t i) {
  if (auto* inst = instance_of<T>(a[i])) return Exclusive<T>(inst);
  try {
    conversion_error(a[i], class_name<T>());
  } catch (const Error&) {
    reraise_for_argument(a.name(i));
  }
}

// A new Python object of class T holding value.
template <class T>
Ref wrap(T value) {
  PyTypeObject* type = type_object<T>();
  Ref obj = Ref::steal(type->tp_alloc(type, 0));
  auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
  inst->borrow = 0;
  new (inst->storage) T(std::move(value));
  return obj;
}

namespace detail {

template <class T>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<T>*>(self)->value().~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Calls body with the receiver borrowed as the body's first parameter asks:
// `const T&` shares the borrow, `T&` takes it exclusively, `PyObject*` gets the
// raw object.
template <class T, class Body, class... A>
decltype(auto) with_self(PyObject* self, Body&& body, A&&... rest) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if constexpr (std::is_invocable_v<Body, PyObject*, A...>) {
    return body(self, std::forward<A>(rest)...);
  } else if constexpr (std::is_invocable_v<Body, const T&, A...>) {
    Shared<T> b(inst);
    return body(*b, std::forward<A>(rest)...);
  } else {
    Exclusive<T> b(inst);
    return body(*b, std::forward<A>(rest)...);
  }
}

template <class R>
PyObject* finish(R&& r) {
  return py::result(std::forward<R>(r));
}

template <class T, auto F>
PyObject* method_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    const Signature& sig = *signature_of<F>();
    bind(sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots);
    Args a(sig, slots);
    using R = decltype(with_self<T>(self, F, a));
    if constexpr (std::is_void_v<R>) {
      with_self<T>(self, F, a);
      return none().release();
    } else {
      return finish(with_self<T>(self, F, a));
    }
  });
}

template <class T, auto F>
PyObject* method_noargs(PyObject* self, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using R = decltype(with_self<T>(self, F));
    if constexpr (std::is_void_v<R>) {
      with_self<T>(self, F);
      return none().release();
    } else {
      return finish(with_self<T>(self, F));
    }
  });
}

template <class T, auto F>
PyObject* getter(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* { return finish(with_self<T>(self, F)); });
}

template <class T, auto F>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    const Signature& sig = *signature_of<F>();
    bind_tuple(sig, args, kwargs, slots);
    Args a(sig, slots);
    return wrap<T>(F(a)).release();
  });
}

}  // namespace detail

template <class T>
class ClassBuilder {
 public:
  // name: the bare class name; signature: the constructor's text signature
  // ("" for a class Python cannot instantiate); doc: the class docstring.
  void name(const char* n) { name_ = n; }
  void doc(std::string_view signature, std::string_view doc) {
    signature_ = std::string(signature);
    doc_ = std::string(doc);
  }

  // T body(const Args&): calling the class.
  template <auto F>
  void constructor() {
    signature_of<F>() = keep(parse_signature(name_, signature_));
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::construct<T, F>)});
    instantiable_ = true;
  }
  // R body(const T& | T& | PyObject*, const Args&)
  template <auto F>
  void method(const char* n, std::string_view sig, std::string_view doc) {
    signature_of<F>() = keep(parse_signature(std::string(name_) + "." + n, sig));
    methods_.push_back({n, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_fast<T, F>)),
                        METH_FASTCALL | METH_KEYWORDS, doc_with_signature(n, sig, doc)});
  }
  // R body(const T& | T& | PyObject*): a method without arguments.
  template <auto F>
  void method(const char* n, std::string_view doc) {
    methods_.push_back({n, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_noargs<T, F>)),
                        METH_NOARGS, doc_with_signature(n, "($self)", doc)});
  }
  // R body(const Args&), called on the class.
  template <auto F>
  void static_method(const char* n, std::string_view sig, std::string_view doc) {
    methods_.push_back(function_def<F>(n, sig, keep(std::string(doc)), METH_STATIC, std::string(name_) + "." + n));
  }
  // R body(const T&): a read-only property with a plain docstring.
  template <auto F>
  void property(const char* n, std::string_view doc) {
    getset_.push_back({n, &detail::getter<T, F>, nullptr, keep(std::string(doc)), nullptr});
  }
  // A raw type slot; its function must run its body through guard().
  void slot(int id, void* fn) { slots_.push_back({id, fn}); }

  PyTypeObject* build() {
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<T>)});
    if (methods_.size() > 1) slots.push_back({Py_tp_methods, keep_methods()});
    if (getset_.size() > 1) slots.push_back({Py_tp_getset, keep_getset()});
    std::string doc = signature_.empty() ? doc_ : std::string(name_) + signature_ + "\n--\n\n" + doc_;
    return make_type(name_, keep(std::move(doc)), std::move(slots), sizeof(Instance<T>), instantiable_);
  }

 private:
  void* keep_methods() { return (new std::vector<PyMethodDef>(std::move(methods_)))->data(); }
  void* keep_getset() { return (new std::vector<PyGetSetDef>(std::move(getset_)))->data(); }

  const char* name_ = "";
  std::string signature_, doc_;
  bool instantiable_ = false;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
};

}  // namespace dizidoda::py
