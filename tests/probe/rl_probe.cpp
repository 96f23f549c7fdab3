// A module that reaches inside the reinforcement-learning agents for the test
// suite: their parameters (read and written, in optimiser order), their replay
// buffers (filled directly) and their generators, which the Python classes do
// not expose.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizidoda/py.hpp"
#include "ondrel_rl/algorithms/a2c.hpp"
#include "ondrel_rl/algorithms/dqn.hpp"
#include "ondrel_rl/algorithms/ppo.hpp"
#include "ondrel_rl/algorithms/sac.hpp"
#include "ondrel_rl/algorithms/td3.hpp"
#include "ondrel_rl/env/cartpole.hpp"
#include "ondrel_rl/env/grid_world.hpp"
#include "ondrel_nn/ops.hpp"
#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/error.hpp"

namespace py = dizidoda::py;

namespace rl_probe {

using ondrel_nn::Variable;
namespace orl = ondrel_rl;

// Each parameter as its flat values, in the given order.
std::vector<std::vector<double>> values_of(const std::vector<Variable>& params) {
  // Shapes are not part of the result: a 2 × 3 parameter becomes one list of six numbers. The
  // order matches what set_values expects, so lists read here can be passed back unchanged.
  std::vector<std::vector<double>> out;
  for (const Variable& p : params) out.push_back(p.data().data());
  return out;
}
// Writes go through the Variable handles that parameters() returned, so they reach the network
// only because a handle refers to the network's own parameter and is not a detached copy. Counts
// are checked per parameter inside the loop, which means a wrong length in the third list raises
// after the first two parameters have been replaced.
void set_values(const std::vector<Variable>& params, std::vector<std::vector<double>> values) {
  if (values.size() != params.size()) py::value_error("one value list per parameter");
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The parameter's present shape is reused for the new tensor, as the incoming list is flat. A
    // parameter of shape {2, 3} needs exactly six values.
    const auto shape = params[i].shape();
    if (values[i].size() != params[i].data().numel()) py::value_error("value count differs from the parameter's");
    params[i].set_data(ondrel_nn::variable::Tensor::from_vec(std::move(values[i]), shape));
  }
}
// Shared by the grid-world and CartPole training probes, so both report a run under the same two
// keys.
py::Ref logger_dict(const orl::EpisodeLogger& logger) {
  py::Dict d;
  d.set("episode_rewards", logger.episode_rewards());
  d.set("episode_lengths", logger.episode_lengths());
  return d.release();
}

// Holds the agent by value, so its networks, buffer and generator live as long as the Python
// object and carry over from one probe call to the next.
struct Dqn {
  orl::DqnAgent agent;
};
Dqn make_dqn(std::uint64_t input_dim, std::uint64_t action_count, double learning_rate, double gamma, double epsilon,
             std::uint64_t batch_size, std::uint64_t target_update_freq, std::uint64_t buffer_capacity,
             std::uint64_t seed) {
  // The configuration is filled by position, so this order must follow the order of its fields.
  // 0.995 and 0.01 sit between epsilon and batch_size and cannot be chosen from Python.
  return {orl::DqnAgent(input_dim, action_count,
                        {learning_rate, gamma, epsilon, 0.995, 0.01, batch_size, target_update_freq, buffer_capacity,
                         seed})};
}
py::Ref dqn_params(const Dqn& d, bool target) {
  return py::to_py(values_of((target ? d.agent.target_network : d.agent.q_network).parameters()));
}
// Only the online network is written. The target network keeps its values, so params(True) can
// differ from params() right after this call.
void dqn_set_params(Dqn& d, std::vector<std::vector<double>> values) {
  set_values(d.agent.q_network.parameters(), std::move(values));
}
// Bypasses the environment: a test decides exactly which transitions the buffer holds before it
// calls train_step. Both state vectors are moved in, not copied.
void dqn_push(Dqn& d, std::vector<double> state, std::uint64_t action, double reward, std::vector<double> next_state,
              bool done) {
  d.agent.buffer.push(std::move(state), action, reward, std::move(next_state), done);
}
double dqn_train_step(Dqn& d) { return d.agent.train_step(); }
std::uint64_t dqn_act(Dqn& d, std::vector<double> obs) { return d.agent.act(obs); }
std::uint64_t dqn_train_steps(const Dqn& d) { return d.agent.train_steps; }
// Takes the agent by non-const reference because a draw advances the generator. Reading it
// therefore shifts every later random choice made from that generator; two agents compared by this
// value must be probed at the same points.
double dqn_next_f64(Dqn& d) { return d.agent.rng.next_f64(); }
double dqn_epsilon(const Dqn& d) { return d.agent.config.epsilon; }
// The environment is built anew for each call, while the agent is kept, so a second call continues
// with the parameters the first one left.
py::Ref dqn_train_gridworld(Dqn& d, std::uint64_t size, std::uint64_t episodes) {
  orl::env::GridWorld env(size);
  return logger_dict(d.agent.train(env, episodes));
}

