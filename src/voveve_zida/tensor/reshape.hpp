#pragma once
// Shape operations: the members Tensor::reshape, reshaped, flattened, squeeze,
// unsqueeze, transpose, permute, concat and stack (declared with the type,
// defined in reshape.cpp). reshape, squeeze and unsqueeze consume the tensor
// and keep its element buffer; the others build new data.
#include "voveve_zida/tensor/tensor.hpp"
