#pragma once
// Three variants of multi-head self-attention on the sequence layout of
// attention.hpp: the blocked kernel with an online softmax (no seq_len x
// seq_len score matrix in the forward pass), one key/value head shared by all
// query heads, and key/value heads shared by groups of query heads. Each
// refuses its sizes before anything is drawn from the generator.
#include <cstddef>

#include "ondrel_nn/layer/attention.hpp"

namespace ondrel_nn::layer::attention_variants {

class FlashAttention final : public attention::SelfAttention {
 public:
  // InvalidParameter, in this order: num_heads 0, d_model not a multiple of
  // num_heads, block_size 0.
  FlashAttention(std::size_t d_model, std::size_t num_heads, std::size_t seq_len, std::size_t block_size,
                 voveve_zida::random::Rng& rng);
};

// k_proj and v_proj map d_model to head_dim.
class MultiQueryAttention final : public attention::SelfAttention {
 public:
  // InvalidParameter, in this order: num_heads 0, d_model not a multiple of num_heads.
  MultiQueryAttention(std::size_t d_model, std::size_t num_heads, std::size_t seq_len, voveve_zida::random::Rng& rng);
};

// k_proj and v_proj map d_model to num_kv_heads*head_dim; query head h reads
// key/value head h / (num_heads / num_kv_heads).
class GroupedQueryAttention final : public attention::SelfAttention {
 public:
  // InvalidParameter, in this order: num_heads 0, num_kv_heads 0, d_model not
  // a multiple of num_heads, num_heads not a multiple of num_kv_heads.
  GroupedQueryAttention(std::size_t d_model, std::size_t num_heads, std::size_t num_kv_heads, std::size_t seq_len,
                        voveve_zida::random::Rng& rng);
};

}  // namespace ondrel_nn::layer::attention_variants
