// The Python class Tensor: its type, constructor, conversions between Python
// values and tensors, and the special methods that are not operators.
#include "dizidoda/tensor.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "dizidoda/py/limits.hpp"
#include "dizidoda/tensor_impl.hpp"
#include "voveve_zida/error/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/display.hpp"

namespace dizidoda::tensor {

const char* dtype_name(const TensorData& d) noexcept {
  return voveve_zida::tensor::dtype_name(static_cast<DType>(d.index())).data();
}

const Tensor<double>& as_f64(const TensorData& d) {
  if (auto* t = std::get_if<Tensor<double>>(&d)) return *t;
  py::type_error(std::string("expected dtype 'f64', got '") + dtype_name(d) + "'");
}

Tensor<double> to_f64(const TensorData& d) {
  return dispatch(d, []<class T>(const Tensor<T>& t) {
    if constexpr (std::is_same_v<T, double>) return t;
    else return t.template cast<double>();
  });
}

Tensor<float> to_f32(const TensorData& d) {
  return dispatch(d, []<class T>(const Tensor<T>& t) {
    if constexpr (std::is_same_v<T, float>) return t;
    else return t.template cast<float>();
  });
}

void float_only_err(const char* op, const char* dtype) {
  py::type_error(std::string("'") + op + "' requires a float dtype (f64 or f32), but tensor has dtype '" + dtype +
                 "'");
}

void dtype_mismatch_err(const char* left, const char* right) {
  py::type_error(std::string("dtype mismatch: left is '") + left + "', right is '" + right + "'");
}

py::Ref wrap(TensorData d) { return py::wrap(PyTensor{std::move(d)}); }

using voveve_zida::tensor::Shape;

void unsupported_dtype(const std::string& name) {
  py::type_error("unsupported dtype '" + name + "'; expected one of 'f64', 'f32', 'i64', 'i32'");
}

namespace {

// ---- Python values to elements ----

// Reads one Python number as an element. Floats go through the float
// protocol; Python ints and other integers (anything with __index__) become
// integer elements exactly (saturated at the
// type's bounds), not through a double that would round them beyond 2^53.
template <class T>
T read_element(PyObject* o) {
  if constexpr (std::is_integral_v<T>) {
    if (PyLong_Check(o) || PyIndex_Check(o)) {
      // NumPy integer scalars are exact integers too: read them through
      // their index protocol, never through a double.
      py::Ref i = PyLong_Check(o) ? py::Ref::borrow(o) : py::Ref::steal(PyNumber_Index(o));
      if (!i) throw py::Error{};
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
      if (v == -1 && !overflow && PyErr_Occurred()) throw py::Error{};
      if (overflow) return overflow > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
      return static_cast<T>(std::clamp<long long>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
    return element_from<T>(float_conversion(o));
  } else {
    if (PyFloat_CheckExact(o)) return element_from<T>(PyFloat_AS_DOUBLE(o));
    return element_from<T>(float_conversion(o));
  }
}

// Nested Python lists to row-major values and a shape; the first failure raises.
template <class T>
void nested_list_to_flat(PyObject* v, std::vector<T>& out, Shape& shape, base::CancelCounter& cancel) {
  if (!PyList_Check(v)) {
    out.push_back(read_element<T>(v));
    shape.clear();
    return;
  }
  const Py_ssize_t n = PyList_GET_SIZE(v);
  if (n == 0) {
    shape.assign(1, 0);
    return;
  }
  if (PyList_Check(PyList_GET_ITEM(v, 0))) {
    // Deeply nested input must end in RecursionError, not a stack overflow.
    if (Py_EnterRecursiveCall(" while converting nested lists to a tensor")) throw py::Error{};
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    Shape reference, item_shape;
    Py_ssize_t i = 0;
    // The size is re-read each step: a conversion may run Python code that shrinks the list.
    for (; i < n && i < PyList_GET_SIZE(v); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GET_ITEM(v, i));
      nested_list_to_flat(item.get(), out, i == 0 ? reference : item_shape, cancel);
      if (i > 0 && item_shape != reference)
        py::value_error("jagged nested lists are not supported; all sub-lists must have the same shape");
    }
    shape.assign(1, static_cast<std::size_t>(i));
    shape.insert(shape.end(), reference.begin(), reference.end());
    return;
  }
  // Without a buffer sized from the whole shape, only the outermost flat list
  // sizes it: reserving exactly per sub-list would defeat the vector's
  // geometric growth. Like every result buffer, a large one asks for huge
  // pages: later element loops read it with far fewer TLB misses.
  if (out.capacity() == 0) out = voveve_zida::tensor::buffer::reserved<T>(static_cast<std::size_t>(n));
  Py_ssize_t i = 0;
  for (Py_ssize_t i0 = 0; i0 < n && i0 < PyList_GET_SIZE(v); i0 += py::kItemsPerCheck) {
    const Py_ssize_t i1 = std::min(n, i0 + py::kItemsPerCheck);
    cancel.add(static_cast<std::uint64_t>(i1 - i0));
    for (i = i0; i < i1 && i < PyList_GET_SIZE(v); ++i) {
      PyObject* item = PyList_GET_ITEM(v, i);
      if (PyFloat_CheckExact(item)) {
        out.push_back(element_from<T>(PyFloat_AS_DOUBLE(item)));
      } else {
        py::Ref hold = py::Ref::borrow(item);
        out.push_back(read_element<T>(hold.get()));
      }
    }
  }
  shape.assign(1, static_cast<std::size_t>(i));
}

// The shape the nested lists have when they are regular: the sizes along the
// first items, checked against every list above the innermost level (the
// numbers themselves are not looked at). Nothing when some list differs or a
// level mixes lists with other values: the conversion then reports that.
class NestedShape {
 public:
  std::optional<Shape> of(PyObject* v) {
    Shape dims;
    if (!PyList_Check(v)) return dims;
    for (PyObject* o = v; PyList_Check(o); o = PyList_GET_ITEM(o, 0)) {
      dims.push_back(static_cast<std::size_t>(PyList_GET_SIZE(o)));
      if (PyList_GET_SIZE(o) == 0) break;
    }
    if (!regular(v, dims, 0)) return std::nullopt;
    return dims;
  }

 private:
  bool regular(PyObject* v, const Shape& dims, std::size_t depth) {
    if (!PyList_Check(v) || static_cast<std::size_t>(PyList_GET_SIZE(v)) != dims[depth]) return false;
    if (depth + 1 == dims.size() || dims[depth] == 0) return true;
    if (Py_EnterRecursiveCall(" while converting nested lists to a tensor")) throw py::Error{};
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    cancel_.add(dims[depth]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
      if (!regular(PyList_GET_ITEM(v, i), dims, depth + 1)) return false;
    return true;
  }

  base::CancelCounter cancel_;
};

template <class T>
Tensor<T> tensor_from_python(PyObject* data, const std::optional<Shape>& shape) {
  std::vector<T> values;
  if (!shape) {
    // Regular nested lists give their element count before any is read: a
    // shape no memory can hold is refused at once, and the buffer is
    // reserved whole.
    if (const std::optional<Shape> dims = NestedShape().of(data); dims && !dims->empty()) {
      std::uint64_t count = 1;
      for (const std::size_t d : *dims) count = d == 0 ? 0 : base::bytes_for(count, d);
      base::require_memory(base::bytes_for(count, sizeof(T)),
                           "a tensor of shape " + voveve_zida::error::list_form(*dims));
      values = voveve_zida::tensor::buffer::reserved<T>(static_cast<std::size_t>(count));
    }
    Shape s;
    base::CancelCounter cancel;
    nested_list_to_flat<T>(data, values, s, cancel);
    if (s.empty()) return Tensor<T>::scalar(values.at(0));
    return Tensor<T>::from_vec(std::move(values), std::move(s));
  }
  values = voveve_zida::tensor::buffer::reserved<T>(static_cast<std::size_t>(py::sequence_length(data)));
  py::for_each_item(data, [&](PyObject* item) { values.push_back(read_element<T>(item)); });
  if (shape->empty()) {
    // A 0-d tensor needs one value; with none the shape cannot hold the data.
    if (values.empty()) throw CoreError::invalid_shape({}, "shape product does not match data length");
    return Tensor<T>::scalar(values[0]);
  }
  return Tensor<T>::from_vec(std::move(values), *shape);
}

// ---- elements to Python values ----

template <class T>
py::Ref flat_list(const T* data, std::size_t n) {
  return py::list_of(n, [&](std::size_t i) { return number_ref(data[i]); });
}

template <class T>
py::Ref nested_list(const T* data, std::span<const std::size_t> shape) {
  if (shape.empty()) return number_ref(data[0]);
  if (shape.size() == 1) return flat_list(data, shape[0]);
  if (Py_EnterRecursiveCall(" while converting a tensor to nested lists")) throw py::Error{};
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  std::size_t chunk = 1;
  for (std::size_t s : shape.subspan(1)) chunk *= s;  // fits: the tensor holds chunk * shape[0] elements
  if (shape[0] > static_cast<std::size_t>(PY_SSIZE_T_MAX)) py::overflow_error("tensor is too large for a list");
  return py::list_of(shape[0], [&](std::size_t k) { return nested_list(data + k * chunk, shape.subspan(1)); });
}

}  // namespace

namespace {

// A Python number and a list slot per element, refused before any is made.
void require_room_for_list(std::size_t n) {
  py::require_room_for(n, "a list of " + std::to_string(n) + " tensor elements");
}

}  // namespace

py::Ref tolist_of(const TensorData& d) {
  return dispatch(d, [](const auto& t) {
    require_room_for_list(t.numel());
    return nested_list(t.raw(), std::span<const std::size_t>(t.shape()));
  });
}

py::Ref to_list_of(const TensorData& d) {
  return dispatch(d, [](const auto& t) {
    require_room_for_list(t.numel());
    return flat_list(t.raw(), t.numel());
  });
}

py::Ref element_at(const TensorData& d, const Shape& index) {
  return dispatch(d, [&](const auto& t) { return number_ref(t.get(index)); });
}

void store(PyTensor& t, const Shape& index, double value) {
  dispatch(t.data, [&]<class T>(Tensor<T>& x) { x.raw_mut()[x.flat_index(index)] = element_from<T>(value); });
}

namespace {

// ---- constructor and special methods ----

PyTensor make(PyObject* data, std::optional<Shape> shape, std::optional<std::string> dtype) {
  const std::string name = dtype.value_or("f64");
  const std::optional<DType> named = voveve_zida::tensor::dtype_named(name);
  TensorData d = voveve_zida::tensor::with_dtype(
      named.value_or(DType::F64), [&]<class T>(T) { return TensorData(tensor_from_python<T>(data, shape)); });
  if (!named) unsupported_dtype(name);
  return PyTensor{std::move(d)};
}

Py_ssize_t slot_len(PyObject* self) noexcept {
  return py::guard<Py_ssize_t>(-1, [&] {
    py::Shared<PyTensor> t(py::instance_of<PyTensor>(self));
    return dispatch(t->data, [](const auto& x) -> Py_ssize_t {
      if (x.ndim() == 0) return 0;
      if (x.shape()[0] > static_cast<std::size_t>(PY_SSIZE_T_MAX)) py::overflow_error("tensor length does not fit in an index");
      return static_cast<Py_ssize_t>(x.shape()[0]);
    });
  }, "Tensor.__len__");
}

int slot_bool(PyObject* self) noexcept {
  return py::guard<int>(-1, [&] {
    py::Shared<PyTensor> t(py::instance_of<PyTensor>(self));
    return dispatch(t->data, [](const auto& x) -> int {
      if (x.numel() != 1) py::value_error("truth value of a tensor with more than one element is ambiguous");
      return x.raw()[0] != 0 ? 1 : 0;
    });
  }, "Tensor.__bool__");
}

PyObject* slot_iter(PyObject* self) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    py::Shared<PyTensor> t(py::instance_of<PyTensor>(self));
    py::Ref items = dispatch(t->data, [](const auto& x) -> py::Ref {
      if (x.ndim() == 0) py::type_error("cannot iterate over a 0-d tensor");
      if (x.ndim() == 1) return flat_list(x.raw(), x.numel());
      if (x.shape()[0] > static_cast<std::size_t>(PY_SSIZE_T_MAX)) py::overflow_error("tensor is too large to iterate");
      return py::list_of(x.shape()[0], [&](std::size_t k) { return wrap(x.select(0, k)); });
    });
    return py::check(PyObject_GetIter(items.get()));
  }, "Tensor.__iter__");
}

std::string repr(const PyTensor& t) {
  std::string text = dispatch(t.data, [](const auto& x) { return voveve_zida::tensor::to_string(x); });
  if (t.data.index() != 0) text.append(" (dtype=").append(dtype_name(t.data)).append(")");
  return text;
}

// Converts one argument-like object; a TypeError names the argument.
template <class T>
T convert_named(PyObject* o, const char* name) {
  try {
    return py::from_py<T>(o);
  } catch (const py::Error&) {
    py::reraise_for_argument(name);
  }
}

int slot_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  return py::guard<int>(-1, [&] {
    if (!value) py::raise(PyExc_NotImplementedError, "can't delete item");
    py::Exclusive<PyTensor> t(py::instance_of<PyTensor>(self));
    auto index = convert_named<Shape>(key, "key");
    double v = convert_named<double>(value, "value");
    store(*t, index, v);
    return 0;
  }, "Tensor.__setitem__");
}

