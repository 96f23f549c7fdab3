#pragma once
// Entry points the interpreter calls. A binding is a C++ function with typed
// parameters; the binder fills them from the callable's text signature,
// position by position and left to right, before the body runs:
//
//   py::Ref uniform_range(PyRng& r, Shape shape, double low, double high);
//   c.method<&uniform_range>("uniform_range", "($self, shape, low, high)", "...");
//
// A parameter taken by value (or by const reference to a convertible type) goes
// through from_py<T>, its TypeError prefixed "argument '{name}': "; a reference
// to a bound class borrows an instance of it (const: shared, otherwise
// exclusive); a `PyObject*` is the argument itself, borrowed; `std::optional<T>`
// is empty for None. A body that needs every argument raw (variadic-like or
// order-dependent checks) takes `const Args&` as its only parameter.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

template <class T>
class Shared;
template <class T>
class Exclusive;
template <class T>
Shared<T> borrow_instance(PyObject* o);
template <class T>
Exclusive<T> borrow_instance_mut(PyObject* o);

// Whether the binding layer converts T by value (otherwise a reference to T
// names a bound class).
template <class T>
concept Convertible = requires(PyObject* o) { From<T>::convert(o); };

// Parses and keeps a body's signature. Under the test suite (and in debug
// builds) a signature that names a different number of parameters than the
// body takes is an internal fault at registration; `takes` is unset for a body
// that reads its arguments raw.
Signature* define_signature(std::string qualname, std::string_view text, std::optional<std::size_t> takes);

namespace detail {

// How one parameter is filled from its bound slot: `load` converts or borrows
// (the result is held for the call), `pass` hands the held value to the body.
template <class P>
struct Param {
  using V = std::remove_cvref_t<P>;
  static_assert(!std::is_rvalue_reference_v<P>, "take converted parameters by value");
  static V load(const Signature& sig, PyObject* const* slots, std::size_t i) {
    try {
      return From<V>::convert(slots[i]);
    } catch (const Error&) {
      reraise_for_argument(sig.names[i].c_str());
    }
  }
  static decltype(auto) pass(V& held) {
    if constexpr (std::is_reference_v<P>) return static_cast<P>(held);
    else return static_cast<V&&>(held);
  }
};

template <>
struct Param<PyObject*> {
  static PyObject* load(const Signature&, PyObject* const* slots, std::size_t i) { return slots[i]; }
  static PyObject* pass(PyObject* held) { return held; }
};

template <>
struct Param<const Args&> {
  static Args load(const Signature& sig, PyObject* const* slots, std::size_t) { return Args(sig, slots); }
  static const Args& pass(const Args& held) { return held; }
};

template <class T>
  requires(!Convertible<T>)
struct Param<const T&> {
  static Shared<T> load(const Signature& sig, PyObject* const* slots, std::size_t i) {
    try {
      return borrow_instance<T>(slots[i]);
    } catch (const Error&) {
      reraise_for_argument(sig.names[i].c_str());
    }
  }
  static const T& pass(Shared<T>& held) { return *held; }
};

template <class T>
  requires(!Convertible<T> && !std::is_const_v<T>)
struct Param<T&> {
  static Exclusive<T> load(const Signature& sig, PyObject* const* slots, std::size_t i) {
    try {
      return borrow_instance_mut<T>(slots[i]);
    } catch (const Error&) {
      reraise_for_argument(sig.names[i].c_str());
    }
  }
  static T& pass(Exclusive<T>& held) { return *held; }
};

template <class P>
using HeldType = decltype(Param<P>::load(std::declval<const Signature&>(), nullptr, 0));

// The held values of one call: an aggregate whose bases are initialised
// strictly left to right, so the first failing argument is the one reported.
template <std::size_t I, class T>
struct Slot {
  T value;
};
template <class Seq, class... T>
struct Held;
template <std::size_t... I, class... T>
struct Held<std::index_sequence<I...>, T...> : Slot<I, T>... {};

// A body's result as a Python object.
struct Result {
  template <class V>
  static PyObject* of(V&& v) {
    return result(std::forward<V>(v));
  }
};

// The parameters P... of a body that come from the signature; the receiver,
// when there is one, is passed ahead of them as it is.
template <class R, class... P>
struct Body {
  static constexpr bool raw = (std::is_same_v<P, const Args&> || ...);
  static_assert(!raw || sizeof...(P) == 1, "a body taking Args takes nothing else");
  static constexpr std::size_t arity = sizeof...(P);

  // Converts, calls F (after the receiver, when there is one) and hands its
  // result to Out::of as a new reference; None for a body returning void.
  template <auto F, class Out = Result, std::size_t... I, class... Pre>
  static PyObject* call(std::index_sequence<I...>, const Signature& sig, PyObject* const* slots, Pre&... pre) {
    Held<std::index_sequence<I...>, HeldType<P>...> held{{Param<P>::load(sig, slots, I)}...};
    (void)sig, (void)slots, (void)held;
    if constexpr (std::is_void_v<R>) {
      F(pre..., Param<P>::pass(static_cast<Slot<I, HeldType<P>>&>(held).value)...);
      return none().release();
    } else {
      return Out::of(F(pre..., Param<P>::pass(static_cast<Slot<I, HeldType<P>>&>(held).value)...));
    }
  }
  using Seq = std::index_sequence_for<P...>;
};

// A function: every parameter comes from the signature.
template <class F>
struct FunctionTraits;
template <class R, class... P>
struct FunctionTraits<R (*)(P...)> {
  using Ret = R;
  using Params = Body<R, P...>;
};

// A method: the first parameter is the receiver.
template <class F>
struct MethodTraits;
template <class R, class S, class... P>
struct MethodTraits<R (*)(S, P...)> {
  using Ret = R;
  using Self = S;
  using Params = Body<R, P...>;
};

// A module-level function or static method.
template <auto F>
PyObject* call_fast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  using T = FunctionTraits<decltype(F)>;
  const Signature& sig = *signature_of<F>();
  return guard<PyObject*>(
      nullptr,
      [&]() -> PyObject* {
        PyObject* slots[kMaxParams];
        bind(sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots);
        return T::Params::template call<F>(typename T::Params::Seq{}, sig, slots);
      },
      sig.qualname.c_str());
}

}  // namespace detail

// Defines the signature of body F, whose signature parameters are Params.
template <auto F, class Params>
void define_signature_of(std::string qualname, std::string_view text) {
  signature_of<F>() = define_signature(std::move(qualname), text,
                                       Params::raw ? std::nullopt : std::optional<std::size_t>(Params::arity));
}

template <auto F>
PyMethodDef function_def(const char* name, std::string_view sig, const char* doc, int extra_flags = 0,
                         std::string qualname = {}) {
  define_signature_of<F, typename detail::FunctionTraits<decltype(F)>::Params>(qualname.empty() ? name : qualname, sig);
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_fast<F>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc_with_signature(name, sig, doc)};
}

}  // namespace dizidoda::py
