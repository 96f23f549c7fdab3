#pragma once
// The text form of tensors ("tensor([1, 2.5, -3])") and the decimal text of
// single elements, which the Python bindings reuse for scalars.
#include <iosfwd>
#include <string>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor {

// Appends the decimal text of one element. Floats use the shortest digits
// that read back as the same value of their own type, laid out positionally
// (never an exponent): 1, 2.5, 0.0000001, -0, NaN, inf, -inf.
template <Scalar T>
void append_element(std::string& out, T value);

// Appends the text form of a tensor.
template <Scalar T>
void append_text(std::string& out, const Tensor<T>& t);

template <Scalar T>
std::string to_string(const Tensor<T>& t);

template <Scalar T>
std::ostream& operator<<(std::ostream& os, const Tensor<T>& t);

}  // namespace voveve_zida::tensor
