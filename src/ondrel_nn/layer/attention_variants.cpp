/*
 * Each constructor only chooses a key/value head count and a block size for the shared attention
 * base, whose forward does the work. The helpers validate and then return one of those arguments,
 * so a refusal comes before the base constructor divides or draws.
 */
#include "ondrel_nn/layer/attention_variants.hpp"

namespace ondrel_nn::layer::attention_variants {

namespace {

std::size_t flash_block(std::size_t d_model, std::size_t num_heads, std::size_t block_size) {
  attention::SelfAttention::check_heads(d_model, num_heads);
  if (block_size == 0) throw NnError::invalid_parameter("block_size", "block_size must be > 0");
  return block_size;
}

// One key/value head for all query heads.
std::size_t one_kv_head(std::size_t d_model, std::size_t num_heads) {
  // The head count is checked even though the result is fixed, because the base divides d_model by
  // it.
  attention::SelfAttention::check_heads(d_model, num_heads);
  return 1;
}

std::size_t gqa_kv_heads(std::size_t d_model, std::size_t num_heads, std::size_t num_kv_heads) {
  if (num_heads == 0) throw NnError::invalid_parameter("num_heads", "num_heads must be > 0");
  if (num_kv_heads == 0) throw NnError::invalid_parameter("num_kv_heads", "num_kv_heads must be > 0");
  attention::SelfAttention::check_heads(d_model, num_heads);
  // With 8 query heads, 2 key/value heads give groups of 4, while 3 leave a remainder of 2 and are
  // refused; the zero test above keeps this remainder defined.
  if (num_heads % num_kv_heads != 0) {
    throw NnError::invalid_parameter("num_heads", "num_heads must be divisible by num_kv_heads");
  }
  return num_kv_heads;
}

}  // namespace

FlashAttention::FlashAttention(std::size_t d_model, std::size_t num_heads, std::size_t seq_len,
                               std::size_t block_size, voveve_zida::random::Rng& rng)
    : SelfAttention(d_model, num_heads, num_heads, seq_len, flash_block(d_model, num_heads, block_size), rng) {}

MultiQueryAttention::MultiQueryAttention(std::size_t d_model, std::size_t num_heads, std::size_t seq_len,
                                         voveve_zida::random::Rng& rng)
    : SelfAttention(d_model, num_heads, one_kv_head(d_model, num_heads), seq_len, 0, rng) {}

GroupedQueryAttention::GroupedQueryAttention(std::size_t d_model, std::size_t num_heads, std::size_t num_kv_heads,
                                             std::size_t seq_len, voveve_zida::random::Rng& rng)
    : SelfAttention(d_model, num_heads, gqa_kv_heads(d_model, num_heads, num_kv_heads), seq_len, 0, rng) {}

}  // namespace ondrel_nn::layer::attention_variants
