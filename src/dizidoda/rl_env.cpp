// The environment classes of the `rl` submodule: CartPole, MountainCar and
// GridWorld (one discrete action per step) and CooperativeNavigation (one
// two-component action per agent).
#include <cstdint>
#include <string>
#include <vector>

#include "dizidoda/rl.hpp"

namespace dizidoda::rl {

namespace {

namespace oe = ondrel_rl::env;

// Turns a step result into the dict that the three single-agent classes return. done and truncated
// stay two separate flags, so a caller can tell one kind of ending from the other.
py::Ref step_dict(const oe::StepResult& r) {
  py::Dict d;
  d.set("observation", r.observation);
  d.set("reward", r.reward);
  d.set("done", r.done);
  d.set("truncated", r.truncated);
  return d.release();
}

// The three single-agent classes share their methods; E is the binding type.
template <class E>
py::Ref reset(E& self) {
  // Starts a new episode on the same environment object and returns its first observation.
  return py::to_py(self.env.reset());
}
template <class E>
py::Ref step(E& self, std::uint64_t action) {
  // The action is an index that counts from 0 up to action_count() - 1: 0 or 1 for CartPole, 0 to
  // 2 for MountainCar and 0 to 3 for GridWorld.
  return step_dict(self.env.step(static_cast<std::size_t>(action)));
}
template <class E>
bool is_done(const E& self) {
  return self.env.is_done();
}

PyCartPole make_cartpole() { return {}; }
PyMountainCar make_mountain_car() { return {}; }
// The size is handed to the library's constructor and is fixed from then on; a grid of another
// size needs a new object.
PyGridWorld make_grid_world(std::uint64_t size) { return {oe::GridWorld(static_cast<std::size_t>(size))}; }

// A shape is a list even with a single axis, hence the vector around the 4. The number is written
// out here and does not come from the environment, so it has to be changed by hand if the
// library's observation changes.
py::Ref cartpole_shape(const PyCartPole&) { return py::to_py(std::vector<std::uint64_t>{4}); }
py::Ref mountain_car_shape(const PyMountainCar&) { return py::to_py(std::vector<std::uint64_t>{2}); }
// Asked of the environment itself, unlike the two fixed shapes above.
py::Ref grid_world_shape(const PyGridWorld& self) { return py::to_py(self.env.observation_shape()); }
// The action counts of the three classes are constants that must agree with the actions the
// library's step accepts, since callers use them to size an agent's action_count.
std::uint64_t cartpole_actions(const PyCartPole&) { return 2; }
std::uint64_t mountain_car_actions(const PyMountainCar&) { return 3; }
std::uint64_t grid_world_actions(const PyGridWorld&) { return 4; }


// ---- CooperativeNavigation ----

PyCooperativeNavigation make_navigation(std::uint64_t num_agents, double arena_size, std::uint64_t seed) {
  return {oe::CooperativeNavigation(static_cast<std::size_t>(num_agents), arena_size, seed)};
}
py::Ref nav_reset(PyCooperativeNavigation& self) { return py::to_py(self.env.reset()); }
// Expects one inner sequence per agent with the two components that action_dim() announces, so
// three agents take three pairs. The whole nested sequence is converted before the environment
// moves, and a value that cannot be converted leaves its state as it was.
py::Ref nav_step(PyCooperativeNavigation& self, std::vector<std::vector<double>> actions) {
  const oe::MultiAgentStepResult r = self.env.step(actions);
  // The first three results hold one entry per agent, in the agents' order; all_done is a single
  // value for the whole group.
  py::Ref obs = py::to_py(r.observations), rewards = py::to_py(r.rewards), dones = py::to_py(r.dones);
  py::Ref all_done = py::to_py(r.all_done);
  // PyTuple_Pack takes its own references, so the four Refs release theirs on return and the tuple
  // is left as the owner.
  return py::Ref::steal(PyTuple_Pack(4, obs.get(), rewards.get(), dones.get(), all_done.get()));
}
std::uint64_t nav_num_agents(const PyCooperativeNavigation& self) { return self.env.num_agents(); }
// The length grows with the number of agents: the default 3 give 4 * 3 + 2 = 14 numbers per agent,
// and 2 give 10. It is computed here and not read from an observation, so it has to be kept in
// step with what the library returns.
std::uint64_t nav_observation_dim(const PyCooperativeNavigation& self) { return 4 * self.env.num_agents() + 2; }
std::uint64_t nav_action_dim(const PyCooperativeNavigation&) { return 2; }

std::string nav_repr(const PyCooperativeNavigation& self) {
  return "CooperativeNavigation(agents=" + std::to_string(self.env.num_agents()) + ")";
}

constexpr const char* kResetDoc = "Reset environment and return initial observation.";
constexpr const char* kStepDoc = "Take an action, return {observation, reward, done, truncated}.";
constexpr const char* kShapeDoc = "Return the observation space dimensions.";
constexpr const char* kActionCountDoc = "Return the number of discrete actions.";
constexpr const char* kIsDoneDoc = "Check if the episode is finished.";

// The methods every single-agent class has; step's docstring differs.
template <class E, auto Shape, auto Actions>
void single_agent_methods(py::ClassBuilder<E>& c, const char* step_doc) {
  // Needs the word template because c depends on E. reset, step and is_done are instantiated for
  // the class at hand.
  c.template method<&reset<E>>("reset", kResetDoc);
  c.template method<&step<E>>("step", "($self, action)", step_doc);
  // The shape and count functions come in as template arguments because their bodies differ from
  // class to class, while the names and docstrings stay the same.
  c.template method<Shape>("observation_shape", kShapeDoc);
  c.template method<Actions>("action_count", kActionCountDoc);
  c.template method<&is_done<E>>("is_done", kIsDoneDoc);
}

}  // namespace

}  // namespace dizidoda::rl

