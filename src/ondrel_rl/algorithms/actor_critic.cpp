/*
 * Builds the network behind the policy-gradient agents and samples actions from it. An observation
 * becomes a one-row input, passes through the trunk to logits and a value, and softmax_1d turns
 * the logits into the probabilities that act draws from. The agent's generator first draws the
 * weights and then serves act, so the order of draws decides every later action.
 */
#include "ondrel_rl/algorithms/actor_critic.hpp"

#include <cmath>
#include <limits>

#include "ondrel_nn/functional.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::actor_critic {

namespace {

constexpr std::size_t kHidden = 64;

// Passing the seed through lets the checks run inside the initialiser of rng, before any weight is
// drawn or allocated.
std::uint64_t checked_seed(std::size_t input_dim, std::size_t action_count, std::uint64_t seed) {
  if (input_dim == 0) throw RlError::invalid_parameter("input_dim must be > 0");
  if (action_count == 0) throw RlError::invalid_parameter("action_count must be > 0");
  // The shared trunk with its policy head and its one-value head.
  internal::require_networks(internal::network_parameters(input_dim, base::bytes_plus(action_count, 1)),
                             "actor-critic");
  return seed;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> softmax_1d(std::span<const double> values) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : values)
    if (!std::isnan(v) && v > m) m = v;
  std::vector<double> p(values.size()), lp(values.size());
  double s = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Subtracting the maximum keeps the exponent at or below 0. For 1000 and 1000 this gives 1 and
    // 1, hence 0.5 each, where exp(1000) would overflow. One NaN value still makes s, and so every
    // p, NaN.
    p[i] = std::exp(values[i] - m);
    s += p[i];
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    p[i] = p[i] / s;
    // A probability that underflows to 0 has the logarithm −infinity.
    lp[i] = std::log(p[i]);
  }
  return {std::move(p), std::move(lp)};
}

ActorCritic::ActorCritic(std::size_t input_dim, std::size_t action_count, voveve_zida::random::Rng& rng)
    : fc1(input_dim, kHidden, true, rng),
      fc2(kHidden, kHidden, true, rng),
      policy_head(kHidden, action_count, true, rng),
      value_head(kHidden, 1, true, rng) {}

std::pair<Variable, Variable> ActorCritic::forward(const Variable& x) const {
  namespace nf = ondrel_nn::functional;
  return internal::env_errors([&] {
    const Variable h = nf::relu(fc2.forward(nf::relu(fc1.forward(x))));
    return std::pair<Variable, Variable>(policy_head.forward(h), value_head.forward(h));
  });
}

std::vector<Variable> ActorCritic::parameters() const {
  std::vector<Variable> out;
  for (const Linear* l : {&fc1, &fc2, &policy_head, &value_head})
    for (Variable& p : l->parameters()) out.push_back(std::move(p));
  return out;
}

ActorCriticAgent::ActorCriticAgent(std::size_t input_dim_, std::size_t action_count_, double learning_rate,
                                   std::uint64_t seed)
    : rng(checked_seed(input_dim_, action_count_, seed)),
      network(input_dim_, action_count_, rng),
      optimizer(network.parameters(), learning_rate),
      input_dim(input_dim_),
      action_count(action_count_) {}

Action ActorCriticAgent::act(std::span<const double> observation) {
  const auto [logits, value] = network.forward(internal::row(observation, input_dim));
  const auto lv = logits.read();
  const auto [p, lp] = softmax_1d(std::span<const double>(lv.data().raw(), lv.data().numel()));
  const double u = rng.next_f64();
  // The fallback when rounding leaves the sum at or below u, or when the probabilities are NaN and
  // no comparison holds.
  std::size_t action = action_count - 1;
  double running = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    running += p[i];
    // For p = (0.2, 0.5, 0.3) and u = 0.6 the sums are 0.2 and 0.7, so action 1 is taken. The
    // strict test skips a leading action of probability 0 at u = 0.
    if (running > u) {
      action = i;
      break;
    }
  }
  return {action, lp[action], value.read().data().raw()[0]};
}

double ActorCriticAgent::value_of(std::span<const double> observation) const {
  return network.forward(internal::row(observation, input_dim)).second.read().data().raw()[0];
}

}  // namespace ondrel_rl::algorithms::actor_critic
