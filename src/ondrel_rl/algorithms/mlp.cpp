/*
 * Builds and evaluates a small fully connected network and trains it as a critic.
 * concat_state_action forms the input row, critic_value reads one plain number for building
 * targets, and critic_step runs the evaluations that receive gradients. The copy and blend methods
 * rely on parameters() listing both networks' tensors in the same order.
 */
#include "ondrel_rl/algorithms/mlp.hpp"

#include <utility>

#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/loss.hpp"
#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::mlp {

namespace {
constexpr std::size_t kHidden = 64;
}

Mlp::Mlp(std::size_t in, std::size_t out, voveve_zida::random::Rng& rng)
    : l1(in, kHidden, true, rng), l2(kHidden, kHidden, true, rng), l3(kHidden, out, true, rng) {}

Variable Mlp::forward(const Variable& x) const {
  namespace nf = ondrel_nn::functional;
  return internal::env_errors([&] { return l3.forward(nf::relu(l2.forward(nf::relu(l1.forward(x))))); });
}

std::vector<Variable> Mlp::parameters() const {
  std::vector<Variable> out;
  for (const Linear* l : {&l1, &l2, &l3})
    for (Variable& p : l->parameters()) out.push_back(std::move(p));
  return out;
}

void Mlp::copy_weights_from(const Mlp& source) const {
  // The listed Variables refer to the layers' own values, so writing through them changes this
  // network although the method is const.
  const std::vector<Variable> mine = parameters(), theirs = source.parameters();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) mine[i].set_data(theirs[i].data());
}

void Mlp::soft_update_from(const Mlp& source, double tau) const {
  const std::vector<Variable> mine = parameters(), theirs = source.parameters();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    const internal::Tensor src = theirs[i].data();
    auto target = mine[i].update();
    internal::Tensor& t = target.data();
    if (t.numel() != src.numel()) continue;
    double* tv = t.raw_mut();
    // With tau 0.005, a target of 1.0 and a source of 3.0 give 0.995 + 0.015 = 1.01.
    for (std::size_t k = 0; k < t.numel(); ++k) tv[k] = tv[k] * (1.0 - tau) + src.raw()[k] * tau;
  }
}

std::vector<double> concat_state_action(std::span<const double> state, std::span<const double> action) {
  std::vector<double> out(state.begin(), state.end());
  out.insert(out.end(), action.begin(), action.end());
  return out;
}

double critic_value(const Mlp& q, std::vector<double> input) {
  const std::size_t n = input.size();
  return q.forward(internal::constant(std::move(input), 1, n)).read().data().raw()[0];
}

double critic_step(const Mlp& q, ondrel_nn::optim::adam::Adam& opt, const ContinuousBatch& batch,
                   const std::vector<double>& y) {
  // The targets set the sample count, so batch must hold at least y.size() states and actions.
  const std::size_t b = y.size();
  std::vector<Variable> preds;
  preds.reserve(b);
  for (std::size_t i = 0; i < b; ++i) {
    std::vector<double> x = concat_state_action(batch.states[i], batch.actions[i]);
    const std::size_t n = x.size();
    preds.push_back(q.forward(internal::constant(std::move(x), 1, n)));
  }
  const Variable loss = internal::env_errors([&] {
    return ondrel_nn::loss::mse_loss(ondrel_nn::ops::stack_scalars(preds),
                                     Variable(voveve_zida::Tensor<double>::from_vec(y, {b}), false));
  });
  const double value = loss.read().data().raw()[0];
  // Gradients accumulate, and an actor loss evaluated through this critic leaves some behind too;
  // without clearing they would leak into this step.
  opt.zero_grad();
  loss.backward();
  opt.step();
  return value;
}

}  // namespace ondrel_rl::algorithms::mlp
