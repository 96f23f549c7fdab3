// The experience stores and the episode logger of the `rl` submodule. Each
// buffer object owns the generator that its samples (and relabelling) draw from.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/rl.hpp"

// Works in two passes: the first reads the items into the doubles for the library and into a list
// of float references, the second moves those references into a tuple. Converting an item can run
// Python code, so the tuple is not created until that is over and no half-filled tuple exists in
// the meantime.
dizidoda::rl::Observation dizidoda::py::From<dizidoda::rl::Observation>::convert(PyObject* o) {
  rl::Observation obs;
  // The length serves just to reserve memory. The tuple below is sized by the items really read,
  // so it has no empty places even if the sequence yields a different number.
  const Py_ssize_t n = sequence_length(o);
  obs.values.reserve(static_cast<std::size_t>(n));
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(n));
  for_each_item(o, [&](PyObject* item) {
    const double v = From<double>::convert(item);
    obs.values.push_back(v);
    // An exact float is shared with the caller, which saves an allocation. An int 3 or an instance
    // of a float subclass is replaced by a new plain float, so that samples later hand out
    // ordinary floats.
    items.push_back(PyFloat_CheckExact(item) ? Ref::borrow(item) : to_py(v));
  });
  obs.floats = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  // PyTuple_SET_ITEM takes over the reference without counting it, so each Ref has to give up its
  // ownership with release(); otherwise the float would be released twice.
  for (std::size_t i = 0; i < items.size(); ++i)
    PyTuple_SET_ITEM(obs.floats.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return obs;
}

