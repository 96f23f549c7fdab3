#pragma once
// Python classes that hold one C++ value each. One type object per class per
// process, made on first use from the class's definition function; bare type
// names (their module reports as builtins); not subclassable; no __dict__ or weak
// references. Each object carries a borrow flag: reading methods share it,
// mutating ones take it exclusively, and a conflicting re-entrant use raises
// RuntimeError instead of touching a value that is being changed.
// A class built with thread_bound() ties each object to the thread that made
// it: every borrow from another thread is an internal fault, and an object
// dropped on another thread leaks its value rather than release it there.
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "dizidoda/py/callable.hpp"

namespace dizidoda::py {

template <class T>
struct Instance {
  PyObject_HEAD
  std::int32_t borrow;  // > 0: shared borrows; -1: exclusive
  unsigned long owner;  // the creating thread (PyThread_get_thread_ident)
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

// The full name of T's binding type when its objects are bound to their
// creating thread (set by ClassBuilder::thread_bound), or null.
template <class T>
inline const char* thread_bound_name = nullptr;

// The qualified C++ name of a type ("dizidoda::nn::PyConv1d"), kept for the
// life of the process.
const char* qualified_name(const std::type_info& type);

// Internal fault "{name} is unsendable, but sent to another thread" unless the
// calling thread is the owner.
void check_owner_thread(unsigned long owner, const char* name);
// Reports "{name} is unsendable, but is being dropped on another thread" as an
// unraisable RuntimeError, keeping any exception already set.
void report_foreign_drop(const char* name) noexcept;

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
    if (thread_bound_name<T>) check_owner_thread(i_->owner, thread_bound_name<T>);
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
    if (thread_bound_name<T>) check_owner_thread(i_->owner, thread_bound_name<T>);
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

// Borrows an object that must be an instance of T; otherwise TypeError
// "'{type}' object cannot be converted to '{class}'" (the binder prefixes the
// argument's name).
template <class T>
Shared<T> borrow_instance(PyObject* o) {
  if (auto* inst = instance_of<T>(o)) return Shared<T>(inst);
  conversion_error(o, class_name<T>());
}
template <class T>
Exclusive<T> borrow_instance_mut(PyObject* o) {
  if (auto* inst = instance_of<T>(o)) return Exclusive<T>(inst);
  conversion_error(o, class_name<T>());
}

// A new Python object of class T holding value.
template <class T>
Ref wrap(T value) {
  PyTypeObject* type = type_object<T>();
  Ref obj = Ref::steal(type->tp_alloc(type, 0));
  auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
  inst->borrow = 0;
  inst->owner = PyThread_get_thread_ident();
  new (inst->storage) T(std::move(value));
  return obj;
}

namespace detail {

template <class T>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if (thread_bound_name<T> && inst->owner != PyThread_get_thread_ident()) {
    // The value's state belongs to its thread (plain reference counts): leak it.
    report_foreign_drop(thread_bound_name<T>);
  } else {
    inst->value().~T();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// The receiver as the body's first parameter asks for it: `const T&` shares
// the borrow, `T&` takes it exclusively, `PyObject*` gets the raw object. The
// receiver is borrowed before any argument converts, so a conversion that runs
// Python code touching the receiver meets the borrow.
template <class T, class S>
struct Receiver;
template <class T>
struct Receiver<T, const T&> {
  static Shared<T> hold(PyObject* self) { return Shared<T>(reinterpret_cast<Instance<T>*>(self)); }
  static const T& pass(Shared<T>& h) { return *h; }
};
template <class T>
struct Receiver<T, T&> {
  static Exclusive<T> hold(PyObject* self) { return Exclusive<T>(reinterpret_cast<Instance<T>*>(self)); }
  static T& pass(Exclusive<T>& h) { return *h; }
};
template <class T>
struct Receiver<T, PyObject*> {
  static PyObject* hold(PyObject* self) { return self; }
  static PyObject* pass(PyObject* h) { return h; }
};

template <class T, auto F>
PyObject* method_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  using M = MethodTraits<decltype(F)>;
  using Self = Receiver<T, typename M::Self>;
  const Signature& sig = *signature_of<F>();
  return guard<PyObject*>(
      nullptr,
      [&]() -> PyObject* {
        PyObject* slots[kMaxParams];
        bind(sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots);
        auto held = Self::hold(self);
        auto&& receiver = Self::pass(held);
        return M::Params::template call<F>(typename M::Params::Seq{}, sig, slots, receiver);
      },
      sig.qualname.c_str());
}

// The qualified name ("Tensor.shape", "Tensor.__repr__") of a body bound
// without a signature, for messages.
template <class T, auto F>
inline const char* bare_name = nullptr;

// A method without arguments, or a property getter: F(receiver).
template <class T, auto F>
PyObject* method_noargs(PyObject* self, PyObject*) noexcept {
  using M = MethodTraits<decltype(F)>;
  using Self = Receiver<T, typename M::Self>;
  static_assert(M::Params::arity == 0, "a method without arguments takes only its receiver");
  return guard<PyObject*>(
      nullptr,
      [&]() -> PyObject* {
        auto held = Self::hold(self);
        if constexpr (std::is_void_v<typename M::Ret>) {
          F(Self::pass(held));
          return none().release();
        } else {
          return result(F(Self::pass(held)));
        }
      },
      bare_name<T, F>);
}

template <class T, auto F>
PyObject* getter(PyObject* self, void*) noexcept {
  return method_noargs<T, F>(self, nullptr);
}

// __repr__ or __str__ from F(receiver).
template <class T, auto F>
PyObject* text_slot(PyObject* self) noexcept {
  return method_noargs<T, F>(self, nullptr);
}

// The fixed __repr__ text of class T.
template <class T>
inline const char* fixed_repr_text = nullptr;

template <class T>
PyObject* fixed_repr_borrowed(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    Shared<T> held(reinterpret_cast<Instance<T>*>(self));
    return to_py(fixed_repr_text<T>).release();
  });
}
template <class T>
PyObject* fixed_repr_unborrowed(PyObject*) noexcept {
  return PyUnicode_FromString(fixed_repr_text<T>);
}

// A constructor's result as a new instance of its class.
template <class T>
struct Wrapped {
  static PyObject* of(T value) { return wrap<T>(std::move(value)).release(); }
};

template <class T, auto F>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  using C = FunctionTraits<decltype(F)>;
  const Signature& sig = *signature_of<F>();
  return guard<PyObject*>(
      nullptr,
      [&]() -> PyObject* {
        PyObject* slots[kMaxParams];
        bind_tuple(sig, args, kwargs, slots);
        return C::Params::template call<F, Wrapped<T>>(typename C::Params::Seq{}, sig, slots);
      },
      sig.qualname.c_str());
}

}  // namespace detail

