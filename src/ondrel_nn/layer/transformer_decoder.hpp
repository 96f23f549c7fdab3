#pragma once
// A transformer block of three sub-layers (self-attention, a second attention
// over the block's own intermediate sequence, a feed-forward network), each
// wrapped in a residual sum and a layer normalisation, pre-norm or post-norm.
// Sequence layout as in attention.hpp. Residual sums and layout changes are
// differentiable nodes, so the input and all 26 parameters receive their
// exact gradients.
#include <cstddef>
#include <vector>

#include "ondrel_nn/layer/attention.hpp"
#include "ondrel_nn/layer/layernorm.hpp"
#include "ondrel_nn/layer/sequential.hpp"

namespace ondrel_nn::layer::transformer_decoder {

class TransformerDecoderLayer final : public Layer {
 public:
  // self_attn (its checks first), cross_attn, the feed-forward Linear
  // [d_model to d_ff], ReLU, Linear [d_ff to d_model], then norm1..norm3; rng
  // draws the four projections of each attention, then the two feed-forward
  // weights.
  TransformerDecoderLayer(std::size_t d_model, std::size_t num_heads, std::size_t d_ff, std::size_t seq_len,
                          bool pre_norm, voveve_zida::random::Rng& rng);

  Variable forward(const Variable& x) const override { return forward_decoder(x); }
  // pre_norm: h1 = x + self_attn(norm1(x)), h2 = h1 + cross_attn(norm2(h1)),
  // out = h2 + ffn(norm3(h2)). Post-norm: h1 = norm1(x + self_attn(x)),
  // h2 = norm2(h1 + cross_attn(h1)), out = norm3(h2 + ffn(h2)). x must be
  // [batch, seq_len*d_model] (ShapeMismatch otherwise).
  Variable forward_decoder(const Variable& x) const;
  // self_attn's 8, cross_attn's 8, the feed-forward weights and biases (4),
  // gamma and beta of norm1, norm2, norm3 (6).
  std::vector<Variable> parameters() const override;
  // Passed to each feed-forward layer.
  void train() override { ffn_.train(); }
  void eval() override { ffn_.eval(); }

 private:
  attention::MultiHeadAttention self_attn_, cross_attn_;
  sequential::Sequential ffn_;
  layernorm::LayerNorm norm1_, norm2_, norm3_;
  std::size_t seq_len_, d_model_;
  bool pre_norm_;
};

}  // namespace ondrel_nn::layer::transformer_decoder