// The two policy-gradient agents share their probe methods.
struct A2c {
  orl::A2cAgent agent;
};
struct Ppo {
  orl::PpoAgent agent;
};
A2c make_a2c(std::uint64_t input_dim, std::uint64_t action_count, double learning_rate, double gamma,
             double value_loss_coef, double entropy_coef, std::uint64_t n_steps, std::uint64_t seed) {
  return {orl::A2cAgent(input_dim, action_count, {learning_rate, gamma, value_loss_coef, entropy_coef, n_steps, seed})};
}
Ppo make_ppo(std::uint64_t input_dim, std::uint64_t action_count, double learning_rate, double gamma,
             double gae_lambda, double clip_epsilon, std::uint64_t n_epochs, std::uint64_t n_steps,
             std::uint64_t seed) {
  // The 32 between n_steps and the seed is fixed here and is not a constructor argument in Python.
  // The list is positional, so moving it would shift the values after it.
  return {orl::PpoAgent(input_dim, action_count,
                        {learning_rate, gamma, gae_lambda, clip_epsilon, n_epochs, n_steps, 32, seed})};
}
// The pg_ templates need no common base class: they compile for any wrapper whose agent has the
// network, rng and train members they use. A2c and Ppo are the two registered with them.
template <class P>
py::Ref pg_params(const P& p) {
  return py::to_py(values_of(p.agent.network.parameters()));
}
template <class P>
void pg_set_params(P& p, std::vector<std::vector<double>> values) {
  set_values(p.agent.network.parameters(), std::move(values));
}
// Each call starts from a new CartPole, but the agent's learned state persists. The length of the
// run is given in timesteps, where the grid-world probe counts episodes.
template <class P>
py::Ref pg_train_cartpole(P& p, std::uint64_t total_timesteps) {
  orl::env::CartPole env;
  return logger_dict(p.agent.train(env, total_timesteps));
}
template <class P>
double pg_next_f64(P& p) {
  return p.agent.rng.next_f64();
}
// The continuous-action agents, their networks named as their fields.
struct Sac {
  orl::SacAgent agent;
};
struct Td3 {
  orl::Td3Agent agent;
};
Sac make_sac(std::uint64_t state_dim, std::uint64_t action_dim, double learning_rate, double gamma, double tau,
             double alpha, std::uint64_t batch_size, std::uint64_t seed) {
  // The 100 before the seed is fixed, here and in make_td3, and Python cannot change it. Both
  // lists are positional and must keep the order of the configuration's fields.
  return {orl::SacAgent(state_dim, action_dim, {learning_rate, gamma, tau, alpha, batch_size, 100, seed})};
}
Td3 make_td3(std::uint64_t state_dim, std::uint64_t action_dim, double learning_rate, double gamma, double tau,
             double policy_noise, double noise_clip, std::uint64_t policy_delay, std::uint64_t batch_size,
             std::uint64_t seed) {
  return {orl::Td3Agent(state_dim, action_dim,
                        {learning_rate, gamma, tau, policy_noise, noise_clip, policy_delay, batch_size, 100, seed})};
}
// Returns handles to the parameters, which is why one lookup serves both net_params and
// net_set_params, even though the agent is const here. An unknown name raises ValueError, so
// control never runs off the end.
std::vector<Variable> sac_network(const Sac& s, const std::string& name) {
  const auto& a = s.agent;
  if (name == "policy") return a.policy.parameters();
  if (name == "q1") return a.q1.parameters();
  if (name == "q2") return a.q2.parameters();
  if (name == "q1_target") return a.q1_target.parameters();
  if (name == "q2_target") return a.q2_target.parameters();
  py::value_error("unknown network");
}
// The counterpart of sac_network for Td3, with the same signature so that either can be the
// Network argument of the templates below. The accepted names are the six network fields.
std::vector<Variable> td3_network(const Td3& t, const std::string& name) {
  const auto& a = t.agent;
  if (name == "actor") return a.actor.parameters();
  if (name == "actor_target") return a.actor_target.parameters();
  if (name == "critic1") return a.critic1.parameters();
  if (name == "critic2") return a.critic2.parameters();
  if (name == "critic1_target") return a.critic1_target.parameters();
  if (name == "critic2_target") return a.critic2_target.parameters();
  py::value_error("unknown network");
}
// Network is a function passed as a template argument, sac_network or td3_network. Each
// instantiation is thus a distinct function whose address can be bound, with the lookup fixed at
// compile time and the name resolved at run time.
template <class A, auto Network>
py::Ref net_params(const A& a, std::string name) {
  return py::to_py(values_of(Network(a, name)));
}
// The name is resolved before any value is written, so an unknown network raises ValueError and
// leaves the agent as it was.
template <class A, auto Network>
void net_set_params(A& a, std::string name, std::vector<std::vector<double>> values) {
  set_values(Network(a, name), std::move(values));
}
// The action is a vector of doubles, one transition's continuous action, where dqn_push takes a
// single integer index.
template <class A>
void continuous_push(A& a, std::vector<double> state, std::vector<double> action, double reward,
                     std::vector<double> next_state, bool done) {
  a.agent.buffer.push(std::move(state), std::move(action), reward, std::move(next_state), done);
}
template <class A>
double continuous_train_step(A& a) {
  return a.agent.train_step();
}
template <class A>
double continuous_next_f64(A& a) {
  return a.agent.rng.next_f64();
}
// Takes the agent as const: looking at the kept normal draws nothing, unlike next_f64, so it can
// be read between steps without changing what follows.
template <class A>
py::Ref spare_normal(const A& a) {
  return py::to_py(a.agent.rng.spare_normal());
}
py::Ref sac_select_action(Sac& s, std::vector<double> state) { return py::to_py(s.agent.select_action(state)); }
// The noise level is given per call, which select_action of Sac has no argument for. That
// difference keeps the two bindings out of continuous_methods.
py::Ref td3_select_action(Td3& t, std::vector<double> state, double noise) {
  return py::to_py(t.agent.select_action(state, noise));
}
std::uint64_t td3_counter(const Td3& t) { return t.agent.update_counter; }

