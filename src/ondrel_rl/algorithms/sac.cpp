/*
 * Samples tanh-squashed Gaussian actions and learns from replayed transitions. A training step
 * builds targets from the current policy and the target critics, fits both critics to them,
 * improves the policy through the first critic, and last moves the target critics. Sampling,
 * initial weights and action noise share one rng, so the order of calls decides the results for a
 * given seed.
 */
#include "ondrel_rl/algorithms/sac.hpp"

#include <cmath>

#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/loss.hpp"
#include "ondrel_nn/ops.hpp"
#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::sac {

namespace {

namespace nf = ondrel_nn::functional;
namespace ops = ondrel_nn::ops;
using internal::Tensor;

// Width of the policy's hidden layers only; the critics take theirs from the constant in mlp.cpp.
constexpr std::size_t kHidden = 64;

// Called from the initialiser of rng, the first member, so a bad configuration throws before any
// network or buffer is built.
std::uint64_t checked_seed(std::size_t state_dim, std::size_t action_dim, const SacConfig& c) {
  if (state_dim == 0) throw RlError::invalid_parameter("state_dim must be > 0");
  if (action_dim == 0) throw RlError::invalid_parameter("action_dim must be > 0");
  // The policy with its mean and log-std heads, two critics of (state, action) and their targets.
  internal::require_networks(
      base::bytes_plus(internal::network_parameters(state_dim, base::bytes_for(action_dim, 2)),
                       base::bytes_for(internal::network_parameters(base::bytes_plus(state_dim, action_dim), 1), 4)),
      "SAC");
  internal::checked_capacity(c.buffer_capacity);
  return c.seed;
}

// fmax and fmin return the other operand when one is NaN, so a NaN log-std becomes -20 rather than
// spreading. A value of 5 becomes 2, a standard deviation of about 7.39.
double clamp_log_std(double s) { return std::fmin(std::fmax(s, kLogStdMin), kLogStdMax); }

}  // namespace

PolicyNetwork::PolicyNetwork(std::size_t state_dim, std::size_t action_dim, voveve_zida::random::Rng& rng)
    : fc1(state_dim, kHidden, true, rng),
      fc2(kHidden, kHidden, true, rng),
      mean_head(kHidden, action_dim, true, rng),
      log_std_head(kHidden, action_dim, true, rng) {}

std::pair<Variable, Variable> PolicyNetwork::forward(const Variable& x) const {
  return internal::env_errors([&] {
    // Both heads read the same hidden row, so gradients from the mean and from the log-std meet in
    // fc1 and fc2.
    const Variable h = nf::relu(fc2.forward(nf::relu(fc1.forward(x))));
    return std::pair<Variable, Variable>(mean_head.forward(h), log_std_head.forward(h));
  });
}

std::vector<Variable> PolicyNetwork::parameters() const {
  std::vector<Variable> out;
  for (const Linear* l : {&fc1, &fc2, &mean_head, &log_std_head})
    for (Variable& p : l->parameters()) out.push_back(std::move(p));
  return out;
}

// Members initialise in their declared order, and each network draws its weights from rng in turn.
// The target critics' draws are overwritten below but still advance the generator, so reordering
// or removing a member changes every later draw.
SacAgent::SacAgent(std::size_t state_dim_, std::size_t action_dim_, SacConfig config_)
    : rng(checked_seed(state_dim_, action_dim_, config_)),
      policy(state_dim_, action_dim_, rng),
      q1(state_dim_ + action_dim_, 1, rng),
      q2(state_dim_ + action_dim_, 1, rng),
      q1_target(state_dim_ + action_dim_, 1, rng),
      q2_target(state_dim_ + action_dim_, 1, rng),
      policy_optimizer(policy.parameters(), config_.learning_rate),
      q1_optimizer(q1.parameters(), config_.learning_rate),
      q2_optimizer(q2.parameters(), config_.learning_rate),
      buffer(config_.buffer_capacity),
      config(config_),
      state_dim(state_dim_),
      action_dim(action_dim_) {
  // Targets start equal to their critics, so the first training targets do not come from unrelated
  // random weights.
  q1_target.copy_weights_from(q1);
  q2_target.copy_weights_from(q2);
}

// Advances the rng that train_step also uses, by action_dim normals per call.
std::vector<double> SacAgent::select_action(std::span<const double> state) {
  const auto [mean, log_std] = policy.forward(internal::row(state, state_dim));
  const Tensor m = mean.data(), s = log_std.data();
  std::vector<double> a(action_dim);
  for (std::size_t j = 0; j < action_dim; ++j)
    a[j] = std::tanh(m.raw()[j] + std::exp(clamp_log_std(s.raw()[j])) * rng.next_normal_f64());
  return a;
}

