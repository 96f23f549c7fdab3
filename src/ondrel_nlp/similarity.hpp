#pragma once
// Similarity measures between vectors, token sets and texts.
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_nlp::similarity {

// The cosine of the angle between two 1-D tensors of equal length; 0.0 when
// either has norm zero. Throws NlpError InvalidParameter otherwise.
double cosine_similarity(const voveve_zida::Tensor<double>& a, const voveve_zida::Tensor<double>& b);

// |A ∩ B| / |A ∪ B| of the distinct strings; 1.0 when both lists are empty.
double jaccard_similarity(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// 1 - distance / longer length in characters; 1.0 for two empty texts.
double edit_distance_normalized(std::string_view a, std::string_view b);

}  // namespace ondrel_nlp::similarity