// One loss-building node on x (and y for the two-operand ones), its value,
// and the gradients of dot(node, weights) with respect to x and y.
py::Ref node(std::string name, std::vector<double> x, std::vector<double> y, double c, double d,
             std::vector<double> weights) {
  namespace ops = ondrel_nn::ops;
  using Tensor = ondrel_nn::variable::Tensor;
  // Sizes are read first because both vectors are moved into tensors below, and the shapes, the
  // concat_cols branch included, still need them.
  const std::size_t nx = x.size(), ny = y.size();
  // Only "pick" reads y as indexes; the other nodes take it as values, negative ones too.
  std::vector<std::size_t> index;
  // Converting a negative double to an unsigned integer is undefined in C++, hence the test on the
  // name before the loop. Fractions are cut off, so 2.0 and 2.7 both become 2.
  if (name == "pick")
    for (double v : y) index.push_back(static_cast<std::size_t>(v));
  // Both inputs track gradients whatever the node, so a single backward pass serves one-operand
  // and two-operand nodes alike.
  const Variable xv(Tensor::from_vec(std::move(x), {nx}), true), yv(Tensor::from_vec(std::move(y), {ny}), true);
  std::optional<Variable> out;
  // The scalars depend on the node: add_scalar, scale and div_scalar read c, clamp reads c and d,
  // and the others ignore both. stack joins x[0] and the sum of y into two values. concat_cols
  // works on one-row matrices, so x and y are reshaped to 1 × nx and 1 × ny and the result is
  // flattened again. An unknown name raises, so out holds a node whenever the code below runs.
  if (name == "pick") out = ops::pick(xv, index);
  else if (name == "add_scalar") out = ops::add_scalar(xv, c);
  else if (name == "scale") out = ops::scale(xv, c);
  else if (name == "div_scalar") out = ops::div_scalar(xv, c);
  else if (name == "exp") out = ops::exp(xv);
  else if (name == "log") out = ops::log(xv);
  else if (name == "square") out = ops::square(xv);
  else if (name == "clamp") out = ops::clamp(xv, c, d);
  else if (name == "minimum") out = ops::minimum(xv, yv);
  else if (name == "sum") out = ops::sum(xv);
  else if (name == "dot") out = ops::dot(xv, yv);
  else if (name == "stack") out = ops::stack_scalars({ops::pick(xv, {0}), ops::sum(yv)});
  else if (name == "softmax") out = ops::softmax_flat(xv);
  else if (name == "add") out = ops::add(xv, yv);
  else if (name == "elementwise_mul") out = ops::elementwise_mul(xv, yv);
  else if (name == "concat_cols") out = ops::reshape(ops::concat_cols(ops::reshape(xv, {1, nx}), ops::reshape(yv, {1, ny})), {nx + ny});
  else py::value_error("unknown node");
  // The weights must match the node's output, not its input: one for sum, two for stack, nx + ny
  // for concat_cols.
  const std::size_t n = out->data().numel();
  // Backward starts from a scalar, and the dot product makes one from an output of any length. The
  // gradients are then the weighted sum of each output's derivatives. For square with x = [3] and
  // weights = [2], the node is 9, the loss 18 and the gradient of x is 2 · 2 · 3 = 12. The weights
  // are constants and track no gradient.
  const Variable loss = ops::dot(*out, Variable(Tensor::from_vec(std::move(weights), {n}), false));
  loss.backward();
  // An input the node never used has no gradient, and an empty list stands for that. exp, for
  // example, leaves y out of the graph, so a caller can tell "not used" from a gradient of zeros.
  auto grad = [](const Variable& v) { return v.grad() ? v.grad()->data() : std::vector<double>(); };
  // Python receives (value, (gradient of x, gradient of y)), each a flat list.
  return py::to_py(std::make_pair(out->data().data(), std::make_pair(grad(xv), grad(yv))));
}

