#pragma once
// Recurrent layers over flattened sequences: input [B, T*I], output [B, T*H]
// with every step's hidden state. Each forward call records one node whose
// closure back-propagates through all T steps with the weights as they were at
// that call. The hidden state (and the LSTM cell) starts at zero every call.
#include <cstddef>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::rnn {

// The record all three share: G gate blocks of H rows each in both weights
// and both biases (w_ih [G*H, I], w_hh [G*H, H], b_ih and b_hh [G*H]).
class Recurrent : public Layer {
 public:
  // [w_ih, w_hh, b_ih, b_hh].
  std::vector<Variable> parameters() const override;

  const Variable& w_ih() const noexcept { return w_ih_; }
  const Variable& w_hh() const noexcept { return w_hh_; }
  const Variable& b_ih() const noexcept { return b_ih_; }
  const Variable& b_hh() const noexcept { return b_hh_; }
  std::size_t input_size() const noexcept { return input_size_; }
  std::size_t hidden_size() const noexcept { return hidden_size_; }
  std::size_t seq_len() const noexcept { return seq_len_; }

 protected:
  // w_ih then w_hh drawn by xavier_uniform from rng, zero biases. Sizes whose
  // products cannot be held throw base::MemoryLimit.
  Recurrent(std::size_t gates, std::size_t input_size, std::size_t hidden_size, std::size_t seq_len,
            voveve_zida::random::Rng& rng);

  // ShapeMismatch {expected [0, I*T], got} unless x is [B, T*I]; returns B.
  std::size_t check_input(const Variable& x) const;

  Variable w_ih_, w_hh_, b_ih_, b_hh_;
  std::size_t input_size_, hidden_size_, seq_len_;
};

// h_t = tanh(x_t W_ih^T + h_{t-1} W_hh^T + b_ih + b_hh).
class SimpleRNN final : public Recurrent {
 public:
  SimpleRNN(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng);
  Variable forward(const Variable& x) const override;
};

// Gate blocks r, z, n; n = tanh(gi_n + r * gh_n) with b_hh's block inside gh_n;
// h = z * h_prev + (1 - z) * n.
class GRU final : public Recurrent {
 public:
  GRU(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng);
  Variable forward(const Variable& x) const override;
};

// Gate blocks i, f, g, o; c = g * i + f * c_prev; h = tanh(c) * o.
class LSTM final : public Recurrent {
 public:
  LSTM(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng);
  Variable forward(const Variable& x) const override;
};

}  // namespace ondrel_nn::layer::rnn