// A Python position against an axis size; negative positions count from the end.
std::size_t normalize_index(std::int64_t index, std::size_t size) {
  const bool fits = size <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  std::int64_t i = index;
  if (index < 0 && fits) i = index + static_cast<std::int64_t>(size);
  if (i < 0 || (fits && i >= static_cast<std::int64_t>(size)))
    py::index_error("index " + std::to_string(index) + " is out of bounds for axis with size " + std::to_string(size));
  return static_cast<std::size_t>(i);
}

[[noreturn]] void bad_subscript() { py::type_error("tensor indices must be integers or tuples of integers"); }

// A key item as a signed 64-bit position, or nothing.
std::optional<std::int64_t> position_of(PyObject* o) {
  if (!PyIndex_Check(o)) return std::nullopt;
  py::Ref i = py::Ref::steal(PyNumber_Index(o));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  if (v == -1 && !overflow && PyErr_Occurred()) throw py::Error{};
  if (overflow) return std::nullopt;
  return v;
}

[[noreturn]] void too_many_indices(std::size_t given, std::size_t ndim) {
  py::index_error("too many indices for tensor: tensor is " + std::to_string(ndim) + "-dimensional, but " +
                  std::to_string(given) + " were indexed");
}

PyObject* slot_subscript(PyObject* self, PyObject* key) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    py::Shared<PyTensor> t(py::instance_of<PyTensor>(self));
    if (auto p = position_of(key)) {
      return dispatch(t->data, [&](const auto& x) -> py::Ref {
        if (x.ndim() == 0) too_many_indices(1, 0);
        std::size_t i = normalize_index(*p, x.shape()[0]);
        if (x.ndim() == 1) return number_ref(x.raw()[i]);
        return wrap(x.select(0, i));
      }).release();
    }
    if (PyUnicode_Check(key) || !PySequence_Check(key)) bad_subscript();
    py::Ref items = py::Ref::steal(PySequence_Tuple(key));
    std::vector<std::int64_t> positions;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.get()); ++k) {
      auto p = position_of(PyTuple_GET_ITEM(items.get(), k));
      if (!p) bad_subscript();
      positions.push_back(*p);
    }
    return dispatch(t->data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
      if (positions.size() > x.ndim()) too_many_indices(positions.size(), x.ndim());
      if (positions.size() == x.ndim()) {
        Shape index(positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) index[k] = normalize_index(positions[k], x.shape()[k]);
        return number_ref(x.get(index));
      }
      Tensor<T> current = x;
      for (std::int64_t p : positions) current = current.select(0, normalize_index(p, current.shape()[0]));
      return wrap(std::move(current));
    }).release();
  }, "Tensor.__getitem__");
}

}  // namespace

