#pragma once
// The three-layer network of the continuous-control agents (critics and the
// TD3 actor): Linear(in, 64), ReLU, Linear(64, 64), ReLU, Linear(64, out),
// drawn in layer order, with the value copies and blends their target
// networks follow.
#include <cstddef>
#include <span>
#include <vector>

#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_rl/replay_continuous.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::algorithms::mlp {

using ondrel_nn::Variable;
using ondrel_nn::layer::linear::Linear;

class Mlp {
 public:
  Mlp(std::size_t in, std::size_t out, voveve_zida::random::Rng& rng);
  // A network error is RlError EnvironmentError with its display text.
  Variable forward(const Variable& x) const;
  // Each layer's weight then bias, in layer order.
  std::vector<Variable> parameters() const;
  // Pairwise, up to the shorter list: each value replaced by a copy of the source's.
  void copy_weights_from(const Mlp& source) const;
  // Pairwise: target·(1 − tau) + source·tau element by element, shaped like
  // the target; a pair whose element counts differ is left as it is.
  void soft_update_from(const Mlp& source, double tau) const;

  Linear l1, l2, l3;
};

// The critics' input: [state | action] as one row.
std::vector<double> concat_state_action(std::span<const double> state, std::span<const double> action);

// A critic's single output for one input row.
double critic_value(const Mlp& q, std::vector<double> input);

// One critic update: mse_loss of the critic's outputs on the batch's
// (state | action) rows, one sample per evaluation, stacked against the
// constant targets y; one Adam step. Returns the loss.
double critic_step(const Mlp& q, ondrel_nn::optim::adam::Adam& opt, const ContinuousBatch& batch,
                   const std::vector<double>& y);

}  // namespace ondrel_rl::algorithms::mlp