namespace dizidoda::rl {

namespace {

namespace her = ondrel_rl::her;

// ---- ReplayBuffer ----

PyReplayBuffer make_replay(std::uint64_t capacity, std::uint64_t seed) {
  // The float cache starts empty and grows by one entry per push until the ring is full, so a
  // large capacity costs no cache entries at the start.
  return {voveve_zida::random::Rng(seed), ondrel_rl::ReplayBuffer(static_cast<std::size_t>(capacity)), {}};
}
// Stores a transition twice: the doubles in the library's ring and the Python floats in the cache
// beside it. The rule to keep is that floats has one entry per stored transition and that entry s
// belongs to slot s of the ring, because replay_sample reads both with the same index.
void replay_push(PyReplayBuffer& self, Observation state, std::uint64_t action, double reward,
                 Observation next_state, bool done) {
  // The store goes to slot position(); the float cache follows the same ring.
  const std::size_t slot = self.buffer.position();
  // Taken before the push, since len() changes with it. With capacity 3, the first three pushes
  // see lengths 0, 1 and 2 and append; the fourth sees 3 and reuses an existing entry.
  const bool append = self.buffer.len() < self.buffer.capacity();
  // The entry is made before the library stores anything. If this allocation fails, neither side
  // has changed, and after a successful push no growth of the cache is left that could fail.
  if (append) self.floats.emplace_back();
  try {
    // Only the doubles are moved out here; the float tuples stay in state and next_state until the
    // push has succeeded.
    self.buffer.push(std::move(state.values), action, reward, std::move(next_state.values), done);
  } catch (...) {
    // Removes just the entry added above, so the cache is again as long as the ring. When the ring
    // was full nothing was added, and the old entry still holds its tuples because it has not been
    // overwritten yet.
    if (append) self.floats.pop_back();
    throw;
  }
  // On a full ring this drops the tuples of the transition that was overwritten. Lists sampled
  // earlier hold their own references to the floats and are not affected.
  self.floats[slot] = {std::move(state.floats), std::move(next_state.floats)};
}

// A new list around the floats of a stored observation.
py::Ref float_list(const py::Ref& tuple) {
  // The caller gets a list of its own, so sorting or changing it leaves the stored tuple as it is.
  // Just the list is new; the floats in it are shared, which is harmless because floats are
  // immutable.
  PyObject* t = tuple.get();
  const Py_ssize_t n = PyTuple_GET_SIZE(t);
  py::Ref list = py::Ref::steal(PyList_New(n));
  // PyList_SET_ITEM takes over a reference while the tuple keeps its own, hence the new reference
  // for each item.
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(PyTuple_GET_ITEM(t, i)));
  return list;
}

// The drawn slots are scattered over a large ring: touching them level by
// level (cache entries, then tuples, then floats) lets the memory loads of a
// whole batch overlap instead of following one pointer chain at a time.
void prefetch_batch(const PyReplayBuffer& self, const std::vector<std::size_t>& slots) {
  const ondrel_rl::ReplayBuffer& b = self.buffer;
  // Prefetches are hints and change no result, so the whole function could be left out without
  // affecting the sample. This first pass asks for the cache entries and for the actions and
  // rewards at the drawn slots.
  for (std::size_t s : slots) {
    __builtin_prefetch(&self.floats[s]);
    __builtin_prefetch(&b.actions()[s]);
    __builtin_prefetch(&b.rewards()[s]);
  }
  // Reading the two tuple pointers needs the cache entries requested by the first pass, which is
  // why this is a loop of its own and not merged with the one above.
  for (std::size_t s : slots) {
    __builtin_prefetch(self.floats[s].first.get());
    __builtin_prefetch(self.floats[s].second.get());
  }
  for (std::size_t s : slots) {
    for (PyObject* t : {self.floats[s].first.get(), self.floats[s].second.get()}) {
      const Py_ssize_t n = PyTuple_GET_SIZE(t);
      // The second argument asks for the memory with the intent to write: float_list will raise
      // the reference count of these floats, so they are modified and not merely read.
      for (Py_ssize_t i = 0; i < n; ++i) __builtin_prefetch(PyTuple_GET_ITEM(t, i), 1);
    }
  }
}

// Draws the slots once and builds five parallel lists from them. Index i means the same transition
// in all five: with slots 7 and 2, "actions" holds the actions of slots 7 and 2, and "states" the
// observations of those slots in the same order.
py::Ref replay_sample(PyReplayBuffer& self, std::uint64_t batch_size) {
  const ondrel_rl::ReplayBuffer& b = self.buffer;
  // The draw advances the object's own generator, so successive samples differ while two buffers
  // with the same seed, contents and calls draw the same slots.
  const std::vector<std::size_t> slots = b.sample_slots(static_cast<std::size_t>(batch_size), self.rng);
  prefetch_batch(self, slots);
  // Serves the three columns that hold one scalar per transition. The observations go through
  // float_list instead, as they come from the cache and not from the library's arrays.
  const auto column = [&](const auto& values) {
    return py::list_of(slots.size(), [&](std::size_t i) { return py::to_py(values[slots[i]]); });
  };
  py::Dict d;
  d.set("states", py::list_of(slots.size(), [&](std::size_t i) { return float_list(self.floats[slots[i]].first); }));
  d.set("actions", column(b.actions()));
  d.set("rewards", column(b.rewards()));
  d.set("next_states",
        py::list_of(slots.size(), [&](std::size_t i) { return float_list(self.floats[slots[i]].second); }));
  d.set("dones", column(b.dones()));
  return d.release();
}
std::uint64_t replay_len(const PyReplayBuffer& self) { return self.buffer.len(); }
bool replay_is_empty(const PyReplayBuffer& self) { return self.buffer.is_empty(); }
std::string replay_repr(const PyReplayBuffer& self) { return "ReplayBuffer(len=" + std::to_string(self.buffer.len()) + ")"; }

// ---- HerReplayBuffer ----

PyHerReplayBuffer make_her(std::uint64_t capacity, std::string strategy, std::uint64_t k, std::uint64_t seed) {
  // The name is turned into a strategy before the generator and buffer are built. The reward used
  // for relabelled transitions is fixed to exact_goal_reward; Python code cannot supply its own.
  const auto s = her::parse_strategy(strategy);
  return {voveve_zida::random::Rng(seed),
          her::HerReplayBuffer(static_cast<std::size_t>(capacity), s, static_cast<std::size_t>(k),
                               her::exact_goal_reward)};
}
// The transition is built by position: the desired goal comes before the achieved one, and both
// are vectors of doubles, so swapping them would compile and change the meaning of the stored
// data. Unlike ReplayBuffer, no Python floats are kept, and a sample creates new ones.
void her_push(PyHerReplayBuffer& self, std::vector<double> state, std::uint64_t action, double reward,
              std::vector<double> next_state, bool done, std::vector<double> desired_goal,
              std::vector<double> achieved_goal) {
  self.buffer.push({std::move(state), action, reward, std::move(next_state), done, std::move(desired_goal),
                    std::move(achieved_goal)});
}
// Relabelling and sampling draw from the same generator, so repeating a run exactly needs the same
// order of end_episode and sample calls, not just the same seed.
void her_end_episode(PyHerReplayBuffer& self) { self.buffer.end_episode(self.rng); }
// Returns one dict per transition, whereas ReplayBuffer returns one dict of columns. Code written
// for one layout does not fit the other.
py::Ref her_sample(PyHerReplayBuffer& self, std::uint64_t batch_size) {
  const auto batch = self.buffer.sample(static_cast<std::size_t>(batch_size), self.rng);
  return py::list_of(batch.size(), [&](std::size_t i) {
    const her::GoalTransition& t = batch[i];
    py::Dict d;
    d.set("state", t.state);
    d.set("action", t.action);
    d.set("reward", t.reward);
    d.set("next_state", t.next_state);
    d.set("done", t.done);
    d.set("desired_goal", t.desired_goal);
    d.set("achieved_goal", t.achieved_goal);
    return d.release();
  });
}
std::uint64_t her_len(const PyHerReplayBuffer& self) { return self.buffer.len(); }
bool her_is_empty(const PyHerReplayBuffer& self) { return self.buffer.is_empty(); }
std::uint64_t her_episode_len(const PyHerReplayBuffer& self) { return self.buffer.episode_len(); }
// Shows both counts because they are separate: transitions pushed in the open episode appear in
// episode_len and do not count in len until the episode is ended.
std::string her_repr(const PyHerReplayBuffer& self) {
  return "HerReplayBuffer(len=" + std::to_string(self.buffer.len()) +
         ", episode_len=" + std::to_string(self.buffer.episode_len()) + ")";
}

// ---- EpisodeLogger ----

PyEpisodeLogger make_logger() { return {}; }
void log_step(PyEpisodeLogger& self, double reward) { self.logger.log_step(reward); }
void logger_end_episode(PyEpisodeLogger& self) { self.logger.end_episode(); }
double mean_reward(const PyEpisodeLogger& self, std::uint64_t last_n) { return self.logger.mean_reward(last_n); }
std::uint64_t total_episodes(const PyEpisodeLogger& self) { return self.logger.total_episodes(); }
// Converts the library's data at each access, so a caller who changes the result does not change
// the logger, and reading the property in a loop repeats the conversion.
py::Ref episode_rewards(const PyEpisodeLogger& self) { return py::to_py(self.logger.episode_rewards()); }
py::Ref episode_lengths(const PyEpisodeLogger& self) { return py::to_py(self.logger.episode_lengths()); }
std::string logger_repr(const PyEpisodeLogger& self) {
  return "EpisodeLogger(episodes=" + std::to_string(self.logger.total_episodes()) + ")";
}

}  // namespace

}  // namespace dizidoda::rl