py::Ref softmax_1d(std::vector<double> values) { return py::to_py(orl::algorithms::a2c::softmax_1d(values)); }

}  // namespace rl_probe

namespace rp = rl_probe;

template <>
void dizidoda::py::define_class<rp::Dqn>(ClassBuilder<rp::Dqn>& c) {
  c.name("Dqn");
  c.doc("(input_dim, action_count, learning_rate, gamma, epsilon, batch_size, target_update_freq, buffer_capacity, seed)",
        "A DQN agent with its insides open.");
  c.constructor<&rp::make_dqn>();
  // The default for target appears only in this text, since dqn_params itself requires the flag.
  // params() therefore reads the online network.
  c.method<&rp::dqn_params>("params", "($self, target=False)", "Online (or target) parameters in optimiser order.");
  c.method<&rp::dqn_set_params>("set_params", "($self, values)", "Replace the online parameters' values.");
  c.method<&rp::dqn_push>("push", "($self, state, action, reward, next_state, done)", "Store one transition.");
  c.method<&rp::dqn_train_step>("train_step", "One update; its loss.");
  c.method<&rp::dqn_act>("act", "($self, observation)", "An action.");
  c.method<&rp::dqn_train_steps>("train_steps", "Updates so far.");
  c.method<&rp::dqn_next_f64>("next_f64", "The generator's next uniform draw.");
  c.method<&rp::dqn_epsilon>("epsilon", "The current exploration rate.");
  c.method<&rp::dqn_train_gridworld>("train_gridworld", "($self, size, episodes)", "Train on a grid world.");
}

// Network cannot be deduced from the builder, so callers spell out both template arguments. The
// builder's type depends on A, which is why each call needs the template keyword before method.
template <class A, auto Network>
void continuous_methods(dizidoda::py::ClassBuilder<A>& c) {
  c.template method<&rp::net_params<A, Network>>("params", "($self, network)", "A network's parameters.");
  c.template method<&rp::net_set_params<A, Network>>("set_params", "($self, network, values)",
                                                     "Replace a network's parameter values.");
  c.template method<&rp::continuous_push<A>>("push", "($self, state, action, reward, next_state, done)",
                                             "Store one transition.");
  c.template method<&rp::continuous_train_step<A>>("train_step", "One update; the first critic's loss.");
  c.template method<&rp::continuous_next_f64<A>>("next_f64", "The generator's next uniform draw.");
  c.template method<&rp::spare_normal<A>>("spare_normal", "The generator's kept normal, or None.");
}