namespace drl = dizidoda::rl;

template <>
void dizidoda::py::define_class<drl::PyCartPole>(ClassBuilder<drl::PyCartPole>& c) {
  c.name("CartPole");
  c.thread_bound("dizidoda::rl::PyCartPole");
  c.doc("()", "Classic cart-pole balancing environment.");
  c.constructor<&drl::make_cartpole>();
  // Adds the five shared methods. The shape and count functions must belong to the same class as
  // the first template argument, as they take that binding type as self.
  drl::single_agent_methods<drl::PyCartPole, &drl::cartpole_shape, &drl::cartpole_actions>(c, drl::kStepDoc);
  c.repr("CartPole()", ReprBorrow::shared);
}

template <>
void dizidoda::py::define_class<drl::PyMountainCar>(ClassBuilder<drl::PyMountainCar>& c) {
  c.name("MountainCar");
  c.thread_bound("dizidoda::rl::PyMountainCar");
  c.doc("()", "Mountain car environment \xe2\x80\x94 reach the goal by building momentum.");
  c.constructor<&drl::make_mountain_car>();
  drl::single_agent_methods<drl::PyMountainCar, &drl::mountain_car_shape, &drl::mountain_car_actions>(c, drl::kStepDoc);
  c.repr("MountainCar()", ReprBorrow::shared);
}

template <>
void dizidoda::py::define_class<drl::PyGridWorld>(ClassBuilder<drl::PyGridWorld>& c) {
  c.name("GridWorld");
  c.thread_bound("dizidoda::rl::PyGridWorld");
  c.doc("(size=5)", "Grid world environment for tabular RL.");
  c.constructor<&drl::make_grid_world>();
  // Passes its own docstring for step; the returned dict is the same as for the other two classes.
  drl::single_agent_methods<drl::PyGridWorld, &drl::grid_world_shape, &drl::grid_world_actions>(
      c, "Take an action, return dict with observation, reward, done, and truncated.");
  c.repr("GridWorld()", ReprBorrow::shared);  // the size is not shown
}

template <>
void dizidoda::py::define_class<drl::PyCooperativeNavigation>(ClassBuilder<drl::PyCooperativeNavigation>& c) {
  c.name("CooperativeNavigation");
  c.doc("(num_agents=3, arena_size=1.0, seed=42)",
        "Cooperative navigation multi-agent environment.\n\n"
        "Multiple agents must navigate to landmark positions while avoiding collisions.");
  // This class does not use single_agent_methods: its step takes actions for all agents at once
  // and returns a tuple in place of a dict, and it has no is_done, so the end of an episode is
  // read from all_done.
  c.constructor<&drl::make_navigation>();
  c.method<&drl::nav_reset>("reset", "Reset the environment and return initial observations for all agents.");
  c.method<&drl::nav_step>("step", "($self, actions)",
                          "Step with actions for all agents. Returns (observations, rewards, dones, all_done).");
  c.method<&drl::nav_num_agents>("num_agents", "Return the number of agents.");
  c.method<&drl::nav_observation_dim>("observation_dim", "Return the observation dimension per agent.");
  c.method<&drl::nav_action_dim>("action_dim", "Return the action dimension per agent.");
  // The repr is computed by a function because it shows the agent count; the single-agent classes
  // get by with a fixed text.
  c.repr<&drl::nav_repr>();
}
