#pragma once
// Indexing and selection: the members Tensor::slice, Tensor::select,
// Tensor::index_select and Tensor::masked_select (declared with the type,
// defined in indexing.cpp). Positions are unsigned; every result is a copy
// with row-major strides.
#include "voveve_zida/tensor/tensor.hpp"
