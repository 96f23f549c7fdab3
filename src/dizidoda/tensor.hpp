#pragma once
// The Python class `Tensor`: one core tensor of element type f64, f32, i64 or
// i32, and the accessors through which every other binding module takes
// tensors from Python and hands them back.
#include <cstddef>
#include <variant>

#include "dizidoda/py.hpp"
#include "voveve_zida/error/error.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace dizidoda::tensor {

using voveve_zida::CoreError;
using voveve_zida::Tensor;

// The variant index is the dtype's position in "f64", "f32", "i64", "i32"
// (voveve_zida::tensor::DType).
using TensorData = std::variant<Tensor<double>, Tensor<float>, Tensor<std::int64_t>, Tensor<std::int32_t>>;

struct PyTensor {
  TensorData data;
};

// "f64", "f32", "i64" or "i32".
const char* dtype_name(const TensorData& d) noexcept;

// The held f64 tensor, borrowed; TypeError "expected dtype 'f64', got '{}'" otherwise.
const Tensor<double>& as_f64(const TensorData& d);
inline const Tensor<double>& as_f64(const PyTensor& t) { return as_f64(t.data); }

// New tensors converted element by element (f64 and f32 by the element conversion).
Tensor<double> to_f64(const TensorData& d);
Tensor<float> to_f32(const TensorData& d);

// A number or nested lists of numbers read as an f64 tensor (shape [] for a
// number, [0] for an empty list); ValueError for jagged lists.
Tensor<double> f64_from_nested(PyObject* data);

// TypeError "'{op}' requires a float dtype (f64 or f32), but tensor has dtype '{dtype}'".
[[noreturn]] void float_only_err(const char* op, const char* dtype);
// TypeError "dtype mismatch: left is '{}', right is '{}'".
[[noreturn]] void dtype_mismatch_err(const char* left, const char* right);

// A new Python Tensor holding the value.
py::Ref wrap(TensorData d);
template <class T>
py::Ref wrap(Tensor<T> t) {
  return wrap(TensorData(std::move(t)));
}

}  // namespace dizidoda::tensor

template <>
void dizidoda::py::define_class<dizidoda::tensor::PyTensor>(ClassBuilder<dizidoda::tensor::PyTensor>& c);
