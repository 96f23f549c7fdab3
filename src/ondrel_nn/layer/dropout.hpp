#pragma once
// Zeroes random elements while training and scales the others by 1 / (1 - p),
// drawing from a generator of its own.
#include <cstdint>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::dropout {

class Dropout final : public Layer {
 public:
  // Any p is accepted: p <= 0 drops nothing, p >= 1 drops everything.
  Dropout(double p, std::uint64_t seed) : p_(p), rng_(seed) {}

  // Training: one uniform draw u per element in row-major order; the element
  // is dropped (0, whatever it held) when p > u, else multiplied by
  // 1 / (1 - p); the gradient is g times the same mask. Evaluation: x itself,
  // no draw.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {}; }
  void train() override { training_ = true; }
  void eval() override { training_ = false; }

  double p() const noexcept { return p_; }
  bool training() const noexcept { return training_; }

 private:
  double p_;
  // Advanced by forward through a shared reference; layers are used by one
  // thread at a time and a pass never re-enters its own layer.
  mutable voveve_zida::random::Rng rng_;
  bool training_ = true;
};

}  // namespace ondrel_nn::layer::dropout