template <>
void dizidoda::py::define_class<rp::Sac>(ClassBuilder<rp::Sac>& c) {
  c.name("Sac");
  c.doc("(state_dim, action_dim, learning_rate, gamma, tau, alpha, batch_size, seed)", "A SAC agent, opened.");
  c.constructor<&rp::make_sac>();
  // Binds the shared methods to this agent's own lookup; pairing the class with the other agent's
  // lookup would not compile, as the wrapper types differ.
  continuous_methods<rp::Sac, &rp::sac_network>(c);
  c.method<&rp::sac_select_action>("select_action", "($self, state)", "An action.");
}

template <>
void dizidoda::py::define_class<rp::Td3>(ClassBuilder<rp::Td3>& c) {
  c.name("Td3");
  c.doc("(state_dim, action_dim, learning_rate, gamma, tau, policy_noise, noise_clip, policy_delay, batch_size, seed)",
        "A TD3 agent, opened.");
  c.constructor<&rp::make_td3>();
  continuous_methods<rp::Td3, &rp::td3_network>(c);
  c.method<&rp::td3_select_action>("select_action", "($self, state, noise)", "An action.");
  c.method<&rp::td3_counter>("counter", "Updates that got past the batch test.");
}

// Here the wrapper type alone selects every function, so it is deduced from the builder and
// callers write pg_methods(c). A method added here appears on both A2c and Ppo.
template <class P>
void pg_methods(dizidoda::py::ClassBuilder<P>& c) {
  c.template method<&rp::pg_params<P>>("params", "Parameters in optimiser order.");
  c.template method<&rp::pg_set_params<P>>("set_params", "($self, values)", "Replace the parameters' values.");
  c.template method<&rp::pg_train_cartpole<P>>("train_cartpole", "($self, total_timesteps)", "Train on CartPole.");
  c.template method<&rp::pg_next_f64<P>>("next_f64", "The generator's next uniform draw.");
}

template <>
void dizidoda::py::define_class<rp::A2c>(ClassBuilder<rp::A2c>& c) {
  c.name("A2c");
  c.doc("(input_dim, action_count, learning_rate, gamma, value_loss_coef, entropy_coef, n_steps, seed)",
        "An A2C agent with its insides open.");
  c.constructor<&rp::make_a2c>();
  pg_methods(c);
}

template <>
void dizidoda::py::define_class<rp::Ppo>(ClassBuilder<rp::Ppo>& c) {
  c.name("Ppo");
  c.doc("(input_dim, action_count, learning_rate, gamma, gae_lambda, clip_epsilon, n_epochs, n_steps, seed)",
        "A PPO agent with its insides open.");
  c.constructor<&rp::make_ppo>();
  pg_methods(c);
}

// Must outlive the module, which keeps a pointer to it, hence static storage. It lists no methods
// because registration happens in the function below.
static PyModuleDef rl_probe_def = {PyModuleDef_HEAD_INIT, "_rl_probe", nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__rl_probe(void) {
  PyObject* raw = PyModule_Create(&rl_probe_def);
  // A null module means Python has already set the error, so it is passed on before anything is
  // wrapped.
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  bool ok = py::guard<bool>(false, [&] {
    // An RlError thrown inside an agent reaches Python as ValueError, the same type that the
    // argument checks here raise through value_error.
    py::install_error_table({py::error_row<ondrel_rl::RlError>(PyExc_ValueError)});
    m.add_class<rp::Dqn>();
    m.add_class<rp::A2c>();
    m.add_class<rp::Ppo>();
    m.add_class<rp::Sac>();
    m.add_class<rp::Td3>();
    m.add_function<&rp::node>("node", "(name, x, y, c, d, weights)", "A node's value and gradients.");
    m.add_function<&rp::softmax_1d>("softmax_1d", "(values)", "Probabilities and their logarithms.");
    return true;
  });
  // The extra reference goes to the interpreter while m releases its own on return. If
  // registration failed, nullptr reports it and the partly filled module is dropped.
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