double SacAgent::train_step() {
  const std::size_t b = config.batch_size;
  if (buffer.len() < b) return 0.0;
  // The batch is drawn before any action noise; swapping the two would change seeded runs.
  const ContinuousBatch batch = buffer.sample(b, rng);

  // Targets: plain values, a sampled next action and its log-probability.
  std::vector<double> y(b);
  for (std::size_t i = 0; i < b; ++i) {
    const auto [mean, log_std] = policy.forward(internal::row(batch.next_states[i], state_dim));
    const Tensor m = mean.data(), s = log_std.data();
    std::vector<double> a(action_dim);
    double lp = 0.0;
    // Since the unsquashed action is m + exp(s) * eps, its Gaussian log-density needs only eps and
    // s. For eps = 0 and s = 0 a component adds about -0.9189.
    for (std::size_t j = 0; j < action_dim; ++j) {
      const double sj = clamp_log_std(s.raw()[j]);
      const double eps = rng.next_normal_f64();
      a[j] = std::tanh(m.raw()[j] + std::exp(sj) * eps);
      lp = lp - 0.5 * eps * eps - kHalfLnTwoPi - sj;
      // Corrects the density for the tanh squashing. The 1e-6 keeps the logarithm finite when tanh
      // rounds to 1 or -1, where the term is ln(1e-6), about -13.8.
      lp = lp - std::log(1.0 - a[j] * a[j] + 1e-6);
    }
    const std::vector<double> x = mlp::concat_state_action(batch.next_states[i], a);
    // Taking the smaller estimate curbs the overestimation a single critic would feed back into
    // its own targets.
    const double t = std::fmin(mlp::critic_value(q1_target, x), mlp::critic_value(q2_target, x));
    // With reward 1, gamma 0.99, t = 10, alpha 0.2 and lp = -1, the target is 1 + 0.99 * 10.2 =
    // 11.098; a done transition leaves just the reward, 1.
    y[i] = batch.rewards[i] + config.gamma * (batch.dones[i] ? 0.0 : 1.0) * (t - config.alpha * lp);
  }

  // Both critics fit the same y, which was finished before either of them changed.
  const double loss1 = mlp::critic_step(q1, q1_optimizer, batch, y);
  mlp::critic_step(q2, q2_optimizer, batch, y);

  // Actor: alpha·ℓ − q1(state, ã) per sample, through ã = tanh(m + exp(s′)·ε).
  std::vector<Variable> terms;
  terms.reserve(b);
  for (std::size_t i = 0; i < b; ++i) {
    const Variable state = internal::row(batch.states[i], state_dim);
    const auto [mean, log_std] = policy.forward(state);
    std::vector<double> eps(action_dim), base(action_dim);
    for (std::size_t j = 0; j < action_dim; ++j) {
      // New noise is drawn for the batch's own states. It enters the graph as a constant, so
      // gradients reach the policy through mean and log_std.
      eps[j] = rng.next_normal_f64();
      // The part of the log-density that does not depend on the policy; -s and the squash
      // correction are added inside the graph.
      base[j] = 0.0 - 0.5 * eps[j] * eps[j] - kHalfLnTwoPi;
    }
    // Init-captures name the structured bindings, which clang 14 cannot capture.
    terms.push_back(internal::env_errors([&, &mean = mean, &log_std = log_std] {
      // Must use the same range as clamp_log_std, or the actor loss would describe another
      // Gaussian than the one actions are drawn from.
      const Variable s = ops::clamp(log_std, kLogStdMin, kLogStdMax);
      const Variable noise = ops::elementwise_mul(ops::exp(s), internal::constant(eps, 1, action_dim));
      const Variable a = nf::tanh_fn(ops::add(mean, noise));
      // ln(1 − ã² + 1e-6), written as ((−ã²) + 1) + 1e-6.
      const Variable squash = ops::log(ops::add_scalar(ops::add_scalar(ops::scale(ops::square(a), -1.0), 1.0), 1e-6));
      const Variable per_component = ops::add(
          ops::add(internal::constant(base, 1, action_dim), ops::scale(s, -1.0)), ops::scale(squash, -1.0));
      const Variable log_prob = ops::sum(per_component);
      const Variable c = q1.forward(ops::concat_cols(state, a));
      // With alpha 0.2, log_prob -1 and critic output 3 the term is -0.2 - 3 = -3.2; lowering it
      // raises the critic's value and the policy's randomness.
      return ops::sum(ops::stack_scalars({ops::scale(log_prob, config.alpha), ops::scale(c, -1.0)}));
    }));
  }
  const Variable actor_loss =
      internal::env_errors([&] { return ops::div_scalar(ops::sum(ops::stack_scalars(terms)), static_cast<double>(b)); });
  // Backward also passes through q1, but only the policy's parameters are stepped here.
  policy_optimizer.zero_grad();
  actor_loss.backward();
  policy_optimizer.step();

  // Runs last, so the targets follow the critics as updated in this call.
  q1_target.soft_update_from(q1, config.tau);
  q2_target.soft_update_from(q2, config.tau);
  return loss1;
}

}  // namespace ondrel_rl::algorithms::sac
