#pragma once
// Conversions between Python objects and C++ values, written once for every
// binding module. `from_py<T>` raises the conversion's own exception (TypeError
// for a wrong type, OverflowError for an integer out of range); `to_py` builds
// new objects.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/narrow.hpp"
#include "dizidoda/py/error.hpp"
#include "dizidoda/py/limits.hpp"

namespace dizidoda::py {

// The short type name of an object, as Python's own messages show it.
std::string type_name(PyObject* o);
// TypeError "'{type}' object cannot be converted to '{target}'".
[[noreturn]] void conversion_error(PyObject* o, std::string_view target);

template <class T>
struct From;  // static T convert(PyObject*)

template <class T>
T from_py(PyObject* o) {
  return From<T>::convert(o);
}

template <>
struct From<double> {
  // The float protocol: exact floats, then __float__, then __index__.
  static double convert(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw Error{};
    return v;
  }
};
template <>
struct From<float> {
  static float convert(PyObject* o) { return base::narrow_to_f32(From<double>::convert(o)); }
};
// Integers through the index protocol (int, bool, __index__; floats refused).
template <>
struct From<std::int64_t> {
  static std::int64_t convert(PyObject* o);
};
template <>
struct From<std::uint64_t> {
  static std::uint64_t convert(PyObject* o);
};
template <>
struct From<std::int32_t> {
  static std::int32_t convert(PyObject* o);
};
template <>
struct From<std::uint32_t> {
  static std::uint32_t convert(PyObject* o);
};
template <>
struct From<std::uint16_t> {
  static std::uint16_t convert(PyObject* o);
};
template <>
struct From<std::uint8_t> {
  static std::uint8_t convert(PyObject* o);
};
// Strict booleans: only True and False.
template <>
struct From<bool> {
  static bool convert(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    conversion_error(o, "bool");
  }
};
template <>
struct From<std::string> {
  static std::string convert(PyObject* o);
};

// Whether o is a NumPy boolean scalar (numpy.bool_, or numpy.bool since NumPy 2).
bool is_numpy_bool(PyObject* o);
// A mask flag: True, False or a NumPy boolean; anything else (integers
// included) is refused.
bool flag(PyObject* o);
// A sequence of mask flags, one byte per flag.
struct Flags {
  std::vector<std::uint8_t> values;
};
template <>
struct From<Flags> {
  static Flags convert(PyObject* o);
};
// A dict, borrowed; anything else is refused as not a 'PyDict'.
struct DictArg {
  PyObject* dict;
};
template <>
struct From<DictArg> {
  static DictArg convert(PyObject* o) {
    if (!PyDict_Check(o)) conversion_error(o, "PyDict");
    return DictArg{o};
  }
};
// Any object, borrowed as a new reference.
template <>
struct From<Ref> {
  static Ref convert(PyObject* o) { return Ref::borrow(o); }
};
template <class T>
struct From<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return From<T>::convert(o);
  }
};

// Calls f(item) for every item of a sequence (a str is refused).
template <class F>
void for_each_item(PyObject* o, F&& f);

// Checks that o is a sequence that is not a str; returns its length.
Py_ssize_t sequence_length(PyObject* o);

template <class T>
struct From<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    std::vector<T> out;
    const auto length = static_cast<std::size_t>(sequence_length(o));
    base::require_elements(length, sizeof(T));
    out.reserve(length);
    for_each_item(o, [&](PyObject* item) { out.push_back(From<T>::convert(item)); });
    return out;
  }
};
template <class V>
struct From<std::map<std::string, V>> {
  static std::map<std::string, V> convert(PyObject* o) {
    if (!PyDict_Check(o)) conversion_error(o, "dict");
    std::map<std::string, V> out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) out.emplace(From<std::string>::convert(k), From<V>::convert(v));
    return out;
  }
};

