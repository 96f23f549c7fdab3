#pragma once
// Self-attention over batches of fixed-length sequences, and the post-norm
// transformer encoder block built from it. A sequence batch is [batch,
// seq_len*d_model] (row b: the seq_len positions of sequence b, d_model
// features each); read as [batch*seq_len, d_model] (the flat form) it has one
// row per position. Head h owns the features [h*head_dim, (h+1)*head_dim).
// Every step is a differentiable node, so the input and every parameter
// receive their exact gradients.
#include <cstddef>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"
#include "ondrel_nn/layer/layernorm.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::attention {

// What the four attention layers share: projections q, k, v (d_model to
// kv_heads*head_dim for k and v) and out, all with bias, drawn in that order;
// no mask, no dropout, no mode.
class SelfAttention : public Layer {
 public:
  // x [batch, seq_len*d_model] to the same shape; any other shape is
  // ShapeMismatch {expected: [0, seq_len*d_model], got: x's shape}.
  Variable forward(const Variable& x) const override;
  // The flat form: x2d [batch*seq_len, d_model] to [batch*seq_len, d_model].
  Variable forward_flat(const Variable& x2d, std::size_t batch) const;
  // q, k, v, out: each weight followed by its bias.
  std::vector<Variable> parameters() const override;

  std::size_t num_heads() const noexcept { return num_heads_; }
  std::size_t num_kv_heads() const noexcept { return num_kv_heads_; }
  std::size_t d_model() const noexcept { return d_model_; }
  std::size_t head_dim() const noexcept { return head_dim_; }
  std::size_t seq_len() const noexcept { return seq_len_; }
  std::size_t block_size() const noexcept { return block_size_; }

  // The construction checks every attention layer starts with, in this
  // order: num_heads 0, then d_model not a multiple of num_heads
  // (InvalidParameter with fixed texts).
  static void check_heads(std::size_t d_model, std::size_t num_heads);

 protected:
  // The sizes were checked by the caller; block_size 0 is the whole-row kernel.
  SelfAttention(std::size_t d_model, std::size_t num_heads, std::size_t num_kv_heads, std::size_t seq_len,
                std::size_t block_size, voveve_zida::random::Rng& rng);

 private:
  // The flat input through the projections and the attention; the result
  // takes out_shape when one is given.
  Variable attend_flat(const Variable& x2d, std::size_t batch, variable::Shape out_shape) const;

  linear::Linear q_proj_, k_proj_, v_proj_, out_proj_;
  std::size_t num_heads_, num_kv_heads_, d_model_, head_dim_, seq_len_, block_size_;
};

// Every query head with its own key and value head.
class MultiHeadAttention final : public SelfAttention {
 public:
  // InvalidParameter for num_heads 0 or a d_model num_heads does not divide,
  // before anything is drawn from rng.
  MultiHeadAttention(std::size_t d_model, std::size_t num_heads, std::size_t seq_len, voveve_zida::random::Rng& rng);
};

// Post-norm: o = norm2(h + ff2(relu(ff1(h)))) with h = norm1(x + attention(x)).
class TransformerEncoderLayer final : public Layer {
 public:
  // The attention (its checks first), norm1, norm2, ff1 [d_model to d_ff],
  // ff2 [d_ff to d_model]; rng draws q, k, v, out, ff1, ff2.
  TransformerEncoderLayer(std::size_t d_model, std::size_t num_heads, std::size_t d_ff, std::size_t seq_len,
                          voveve_zida::random::Rng& rng);

  Variable forward(const Variable& x) const override;
  // The attention's 8, norm1 and norm2 (gamma, beta), ff1 and ff2 (weight, bias): 16.
  std::vector<Variable> parameters() const override;

 private:
  MultiHeadAttention self_attn_;
  layernorm::LayerNorm norm1_, norm2_;
  linear::Linear ff1_, ff2_;
  std::size_t seq_len_, d_model_, d_ff_;
};

// The batch size of a sequence batch x for a layer of seq_len positions of
// d_model features; ShapeMismatch {expected: [0, seq_len*d_model], got} when
// x is not [batch, seq_len*d_model].
std::size_t sequence_batch(const Variable& x, std::size_t seq_len, std::size_t d_model);

// x [batch, seq_len*d_model] in the flat form [batch*seq_len, d_model]: a
// reshape node when x takes a gradient, otherwise a leaf that takes none
// (nothing would flow back, and the projections skip the input's gradient).
Variable flat_form(const Variable& x, std::size_t batch, std::size_t seq_len, std::size_t d_model);

}  // namespace ondrel_nn::layer::attention
