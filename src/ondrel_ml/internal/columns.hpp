#pragma once
// The selected columns of every row of x, for the feature selectors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::internal {

// x must be 2-D (DimensionMismatch {2, ndim}); an x lacking a selected column
// gives DimensionMismatch {fitted_width, x's width}. Result [n, columns.size()].
voveve_zida::Tensor<double> take_columns(const voveve_zida::Tensor<double>& x,
                                         const std::vector<std::uint64_t>& columns, std::size_t fitted_width);

}  // namespace ondrel_ml::internal