namespace drl = dizidoda::rl;

template <>
void dizidoda::py::define_class<drl::PyEpisodeLogger>(ClassBuilder<drl::PyEpisodeLogger>& c) {
  c.name("EpisodeLogger");
  c.thread_bound("dizidoda::rl::PyEpisodeLogger");
  c.doc("()", "Logger for tracking episode rewards and lengths during RL training.");
  c.constructor<&drl::make_logger>();
  c.method<&drl::log_step>("log_step", "($self, reward)", "Log a single step reward within the current episode.");
  c.method<&drl::logger_end_episode>("end_episode",
                                    "Mark the current episode as finished and record its cumulative stats.");
  c.method<&drl::mean_reward>("mean_reward", "($self, last_n)",
                             "Return the mean reward over the last `last_n` episodes.");
  c.method<&drl::total_episodes>("total_episodes", "Return the total number of completed episodes.");
  // The two histories are bound as properties and total_episodes as a method, so Python code
  // writes logger.episode_rewards but logger.total_episodes().
  c.property<&drl::episode_rewards>("episode_rewards", "List of cumulative rewards for each completed episode.");
  c.property<&drl::episode_lengths>("episode_lengths", "List of step counts for each completed episode.");
  c.repr<&drl::logger_repr>();
}

template <>
void dizidoda::py::define_class<drl::PyReplayBuffer>(ClassBuilder<drl::PyReplayBuffer>& c) {
  c.name("ReplayBuffer");
  c.doc("(capacity, seed=42)", "Experience replay buffer for off-policy RL algorithms (DQN, etc.).");
  c.constructor<&drl::make_replay>();
  c.method<&drl::replay_push>("push", "($self, state, action, reward, next_state, done)",
                             "Push a transition (state, action, reward, next_state, done).");
  c.method<&drl::replay_sample>("sample", "($self, batch_size)", "Sample a random batch of transitions.");
  // Bound under the plain name len, so it is called as buffer.len().
  c.method<&drl::replay_len>("len", "Return the number of transitions stored.");
  c.method<&drl::replay_is_empty>("is_empty", "Return whether the buffer is empty.");
  c.repr<&drl::replay_repr>();
}

