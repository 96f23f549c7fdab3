#pragma once
// Position information for sequence models.
#include <cstddef>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::layer::positional {

// A constant leaf [seq_len, seq_len]: 1.0 at (i, j) where j <= i (allowed), 0.0
// above the diagonal (masked); it does not require gradients.
Variable causal_mask(std::size_t seq_len);

}  // namespace ondrel_nn::layer::positional