Tensor<double> f64_from_nested(PyObject* data) { return tensor_from_python<double>(data, std::nullopt); }

// The method bodies of the class (tensor_methods.cpp).
void add_methods(py::ClassBuilder<PyTensor>& c);

}  // namespace dizidoda::tensor

namespace dtensor = dizidoda::tensor;

template <>
void dizidoda::py::define_class<dtensor::PyTensor>(ClassBuilder<dtensor::PyTensor>& c) {
  c.name("Tensor");
  c.doc("(data, shape=None, dtype=None)",
        "A multidimensional tensor supporting multiple element types.\n\n"
        "Supported dtypes: ``\"f64\"`` (default), ``\"f32\"``, ``\"i64\"``, ``\"i32\"``.\n\n"
        "Constructors accept an optional ``dtype`` parameter.  When omitted the\n"
        "tensor is created with ``f64`` elements for backward compatibility.");
  c.constructor<&dtensor::make>();
  dtensor::add_methods(c);
  c.slot(Py_nb_negative, reinterpret_cast<void*>(&dtensor::slot_neg));  // __neg__
  c.slot(Py_mp_length, reinterpret_cast<void*>(&dtensor::slot_len));  // __len__
  c.slot(Py_nb_bool, reinterpret_cast<void*>(&dtensor::slot_bool));  // __bool__
  c.slot(Py_nb_float, reinterpret_cast<void*>(&dtensor::slot_float));  // __float__
  c.slot(Py_nb_int, reinterpret_cast<void*>(&dtensor::slot_int));  // __int__
  c.slot(Py_mp_subscript, reinterpret_cast<void*>(&dtensor::slot_subscript));  // __getitem__
  c.slot(Py_tp_iter, reinterpret_cast<void*>(&dtensor::slot_iter));  // __iter__
  c.repr<&dtensor::repr>();
  c.slot(Py_mp_ass_subscript, reinterpret_cast<void*>(&dtensor::slot_ass_subscript));  // __setitem__, __delitem__
  c.slot(Py_nb_add, reinterpret_cast<void*>(&dtensor::slot_add));  // __add__ and __radd__
  c.slot(Py_nb_subtract, reinterpret_cast<void*>(&dtensor::slot_sub));  // __sub__ and __rsub__
  c.slot(Py_nb_multiply, reinterpret_cast<void*>(&dtensor::slot_mul));  // __mul__ and __rmul__
  c.slot(Py_nb_matrix_multiply, reinterpret_cast<void*>(&dtensor::slot_matmul));  // __matmul__
  c.slot(Py_nb_true_divide, reinterpret_cast<void*>(&dtensor::slot_truediv));  // __truediv__ and __rtruediv__
  c.slot(Py_nb_power, reinterpret_cast<void*>(&dtensor::slot_pow));  // __pow__
  c.slot(Py_tp_richcompare, reinterpret_cast<void*>(&dtensor::slot_richcompare));  // __eq__, __ne__
}