// The items of a tuple of exactly n elements. Anything but a tuple is a
// TypeError (not a 'PyTuple'; the binder names the argument); another length
// is a ValueError "expected tuple of length {n}, but got tuple of length {m}".
PyObject* const* tuple_items(PyObject* o, std::size_t n);

// A 2-tuple, its items converted left to right.
template <class A, class B>
struct From<std::pair<A, B>> {
  static std::pair<A, B> convert(PyObject* o) {
    PyObject* const* items = tuple_items(o, 2);
    A first = From<A>::convert(items[0]);
    return {std::move(first), From<B>::convert(items[1])};
  }
};

// Items converted between two questions to the host (Ctrl-C): converting
// tens of millions of items takes seconds.
inline constexpr Py_ssize_t kItemsPerCheck = Py_ssize_t{1} << 16;

// The items converted on this thread, counted across nested conversions: a
// list of 6,000 lists of 6,000 numbers asks as often as one list of 3.6·10^7.
inline thread_local base::CancelCounter converted_items{static_cast<std::uint64_t>(kItemsPerCheck)};

// `k` more items converted; asks the host once kItemsPerCheck have gone by.
inline void count_items(std::size_t k) { converted_items.add(k); }

template <class F>
void for_each_item(PyObject* o, F&& f) {
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // Items are re-read on every step: a conversion may run Python code that
    // shrinks the list.
    for (Py_ssize_t i0 = 0; i0 < PySequence_Fast_GET_SIZE(o); i0 += kItemsPerCheck) {
      Py_ssize_t i = i0;
      for (; i < i0 + kItemsPerCheck && i < PySequence_Fast_GET_SIZE(o); ++i) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(o, i));
        f(item.get());
      }
      count_items(static_cast<std::size_t>(i - i0));
    }
    return;
  }
  Py_ssize_t n = sequence_length(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    f(item.get());
    count_items(1);
  }
}

// ---- C++ to Python ----
inline Ref to_py(Ref r) { return r; }
inline Ref to_py(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref to_py(float v) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(v))); }
inline Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_py(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline Ref to_py(const char* s) { return to_py(std::string_view(s)); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Ref to_py(I v) {
  if constexpr (std::is_signed_v<I>)
    return Ref::steal(PyLong_FromLongLong(static_cast<long long>(v)));
  else
    return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}
template <class T>
Ref to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}
// A list of n items, item i made by item(i) (a Ref).
template <class F>
Ref list_of(std::size_t n, F&& item) {
  // An object and a slot per item, refused before any is made (the check is
  // a comparison for lists of fewer than about 10^5 items).
  if (base::bytes_for(n, 48) > base::kAlwaysServed) require_room_for(n, "a list of " + std::to_string(n) + " items");
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  const std::size_t per_check = static_cast<std::size_t>(kItemsPerCheck);
  for (std::size_t i0 = 0; i0 < n; i0 += per_check) {
    const std::size_t i1 = n - i0 < per_check ? n : i0 + per_check;
    for (std::size_t i = i0; i < i1; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item(i).release());
    count_items(i1 - i0);
  }
  return list;
}
template <class T>
Ref to_py(const std::vector<T>& v) {
  return list_of(v.size(), [&](std::size_t i) { return to_py(v[i]); });
}
template <class A, class B>
Ref to_py(const std::pair<A, B>& p) {
  Ref a = to_py(p.first), b = to_py(p.second);
  return Ref::steal(PyTuple_Pack(2, a.get(), b.get()));
}

// A dict of named results, built in insertion order.
class Dict {
 public:
  Dict() : d_(Ref::steal(PyDict_New())) {}
  template <class V>
  Dict& set(const char* key, V&& value) {
    Ref v = to_py(std::forward<V>(value));
    check(PyDict_SetItemString(d_.get(), key, v.get()));
    return *this;
  }
  Ref release() { return std::move(d_); }

 private:
  Ref d_;
};
inline Ref to_py(Dict d) { return d.release(); }

}  // namespace dizidoda::py