template <>
void dizidoda::py::define_class<drl::PyHerReplayBuffer>(ClassBuilder<drl::PyHerReplayBuffer>& c) {
  c.name("HerReplayBuffer");
  c.thread_bound("dizidoda::rl::PyHerReplayBuffer");
  c.doc("(capacity, strategy=\"final\", k=4, seed=42)",
        "Hindsight Experience Replay (HER) buffer for goal-conditioned RL.\n\n"
        "Stores transitions with goal-conditioned relabeling to improve sample\n"
        "efficiency in sparse-reward environments. Supports \"future\", \"final\",\n"
        "and \"episode\" relabeling strategies.");
  // The strategy and k have defaults in the signature text above, while make_her itself expects
  // all four arguments.
  c.constructor<&drl::make_her>();
  c.method<&drl::her_push>("push", "($self, state, action, reward, next_state, done, desired_goal, achieved_goal)",
                          "Push a goal-conditioned transition into the episode buffer.\n\n"
                          "Transitions are not available for sampling until `end_episode()` is called.");
  c.method<&drl::her_end_episode>("end_episode",
                                 "End the current episode, apply HER relabeling, and flush transitions\n"
                                 "into the main ring buffer.");
  c.method<&drl::her_sample>("sample", "($self, batch_size)",
                            "Sample a random batch of transitions from the main buffer.\n\n"
                            "Returns a list of dicts, each with keys: `state`, `action`, `reward`,\n"
                            "`next_state`, `done`, `desired_goal`, `achieved_goal`.");
  c.method<&drl::her_len>("len", "Return the number of transitions stored in the main buffer.");
  c.method<&drl::her_is_empty>("is_empty", "Return whether the main buffer is empty.");
  c.method<&drl::her_episode_len>("episode_len",
                                 "Return the number of transitions in the current (incomplete) episode buffer.");
  c.repr<&drl::her_repr>();
}
