/*
 * Turns Python objects into C++ integers, strings and boolean masks, and reports failures as
 * Python exceptions. Integers pass through index_of and then a range check against the target
 * type; sequences have their kind and length settled before items are converted. Each failure ends
 * in a thrown Error with the Python exception already pending, so callers need no return code to
 * test.
 */
#include "dizidoda/py/convert.hpp"

#include <limits>

namespace dizidoda::py {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

void conversion_error(PyObject* o, std::string_view target) {
  std::string m;
  m.append("'").append(Py_TYPE(o)->tp_name).append("' object cannot be converted to '").append(target).append("'");
  raise(PyExc_TypeError, m);
}

namespace {

// An int, or a bool since it subclasses int, is used as it stands; other objects go through
// __index__. A float has none, so PyNumber_Index returns null with TypeError set and steal throws.
Ref index_of(PyObject* o) {
  if (PyLong_Check(o)) return Ref::borrow(o);
  return Ref::steal(PyNumber_Index(o));
}

template <class I>
I narrow_signed(PyObject* o) {
  Ref i = index_of(o);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  // -1 is also a valid value, so only a pending exception marks failure. An int beyond long long
  // sets overflow without raising, which the next test handles: 2147483648 fits long long but
  // exceeds the int32 maximum of 2147483647.
  if (v == -1 && PyErr_Occurred()) throw Error{};
  if (overflow || v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
    overflow_error("Python int too large to convert to C integer");
  return static_cast<I>(v);
}

template <class U>
U narrow_unsigned(PyObject* o) {
  Ref i = index_of(o);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // The sentinel equals 2^64 - 1, itself a valid uint64. Negative input has already raised
  // OverflowError in CPython, while 256 for a uint8 gets past here and fails the check against
  // 255.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Error{};
  if (v > std::numeric_limits<U>::max()) overflow_error("Python int too large to convert to C integer");
  return static_cast<U>(v);
}

}  // namespace

std::int64_t From<std::int64_t>::convert(PyObject* o) { return narrow_signed<std::int64_t>(o); }
std::int32_t From<std::int32_t>::convert(PyObject* o) { return narrow_signed<std::int32_t>(o); }
std::uint64_t From<std::uint64_t>::convert(PyObject* o) { return narrow_unsigned<std::uint64_t>(o); }
std::uint32_t From<std::uint32_t>::convert(PyObject* o) { return narrow_unsigned<std::uint32_t>(o); }
std::uint16_t From<std::uint16_t>::convert(PyObject* o) { return narrow_unsigned<std::uint16_t>(o); }
std::uint8_t From<std::uint8_t>::convert(PyObject* o) { return narrow_unsigned<std::uint8_t>(o); }

std::string From<std::string>::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) conversion_error(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw Error{};
  // Passing the length keeps embedded NULs, and the copy outlives the buffer, which belongs to the
  // str.
  return std::string(s, static_cast<std::size_t>(n));
}

PyObject* const* tuple_items(PyObject* o, std::size_t n) {
  if (!PyTuple_Check(o)) conversion_error(o, "PyTuple");
  const auto got = static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  if (got != n)
    value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " + std::to_string(got));
  // The pointer leads into the tuple's own storage, so the items are borrowed and valid only while
  // the tuple lives.
  return PySequence_Fast_ITEMS(o);
}

bool is_numpy_bool(PyObject* o) {
  std::string_view name = Py_TYPE(o)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

bool flag(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // IsTrue may return -1 with an exception set, which check turns into Error.
  if (is_numpy_bool(o)) return check(PyObject_IsTrue(o)) == 1;
  conversion_error(o, "bool");
}

Flags From<Flags>::convert(PyObject* o) {
  Flags f;
  f.values.reserve(static_cast<std::size_t>(sequence_length(o)));
  for_each_item(o, [&](PyObject* item) { f.values.push_back(flag(item) ? 1 : 0); });
  return f;
}

Py_ssize_t sequence_length(PyObject* o) {
  // This comes first because a str also passes PySequence_Check.
  if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`");
  if (PyList_Check(o) || PyTuple_Check(o)) return PySequence_Fast_GET_SIZE(o);
  if (!PySequence_Check(o)) conversion_error(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw Error{};
  return n;
}

}  // namespace dizidoda::py
