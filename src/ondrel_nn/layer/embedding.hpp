#pragma once
// A learned lookup table: each number of a [B, S] input names a row of the
// table, and the output [B, S * dim] holds the S rows of each sequence end to
// end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::embedding {

// The table row a number names: rounded half away from zero, then refused
// (nullopt) when NaN, infinite, negative (-0.0 and every value in (-0.5, 0)
// included) or at least 2^64.
std::optional<std::uint64_t> index_of(double value) noexcept;

class Embedding final : public Layer {
 public:
  // weight [num_embeddings, embedding_dim] drawn by xavier_uniform.
  Embedding(std::size_t num_embeddings, std::size_t embedding_dim, voveve_zida::random::Rng& rng);

  // Not 2-D: ShapeMismatch {expected: [0, 0]}. The first element (row-major)
  // that index_of refuses: IndexOutOfBounds {index: 0, len: num_embeddings};
  // an index of num_embeddings or more: IndexOutOfBounds {index, len}. The
  // gradient goes to the looked-up table rows; the input's is zeros.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {weight_}; }

 private:
  Variable weight_;
  std::size_t num_embeddings_;
  std::size_t embedding_dim_;
};

}  // namespace ondrel_nn::layer::embedding
