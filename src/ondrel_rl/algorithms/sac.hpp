#pragma once
// Soft actor-critic for continuous actions: a Gaussian policy squashed by
// tanh, two critics with soft-updated targets, a fixed entropy weight alpha.
// Every network evaluation is one sample ([1, n]); the critic losses are
// formed over the stacked per-sample outputs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_rl/algorithms/mlp.hpp"
#include "ondrel_rl/replay_continuous.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::algorithms::sac {

using ondrel_nn::Variable;
using ondrel_nn::layer::linear::Linear;
// fc1 (state_dim + action_dim -> 64), fc2, fc3 (64 -> 1).
using QNetwork = mlp::Mlp;

struct SacConfig {
  double learning_rate;
  double gamma;
  double tau;
  double alpha;
  std::size_t batch_size;
  std::size_t buffer_capacity;
  std::uint64_t seed;
};

class PolicyNetwork {
 public:
  // fc1 (state_dim -> 64), fc2 (64 -> 64), mean_head and log_std_head
  // (64 -> action_dim), drawn in this order.
  PolicyNetwork(std::size_t state_dim, std::size_t action_dim, voveve_zida::random::Rng& rng);
  // (mean, log_std), each [batch, action_dim]; no clamping here.
  std::pair<Variable, Variable> forward(const Variable& x) const;
  std::vector<Variable> parameters() const;

  Linear fc1, fc2, mean_head, log_std_head;
};

// The log-std range of the policy's Gaussian.
inline constexpr double kLogStdMin = -20.0;
inline constexpr double kLogStdMax = 2.0;
// ½ ln 2π, of the Gaussian log-density.
inline constexpr double kHalfLnTwoPi = 0.9189385332046727;

class SacAgent {
 public:
  // RlError InvalidParameter "state_dim must be > 0", then
  // "action_dim must be > 0", then the buffer's "capacity must be > 0".
  SacAgent(std::size_t state_dim, std::size_t action_dim, SacConfig config);

  // tanh(mean + exp(clamp(log_std, -20, 2)) · z) with one normal draw z per
  // component, in component order.
  std::vector<double> select_action(std::span<const double> state);
  // 0.0 without any change while the buffer holds fewer than batch_size;
  // otherwise both critics, the policy and the target critics are updated and
  // the first critic's loss is returned.
  double train_step();

  voveve_zida::random::Rng rng;
  PolicyNetwork policy;
  QNetwork q1, q2, q1_target, q2_target;
  ondrel_nn::optim::adam::Adam policy_optimizer, q1_optimizer, q2_optimizer;
  ContinuousReplayBuffer buffer;
  SacConfig config;
  std::size_t state_dim;
  std::size_t action_dim;
};

}  // namespace ondrel_rl::algorithms::sac

namespace ondrel_rl {
using algorithms::sac::SacAgent;
using algorithms::sac::SacConfig;
}  // namespace ondrel_rl
