#pragma once
// Pieces shared by the source files of the Tensor class (not by other binding
// modules): element conversion at the Python boundary, dispatch over the
// held element type, and the raw type slots of the operators.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dizidoda/tensor.hpp"
#include "voveve_zida/tensor/convert.hpp"
#include "voveve_zida/tensor/dtype.hpp"

namespace dizidoda::tensor {

using py::Instance;

// A Tensor that may be read now; one being changed counts as no tensor at all.
inline Instance<PyTensor>* readable_tensor(PyObject* o) {
  auto* inst = py::instance_of<PyTensor>(o);
  return inst && inst->borrow >= 0 ? inst : nullptr;
}

// The interpreter's float protocol, its exception unchanged.
inline double float_conversion(PyObject* o) { return py::from_py<double>(o); }

// A double as an element: f32 nearest, integers truncated and saturated, NaN -> 0.
template <class T>
T element_from(double v) {
  return voveve_zida::tensor::convert<T>(v);
}

// One element as a Python number: float for f64 and f32, int for i64 and i32.
template <class T>
PyObject* number_to_py(T v) {
  if constexpr (std::is_floating_point_v<T>) return PyFloat_FromDouble(static_cast<double>(v));
  else return PyLong_FromLongLong(static_cast<long long>(v));
}
template <class T>
py::Ref number_ref(T v) {
  return py::Ref::steal(number_to_py(v));
}

// Calls f(tensor) with the held tensor of its element type.
template <class F>
decltype(auto) dispatch(const TensorData& d, F&& f) {
  return std::visit(std::forward<F>(f), d);
}
template <class F>
decltype(auto) dispatch(TensorData& d, F&& f) {
  return std::visit(std::forward<F>(f), d);
}

using voveve_zida::tensor::Shape;

using voveve_zida::tensor::DType;
// TypeError "unsupported dtype '{}'; expected one of 'f64', 'f32', 'i64', 'i32'".
[[noreturn]] void unsupported_dtype(const std::string& name);

// Nested list of depth ndim (a bare number for a 0-d tensor), and the flat list.
py::Ref tolist_of(const TensorData& d);
py::Ref to_list_of(const TensorData& d);
// The element at a multi-index as a Python number; IndexOutOfBounds otherwise.
py::Ref element_at(const TensorData& d, const Shape& index);
// Stores value, converted to the element type, at a multi-index; nothing is
// written when the index is out of bounds.
void store(PyTensor& t, const Shape& index, double value);

// The operator slots (tensor_ops.cpp).
PyObject* slot_neg(PyObject* self) noexcept;
PyObject* slot_float(PyObject* self) noexcept;
PyObject* slot_int(PyObject* self) noexcept;
PyObject* slot_add(PyObject* a, PyObject* b) noexcept;
PyObject* slot_sub(PyObject* a, PyObject* b) noexcept;
PyObject* slot_mul(PyObject* a, PyObject* b) noexcept;
PyObject* slot_matmul(PyObject* a, PyObject* b) noexcept;
PyObject* slot_truediv(PyObject* a, PyObject* b) noexcept;
PyObject* slot_pow(PyObject* a, PyObject* b, PyObject* mod) noexcept;
PyObject* slot_richcompare(PyObject* a, PyObject* b, int op) noexcept;

}  // namespace dizidoda::tensor
