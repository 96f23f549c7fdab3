// The agent classes of the `rl` submodule: DQN, PPO, A2C, SAC and TD3, each
// owning one library agent; the training methods of the first three run the
// library's loops on a new environment and return the episode statistics. SAC
// and TD3 offer no way to fill their replay buffers.
#include <cstdint>
#include <vector>

#include "dizidoda/rl.hpp"
#include "ondrel_rl/env/cartpole.hpp"
#include "ondrel_rl/env/grid_world.hpp"

namespace dizidoda::rl {

namespace {

namespace orl = ondrel_rl;

PyDqn make_dqn(std::uint64_t input_dim, std::uint64_t action_count, double learning_rate, double gamma,
               double epsilon, double epsilon_decay, double min_epsilon, std::uint64_t batch_size,
               std::uint64_t target_update_freq, std::uint64_t buffer_capacity, std::uint64_t seed) {
  // The braced settings are matched by position, not by name. Neighbours of the same type, such as
  // gamma and epsilon or batch_size and target_update_freq, could be swapped without a compile
  // error, so a new setting must be added at the same place in this list and in the library's
  // type.
  return {orl::DqnAgent(input_dim, action_count,
                        {learning_rate, gamma, epsilon, epsilon_decay, min_epsilon, batch_size, target_update_freq,
                         buffer_capacity, seed})};
}
// The choice is epsilon-greedy, so two calls with the same observation can give different actions
// while epsilon is above 0.
std::uint64_t dqn_act(PyDqn& self, std::vector<double> observation) { return self.agent.act(observation); }
// Runs a single update on the same agent that the two training loops below use, so single steps
// and whole runs can be mixed and build on one another.
double dqn_train_step(PyDqn& self) { return self.agent.train_step(); }
// The environment is local to the call while the agent lives on in self: a second call starts on a
// new CartPole but goes on from what the agent has already learned. The returned dict covers the
// statistics of this run's logger.
py::Ref dqn_train_cartpole(PyDqn& self, std::uint64_t episodes) {
  // The agent has to fit this environment: CartPole reports an observation shape of 4 and 2
  // actions in rl_env.cpp, so an agent for this loop is built with input_dim 4 and action_count 2.
  orl::env::CartPole env;
  return logger_to_dict(self.agent.train(env, episodes));
}
py::Ref dqn_train_gridworld(PyDqn& self, std::uint64_t size, std::uint64_t episodes) {
  // The size is chosen per call, not when the agent is made, so the agent's input_dim has to suit
  // the observations of a grid of this size. GridWorld reports 4 actions, which gives the
  // action_count to use.
  orl::env::GridWorld env(size);
  return logger_to_dict(self.agent.train(env, episodes));
}

PyPpo make_ppo(std::uint64_t input_dim, std::uint64_t action_count, double learning_rate, double gamma,
               double gae_lambda, double clip_epsilon, std::uint64_t n_epochs, std::uint64_t n_steps,
               std::uint64_t batch_size, std::uint64_t seed) {
  // As for DQN, the settings are positional: gamma, gae_lambda and clip_epsilon are three doubles
  // in a row, followed by the counts n_epochs, n_steps and batch_size, and a mix-up within either
  // group would still compile.
  return {orl::PpoAgent(input_dim, action_count,
                        {learning_rate, gamma, gae_lambda, clip_epsilon, n_epochs, n_steps, batch_size, seed})};
}
PyA2c make_a2c(std::uint64_t input_dim, std::uint64_t action_count, double learning_rate, double gamma,
               double value_loss_coef, double entropy_coef, std::uint64_t n_steps, std::uint64_t seed) {
  // A2C takes two loss weights where PPO has gae_lambda and clip_epsilon, and it has neither an
  // epoch count nor a batch size. The settings lists of the two classes are therefore not
  // interchangeable, although both share pg_act and pg_train_cartpole.
  return {orl::A2cAgent(input_dim, action_count, {learning_rate, gamma, value_loss_coef, entropy_coef, n_steps, seed})};
}

// act and train_cartpole of the two policy-gradient classes.
template <class P>
py::Ref pg_act(P& self, std::vector<double> observation) {
  // One call yields the action with its log-probability and value estimate, so the three numbers
  // belong to the same decision. Asking again for one of them could sample a different action.
  const auto a = self.agent.act(observation);
  // The cast gives the action index a fixed integer type for to_py, whatever integer type the
  // library uses for it.
  py::Ref action = py::to_py(static_cast<std::uint64_t>(a.action)), lp = py::to_py(a.log_prob),
          value = py::to_py(a.value);
  // PyTuple_Pack takes its own references to the three items, so the local Refs can drop theirs at
  // the end of the function. The tuple itself is a new reference, which is why it is stolen and
  // not borrowed.
  return py::Ref::steal(PyTuple_Pack(3, action.get(), lp.get(), value.get()));
}
template <class P>
py::Ref pg_train_cartpole(P& self, std::uint64_t total_timesteps) {
  // A new environment per call, as in the DQN loop. The length of the run is counted in steps and
  // not in episodes here: 1000 means 1000 environment steps, spread over however many episodes
  // they fill.
  orl::env::CartPole env;
  return logger_to_dict(self.agent.train(env, total_timesteps));
}

PySac make_sac(std::uint64_t state_dim, std::uint64_t action_dim, double learning_rate, double gamma, double tau,
               double alpha, std::uint64_t batch_size, std::uint64_t buffer_capacity, std::uint64_t seed) {
  // The settings begin with learning_rate, gamma and tau in both continuous-action classes; SAC
  // then has alpha, where TD3 has its two noise values and the policy delay.
  return {orl::SacAgent(state_dim, action_dim, {learning_rate, gamma, tau, alpha, batch_size, buffer_capacity, seed})};
}
// Returns the action as a list with one number per action dimension, unlike the discrete agents,
// whose act gives an index.
py::Ref sac_select_action(PySac& self, std::vector<double> state) { return py::to_py(self.agent.select_action(state)); }
PyTd3 make_td3(std::uint64_t state_dim, std::uint64_t action_dim, double learning_rate, double gamma, double tau,
               double policy_noise, double noise_clip, std::uint64_t policy_delay, std::uint64_t batch_size,
               std::uint64_t buffer_capacity, std::uint64_t seed) {
  // policy_noise and noise_clip belong to the training targets and are fixed for the life of the
  // agent. The noise added when an action is selected is a separate argument of select_action.
  return {orl::Td3Agent(state_dim, action_dim,
                        {learning_rate, gamma, tau, policy_noise, noise_clip, policy_delay, batch_size,
                         buffer_capacity, seed})};
}
py::Ref td3_select_action(PyTd3& self, std::vector<double> state, double exploration_noise) {
  return py::to_py(self.agent.select_action(state, exploration_noise));
}
template <class P>
double continuous_train_step(P& self) {
  // Shared by SAC and TD3, which need the same body; the template is instantiated once for each
  // binding type so that the builder gets a distinct function pointer.
  return self.agent.train_step();
}
template <class P>
std::uint64_t state_dim(const P& self) {
  return self.agent.state_dim;
}
template <class P>
std::uint64_t action_dim(const P& self) {
  return self.agent.action_dim;
}

// Shared by DQN and, through continuous_methods, by SAC and TD3; a change of wording shows up in
// all three classes.
constexpr const char* kTrainStepDoc = "Perform one training step by sampling from the replay buffer. Returns the loss.";
constexpr const char* kPgActDoc =
    "Select an action for the given observation.\nReturns a tuple of (action_index, log_probability, value_estimate).";
constexpr const char* kPgTrainDoc =
    "Train the agent on CartPole for the given number of total timesteps.\n"
    "Returns a dict with episode_rewards, episode_lengths, and total_episodes.";

}  // namespace

}  // namespace dizidoda::rl

