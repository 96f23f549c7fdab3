#pragma once
// Position information for sequence models. All three work on the flattened
// sequence layout [batch, seq_len * d_model]: row b is sequence b, and columns
// s * d_model .. s * d_model + d_model - 1 hold the features of position s.
#include <cstddef>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::positional {

// Adds a fixed table of sines and cosines. Row p, column j of the table holds
// sin(p / w) for even j and cos(p / w) for odd j, w = 10000^a with
// a = (2 * floor(j / 2)) / d_model in double precision: features 2k and 2k + 1
// share one frequency.
class SinusoidalPositionalEncoding final : public Layer {
 public:
  // Builds the [max_len, d_model] table once; zero sizes are accepted. A table
  // that cannot be held throws base::MemoryLimit (the size is multiplied checked).
  SinusoidalPositionalEncoding(std::size_t d_model, std::size_t max_len);

  // x [batch, seq_len * d_model] plus the first seq_len table rows, added to
  // every row; the gradient passes through unchanged. Refusals, in order:
  // x not 2-D (ShapeMismatch {[0, 0], x}); d_model 0 (InvalidParameter
  // "d_model"); width not a multiple of d_model (ShapeMismatch {[batch,
  // d_model], x}); seq_len > max_len (InvalidParameter "seq_len").
  Variable forward(const Variable& x) const override;
  // The table is a constant, not a parameter.
  std::vector<Variable> parameters() const override { return {}; }

  const Variable& encoding() const noexcept { return encoding_; }
  std::size_t d_model() const noexcept { return d_model_; }
  std::size_t max_len() const noexcept { return max_len_; }

 private:
  Variable encoding_;
  std::size_t d_model_;
  std::size_t max_len_;
};

// Rotary encoding: rotates every adjacent feature pair (2i, 2i + 1) of
// position p by theta = p / base^((2i) / d_model). Not a Layer: it needs the
// sequence length.
class RotaryPositionalEncoding {
 public:
  // InvalidParameter (`d_model`) for an odd d_model: every feature needs its pair.
  RotaryPositionalEncoding(std::size_t d_model, double base);

  // x must be [batch, d_model * seq_len]: otherwise ShapeMismatch {[0,
  // d_model * seq_len], x}. The backward rotates each gradient pair back.
  Variable apply(const Variable& x, std::size_t seq_len) const;

  std::size_t d_model() const noexcept { return d_model_; }
  double base() const noexcept { return base_; }

 private:
  std::size_t d_model_;
  double base_;
};

// A constant leaf [seq_len, seq_len]: 1.0 at (i, j) where j <= i (allowed), 0.0
// above the diagonal (masked); it does not require gradients.
Variable causal_mask(std::size_t seq_len);

}  // namespace ondrel_nn::layer::positional
