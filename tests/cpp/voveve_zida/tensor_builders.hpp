#pragma once
// Short tensor builders and readers for the tensor-core tests.
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace tensor_test {

using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;

template <class T>
Tensor<T> make(std::vector<T> v, Shape shape) {
  return Tensor<T>::from_vec(std::move(v), std::move(shape));
}
template <class T>
Tensor<T> vec(std::vector<T> v) {
  const std::size_t n = v.size();
  return make(std::move(v), Shape{n});
}
// The elements in storage order.
template <class T>
std::vector<T> values(const Tensor<T>& t) {
  return std::vector<T>(t.as_slice().begin(), t.as_slice().end());
}

}  // namespace tensor_test