// How a fixed __repr__ treats its object. `shared` takes a shared borrow first,
// so a thread-bound object on another thread, or one being changed, is refused
// as any method would refuse it; `none` gives the text without touching the
// object.
enum class ReprBorrow { none, shared };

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

  // T body(params...): calling the class.
  template <auto F>
  void constructor() {
    define_signature_of<F, typename detail::FunctionTraits<decltype(F)>::Params>(name_, signature_);
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::construct<T, F>)});
    instantiable_ = true;
  }
  // R body(const T& | T& | PyObject*, params...)
  template <auto F>
  void method(const char* n, std::string_view sig, std::string_view doc) {
    define_signature_of<F, typename detail::MethodTraits<decltype(F)>::Params>(std::string(name_) + "." + n, sig);
    methods_.push_back({n, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_fast<T, F>)),
                        METH_FASTCALL | METH_KEYWORDS, doc_with_signature(n, sig, doc)});
  }
  // R body(const T& | T& | PyObject*): a method without arguments.
  template <auto F>
  void method(const char* n, std::string_view doc) {
    detail::bare_name<T, F> = keep(std::string(name_) + "." + n);
    methods_.push_back({n, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_noargs<T, F>)),
                        METH_NOARGS, doc_with_signature(n, "($self)", doc)});
  }
  // R body(params...), called on the class.
  template <auto F>
  void static_method(const char* n, std::string_view sig, std::string_view doc) {
    methods_.push_back(function_def<F>(n, sig, keep(std::string(doc)), METH_STATIC, std::string(name_) + "." + n));
  }
  // R body(const T&): a read-only property with a plain docstring.
  template <auto F>
  void property(const char* n, std::string_view doc) {
    detail::bare_name<T, F> = keep(std::string(name_) + "." + n);
    getset_.push_back({n, &detail::getter<T, F>, nullptr, keep(std::string(doc)), nullptr});
  }
  // R body(const T& | PyObject*): __repr__, the body's text (std::string, a C
  // string or a str object). A `const T&` receiver is a shared borrow, as for
  // any method; a `PyObject*` one reads the object without borrowing it.
  template <auto F>
  void repr() {
    detail::bare_name<T, F> = keep(std::string(name_) + ".__repr__");
    slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&detail::text_slot<T, F>)});
  }
  // The same for __str__.
  template <auto F>
  void str() {
    detail::bare_name<T, F> = keep(std::string(name_) + ".__str__");
    slots_.push_back({Py_tp_str, reinterpret_cast<void*>(&detail::text_slot<T, F>)});
  }
  // __repr__ as a fixed text (see ReprBorrow).
  void repr(const char* text, ReprBorrow borrow) {
    detail::fixed_repr_text<T> = text;
    void* fn = borrow == ReprBorrow::shared ? reinterpret_cast<void*>(&detail::fixed_repr_borrowed<T>)
                                            : reinterpret_cast<void*>(&detail::fixed_repr_unborrowed<T>);
    slots_.push_back({Py_tp_repr, fn});
  }

  // Binds every object of the class to the thread that creates it; `full_name`
  // (the binding type's qualified C++ name) opens the fault messages.
  void thread_bound(const char* full_name) { thread_bound_name<T> = full_name; }
  // The same under T's own qualified name.
  void thread_bound() { thread_bound(qualified_name(typeid(T))); }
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