namespace drl = dizidoda::rl;

template <>
void dizidoda::py::define_class<drl::PyDqn>(ClassBuilder<drl::PyDqn>& c) {
  // The text signature below is the one place here that holds the Python parameter names and
  // defaults. Its order must follow the parameters of make_dqn, because the constructor is bound
  // by function pointer alone.
  c.name("DQN");
  c.thread_bound("dizidoda::rl::PyDqn");
  c.doc("(input_dim, action_count, learning_rate=0.001, gamma=0.99, epsilon=1.0, epsilon_decay=0.995, "
        "min_epsilon=0.01, batch_size=32, target_update_freq=100, buffer_capacity=10000, seed=42)",
        "Deep Q-Network (DQN) agent for discrete action spaces.");
  c.constructor<&drl::make_dqn>();
  c.method<&drl::dqn_act>("act", "($self, observation)",
                         "Select an action for the given observation using epsilon-greedy policy.\n"
                         "Returns the chosen action index.");
  c.method<&drl::dqn_train_step>("train_step", drl::kTrainStepDoc);
  c.method<&drl::dqn_train_cartpole>("train_cartpole", "($self, episodes)",
                                    "Train the agent on the CartPole environment for the given number of episodes.\n"
                                    "Returns a dict with episode_rewards, episode_lengths, and total_episodes.");
  c.method<&drl::dqn_train_gridworld>(
      "train_gridworld", "($self, size, episodes)",
      "Train the agent on a GridWorld environment of the given size for the given number of episodes.\n"
      "Returns a dict with episode_rewards, episode_lengths, and total_episodes.");
  // The repr is a fixed text without the settings, so two differently configured agents print
  // alike. The other agent classes do the same.
  c.repr("DQN()", ReprBorrow::shared);
}

