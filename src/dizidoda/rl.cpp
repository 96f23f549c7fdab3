// The `rl` submodule: environments, agents, replay buffers and the episode
// logger of the reinforcement-learning library. An RlError reaches Python as
// ValueError with its display text (errors.cpp).
#include "dizidoda/rl.hpp"

namespace dizidoda::rl {

py::Ref logger_to_dict(const ondrel_rl::EpisodeLogger& logger) {
  py::Dict d;
  d.set("episode_rewards", logger.episode_rewards());
  d.set("episode_lengths", logger.episode_lengths());
  d.set("total_episodes", logger.total_episodes());
  return d.release();
}

void register_module(py::Module& parent) {
  auto m = py::Module::submodule("rl");
  m.add_class<PyCartPole>();
  m.add_class<PyMountainCar>();
  m.add_class<PyGridWorld>();
  m.add_class<PyDqn>();
  m.add_class<PyPpo>();
  m.add_class<PyA2c>();
  m.add_class<PySac>();
  m.add_class<PyTd3>();
  m.add_class<PyEpisodeLogger>();
  m.add_class<PyReplayBuffer>();
  m.add_class<PyHerReplayBuffer>();
  m.add_class<PyCooperativeNavigation>();
  parent.attach(std::move(m));
}

}  // namespace dizidoda::rl
