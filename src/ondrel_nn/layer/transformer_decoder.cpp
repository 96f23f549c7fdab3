/*
 * Runs one decoder block as three residual steps on a flat form of the sequence and restores the
 * batch layout at the end. The attentions take the batch count beside the flat tensor, while the
 * norms and the feed-forward stack take the tensor alone.
 */
#include "ondrel_nn/layer/transformer_decoder.hpp"

#include <initializer_list>
#include <memory>
#include <utility>

#include "ondrel_nn/layer/activation.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/ops.hpp"

namespace ondrel_nn::layer::transformer_decoder {

namespace {

// The separate push_back statements fix the order of the rng draws: the widening Linear first,
// then the narrowing one.
sequential::Sequential feed_forward(std::size_t d_model, std::size_t d_ff, voveve_zida::random::Rng& rng) {
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<linear::Linear>(d_model, d_ff, true, rng));
  layers.push_back(std::make_unique<activation::ReLU>());
  layers.push_back(std::make_unique<linear::Linear>(d_ff, d_model, true, rng));
  return sequential::Sequential(std::move(layers));
}

}  // namespace

// Members are built in declaration order, so moving self_attn_, cross_attn_ or ffn_ in the class
// would change which weights a given rng state produces.
TransformerDecoderLayer::TransformerDecoderLayer(std::size_t d_model, std::size_t num_heads, std::size_t d_ff,
                                                 std::size_t seq_len, bool pre_norm, voveve_zida::random::Rng& rng)
    : self_attn_(d_model, num_heads, seq_len, rng),
      cross_attn_(d_model, num_heads, seq_len, rng),
      ffn_(feed_forward(d_model, d_ff, rng)),
      norm1_(d_model),
      norm2_(d_model),
      norm3_(d_model),
      seq_len_(seq_len),
      d_model_(d_model),
      pre_norm_(pre_norm) {}

// Everything runs on the flat form; the attentions take it directly.
Variable TransformerDecoderLayer::forward_decoder(const Variable& x) const {
  const std::size_t batch = attention::sequence_batch(x, seq_len_, d_model_);
  Variable flat = attention::flat_form(x, batch, seq_len_, d_model_);
  Variable out = [&] {
    // The residual branch carries the unnormalised value here; in the post-norm path the sum
    // itself is normalised.
    if (pre_norm_) {
      Variable h1 = ops::add(flat, self_attn_.forward_flat(norm1_.forward(flat), batch));
      Variable h2 = ops::add(h1, cross_attn_.forward_flat(norm2_.forward(h1), batch));
      return ops::add(h2, ffn_.forward(norm3_.forward(h2)));
    }
    Variable h1 = norm1_.forward(ops::add(flat, self_attn_.forward_flat(flat, batch)));
    Variable h2 = norm2_.forward(ops::add(h1, cross_attn_.forward_flat(h1, batch)));
    return norm3_.forward(ops::add(h2, ffn_.forward(h2)));
  }();
  // Gives the output the same shape that forward_decoder accepts, so blocks can be stacked.
  return ops::reshape(out, {batch, seq_len_ * d_model_});
}

std::vector<Variable> TransformerDecoderLayer::parameters() const {
  std::vector<Variable> params = self_attn_.parameters();
  for (const Layer* l : std::initializer_list<const Layer*>{&cross_attn_, &ffn_, &norm1_, &norm2_, &norm3_}) {
    for (Variable& v : l->parameters()) params.push_back(std::move(v));
  }
  return params;
}

}  // namespace ondrel_nn::layer::transformer_decoder
