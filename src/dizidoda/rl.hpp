#pragma once
// The binding types of the `rl` submodule, shared by its class files.
#include "dizidoda/py.hpp"
#include "ondrel_rl/algorithms/a2c.hpp"
#include "ondrel_rl/algorithms/dqn.hpp"
#include "ondrel_rl/algorithms/ppo.hpp"
#include "ondrel_rl/algorithms/sac.hpp"
#include "ondrel_rl/algorithms/td3.hpp"
#include "ondrel_rl/env/cartpole.hpp"
#include "ondrel_rl/env/grid_world.hpp"
#include "ondrel_rl/env/mountain_car.hpp"
#include "ondrel_rl/env/multi_agent.hpp"
#include "ondrel_rl/her.hpp"
#include "ondrel_rl/logger.hpp"
#include "ondrel_rl/replay.hpp"
#include "voveve_zida/random/rng.hpp"

namespace dizidoda::rl {

struct PyCartPole {
  ondrel_rl::env::CartPole env;
};
struct PyMountainCar {
  ondrel_rl::env::MountainCar env;
};
struct PyGridWorld {
  ondrel_rl::env::GridWorld env;
};
struct PyCooperativeNavigation {
  ondrel_rl::env::CooperativeNavigation env;
};
struct PyDqn {
  ondrel_rl::DqnAgent agent;
};
struct PyPpo {
  ondrel_rl::PpoAgent agent;
};
struct PyA2c {
  ondrel_rl::A2cAgent agent;
};
struct PySac {
  ondrel_rl::SacAgent agent;
};
struct PyTd3 {
  ondrel_rl::Td3Agent agent;
};
struct PyEpisodeLogger {
  ondrel_rl::EpisodeLogger logger;
};
// An observation as the library stores it and as the Python floats it was
// given as (a tuple), so that samples only build lists around shared floats.
struct Observation {
  std::vector<double> values;
  py::Ref floats;
};
struct PyReplayBuffer {
  voveve_zida::random::Rng rng;
  ondrel_rl::ReplayBuffer buffer;
  // Slot by slot beside the library's ring: the float tuples of state and next state.
  std::vector<std::pair<py::Ref, py::Ref>> floats;
};
struct PyHerReplayBuffer {
  voveve_zida::random::Rng rng;
  ondrel_rl::HerReplayBuffer buffer;
};

// The result dict of the training methods: "episode_rewards",
// "episode_lengths", "total_episodes", in this order; the episode in progress
// is left out.
py::Ref logger_to_dict(const ondrel_rl::EpisodeLogger& logger);

}  // namespace dizidoda::rl

namespace dizidoda::py {
// A sequence of numbers (not a str), read as doubles; items that are not
// exact floats are replaced by floats of their value in the tuple.
template <>
struct From<rl::Observation> {
  static rl::Observation convert(PyObject* o);
};
template <>
void define_class<rl::PyCartPole>(ClassBuilder<rl::PyCartPole>& c);
template <>
void define_class<rl::PyMountainCar>(ClassBuilder<rl::PyMountainCar>& c);
template <>
void define_class<rl::PyGridWorld>(ClassBuilder<rl::PyGridWorld>& c);
template <>
void define_class<rl::PyCooperativeNavigation>(ClassBuilder<rl::PyCooperativeNavigation>& c);
template <>
void define_class<rl::PyDqn>(ClassBuilder<rl::PyDqn>& c);
template <>
void define_class<rl::PyPpo>(ClassBuilder<rl::PyPpo>& c);
template <>
void define_class<rl::PyA2c>(ClassBuilder<rl::PyA2c>& c);
template <>
void define_class<rl::PySac>(ClassBuilder<rl::PySac>& c);
template <>
void define_class<rl::PyTd3>(ClassBuilder<rl::PyTd3>& c);
template <>
void define_class<rl::PyEpisodeLogger>(ClassBuilder<rl::PyEpisodeLogger>& c);
template <>
void define_class<rl::PyReplayBuffer>(ClassBuilder<rl::PyReplayBuffer>& c);
template <>
void define_class<rl::PyHerReplayBuffer>(ClassBuilder<rl::PyHerReplayBuffer>& c);
}  // namespace dizidoda::py