template <>
void dizidoda::py::define_class<drl::PyPpo>(ClassBuilder<drl::PyPpo>& c) {
  c.name("PPO");
  c.thread_bound("dizidoda::rl::PyPpo");
  c.doc("(input_dim, action_count, learning_rate=0.0003, gamma=0.99, gae_lambda=0.95, clip_epsilon=0.2, "
        "n_epochs=4, n_steps=128, batch_size=32, seed=42)",
        "Proximal Policy Optimization (PPO) agent for discrete action spaces.");
  // make_ppo takes ten parameters in the order of the signature text above; the two have to be
  // changed together.
  c.constructor<&drl::make_ppo>();
  c.method<&drl::pg_act<drl::PyPpo>>("act", "($self, observation)", drl::kPgActDoc);
  c.method<&drl::pg_train_cartpole<drl::PyPpo>>("train_cartpole", "($self, total_timesteps)", drl::kPgTrainDoc);
  c.repr("PPO()", ReprBorrow::shared);
}

template <>
void dizidoda::py::define_class<drl::PyA2c>(ClassBuilder<drl::PyA2c>& c) {
  c.name("A2C");
  c.thread_bound("dizidoda::rl::PyA2c");
  c.doc("(input_dim, action_count, learning_rate=0.0007, gamma=0.99, value_loss_coef=0.5, entropy_coef=0.01, "
        "n_steps=5, seed=42)",
        "Advantage Actor-Critic (A2C) agent for discrete action spaces.");
  c.constructor<&drl::make_a2c>();
  c.method<&drl::pg_act<drl::PyA2c>>("act", "($self, observation)", drl::kPgActDoc);
  c.method<&drl::pg_train_cartpole<drl::PyA2c>>("train_cartpole", "($self, total_timesteps)", drl::kPgTrainDoc);
  c.repr("A2C()", ReprBorrow::shared);
}

// state_dim, action_dim and train_step of the two continuous-action classes.
template <class P>
void continuous_methods(dizidoda::py::ClassBuilder<P>& c) {
  // The word template is required because the type of c depends on P; without it the compiler
  // would read the following angle bracket as a less-than sign.
  c.template method<&drl::continuous_train_step<P>>("train_step", drl::kTrainStepDoc);
  c.template method<&drl::state_dim<P>>("state_dim", "Return the dimensionality of the state space.");
  c.template method<&drl::action_dim<P>>("action_dim", "Return the dimensionality of the action space.");
}

template <>
void dizidoda::py::define_class<drl::PySac>(ClassBuilder<drl::PySac>& c) {
  c.name("SAC");
  c.thread_bound("dizidoda::rl::PySac");
  c.doc("(state_dim, action_dim, learning_rate=0.0003, gamma=0.99, tau=0.005, alpha=0.2, batch_size=64, "
        "buffer_capacity=10000, seed=42)",
        "Soft Actor-Critic (SAC) agent for continuous action spaces.");
  c.constructor<&drl::make_sac>();
  c.method<&drl::sac_select_action>("select_action", "($self, state)",
                                   "Select a continuous action for the given state. Returns a list of action values.");
  // Adds train_step, state_dim and action_dim after select_action. This has to be called for SAC
  // and TD3 separately, since the builder types are unrelated.
  continuous_methods(c);
  c.repr("SAC()", ReprBorrow::shared);
}

template <>
void dizidoda::py::define_class<drl::PyTd3>(ClassBuilder<drl::PyTd3>& c) {
  c.name("TD3");
  c.thread_bound("dizidoda::rl::PyTd3");
  c.doc("(state_dim, action_dim, learning_rate=0.0003, gamma=0.99, tau=0.005, policy_noise=0.2, noise_clip=0.5, "
        "policy_delay=2, batch_size=64, buffer_capacity=10000, seed=42)",
        "Twin Delayed DDPG (TD3) agent for continuous action spaces.");
  c.constructor<&drl::make_td3>();
  // The default of 0.1 applies when the caller leaves the noise out, so an evaluation without
  // noise has to pass 0.0 explicitly.
  c.method<&drl::td3_select_action>("select_action", "($self, state, exploration_noise=0.1)",
                                   "Select a continuous action for the given state with added exploration noise.\n"
                                   "Returns a list of action values.");
  continuous_methods(c);
  c.repr("TD3()", ReprBorrow::shared);
}
