"""The rl submodule: the three discrete environments (against gymnasium's
dynamics where it has them), cooperative navigation, the replay buffers, the
hindsight buffer and the episode logger. Every random choice is checked against
a Python transcription of the generator (xoshiro256** seeded by SplitMix64)."""
import gc
import math
import random

import pytest
from conftest import raises

import dizidoda as od
from helpers import SeededRng, in_thread, require

rl = od.rl


class Generator(SeededRng):
    """The library's generator, with its pick of one of n slots."""

    def pick(self, n):
        return min(int(self.next_f64() * n), n - 1)


def draw(buffer, count):
    """count sampled items, in batches no larger than the stored count."""
    out = []
    while len(out) < count:
        got = buffer.sample(min(buffer.len(), count - len(out)))
        out += list(zip(*got.values())) if isinstance(got, dict) else got
    return out


# ---- the submodule ------------------------------------------------------------


def test_all_lists_the_classes_in_registration_order():
    assert rl.__all__ == ["CartPole", "MountainCar", "GridWorld", "DQN", "PPO", "A2C", "SAC", "TD3", "EpisodeLogger",
                          "ReplayBuffer", "HerReplayBuffer", "CooperativeNavigation"]
    assert "rl" in od._native.__all__


@pytest.mark.parametrize("make, text", [
    (rl.CartPole, "CartPole()"),
    (rl.MountainCar, "MountainCar()"),
    (lambda: rl.GridWorld(7), "GridWorld()"),
    (lambda: rl.CooperativeNavigation(4), "CooperativeNavigation(agents=4)"),
    (lambda: rl.ReplayBuffer(5), "ReplayBuffer(len=0)"),
    (lambda: rl.HerReplayBuffer(5), "HerReplayBuffer(len=0, episode_len=0)"),
    (rl.EpisodeLogger, "EpisodeLogger(episodes=0)"),
])
def test_reprs(make, text):
    assert repr(make()) == text


def test_reprs_count_contents():
    b = rl.ReplayBuffer(2)
    for i in range(3):
        b.push([i], i, 0.0, [i], False)
    h = rl.HerReplayBuffer(10, "final")
    h.push([0.0], 0, 0.0, [1.0], False, [1.0], [0.0])
    assert repr(b) == "ReplayBuffer(len=2)" and repr(h) == "HerReplayBuffer(len=0, episode_len=1)"
    h.end_episode()
    assert repr(h) == "HerReplayBuffer(len=2, episode_len=0)"


@pytest.mark.parametrize("cls, use, bound", [
    (rl.CartPole, "is_done", "PyCartPole"), (rl.MountainCar, "reset", "PyMountainCar"),
    (lambda: rl.GridWorld(3), "observation_shape", "PyGridWorld"), (rl.EpisodeLogger, "total_episodes",
                                                                     "PyEpisodeLogger"),
    (lambda: rl.HerReplayBuffer(3), "len", "PyHerReplayBuffer"), (lambda: rl.ReplayBuffer(3), "len", None),
    (rl.CooperativeNavigation, "reset", None),
    (lambda: rl.DQN(4, 2), "train_step", "PyDqn"), (lambda: rl.PPO(4, 2), "__repr__", "PyPpo"),
    (lambda: rl.A2C(4, 2), "__repr__", "PyA2c"), (lambda: rl.SAC(3, 1), "state_dim", "PySac"),
    (lambda: rl.TD3(3, 1), "train_step", "PyTd3"),
])
def test_objects_tied_to_their_thread(cls, use, bound):
    # The previous row's failed calls left cycles (error, traceback, frame,
    # object); collect them here rather than let a worker thread drop them.
    gc.collect()
    obj = cls()
    got = in_thread(getattr(obj, use))
    foreign_repr = in_thread(lambda: repr(obj))
    assert ("error" in foreign_repr) == bool(bound)
    if bound:
        error = got["error"]
        assert type(error).__name__ == "InternalFault"
        assert str(error) == f"dizidoda::rl::{bound} is unsendable, but sent to another thread"
    else:
        assert got["value"] == getattr(obj, use)() or use == "reset"


# ---- single-agent environments ------------------------------------------------


@pytest.mark.parametrize("make, reset, shape, actions", [
    (rl.CartPole, [0.0, 0.0, 0.05, 0.0], [4], 2),
    (rl.MountainCar, [-0.5, 0.0], [2], 3),
    (rl.GridWorld, [0.0], [1], 4),
])
def test_environment_surface(make, reset, shape, actions):
    env = make()
    assert not env.is_done()
    assert env.reset() == reset and env.observation_shape() == shape and env.action_count() == actions
    r = env.step(0)
    assert list(r) == ["observation", "reward", "done", "truncated"]


def test_cartpole_first_steps():
    env = rl.CartPole()
    # Before any reset the state is all zeros: pushing left moves only the velocities.
    r = env.step(0)
    assert r["observation"][0] == 0.0 and r["observation"][2] == 0.0 and r["observation"][1] < 0.0
    env.reset()
    r = env.step(1)
    x, x_dot, theta, theta_dot = r["observation"]
    assert x == 0.0 and x_dot > 0.0 and theta == 0.05 and theta_dot < 0.0
    # Every action but 1 pushes left, and every step pays 1.0.
    env.reset()
    left = env.step(0)
    env.reset()
    assert env.step(7) == left and left["reward"] == 1.0


def cartpole_reference(state, action):
    """The cart-pole step in the library's order of operations."""
    x, x_dot, theta, theta_dot = state
    force = 10.0 if action == 1 else -10.0
    s, c = math.sin(theta), math.cos(theta)
    temp = (theta_dot * 0.05 * theta_dot * s + force) / 1.1
    theta_acc = (9.8 * s - c * temp) / (0.5 * (1.3333333333333333 - 0.1 * c * c / 1.1))
    x_acc = temp - 0.05 * theta_acc * c / 1.1
    return [x + 0.02 * x_dot, x_dot + 0.02 * x_acc, theta + 0.02 * theta_dot, theta_dot + 0.02 * theta_acc]


def test_cartpole_matches_the_operation_order_exactly():
    env = rl.CartPole()
    state = env.reset()
    rng = random.Random(3)
    for _ in range(60):
        a = rng.randrange(2)
        state = cartpole_reference(state, a)
        assert env.step(a)["observation"] == state


def test_cartpole_angle_limit_is_strict():
    env = rl.CartPole()
    env.reset()
    limit = 0.20943951023931953
    for step in range(1, 200):
        r = env.step(1)
        theta = r["observation"][2]
        assert r["done"] == (abs(theta) > limit or abs(r["observation"][0]) > 2.4)
        if r["done"]:
            assert r["reward"] == 1.0 and env.is_done()
            break
    else:
        pytest.fail("the pole never fell")


gym = None


def gym_env(name):
    global gym
    gym = require("gymnasium")
    import numpy as np  # noqa: F401 - gymnasium's state arrays

    return gym.make(name).unwrapped


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_cartpole_against_gymnasium(seed):
    import numpy as np

    peer = gym_env("CartPole-v1")
    peer.reset(seed=seed)
    ours = rl.CartPole()
    obs = ours.reset()
    rng = random.Random(seed)
    for _ in range(500):
        a = rng.randrange(2)
        peer.state = np.array(obs, dtype=np.float64)
        _, _, terminated, _, _ = peer.step(a)
        r = ours.step(a)
        obs = r["observation"]
        assert obs == pytest.approx([float(v) for v in peer.state], rel=0, abs=1e-12)
        assert r["done"] == terminated
        if terminated:
            break


@pytest.mark.parametrize("seed", [0, 1])
def test_mountain_car_against_gymnasium(seed):
    import numpy as np

    peer = gym_env("MountainCar-v0")
    peer.reset(seed=seed)
    ours = rl.MountainCar()
    obs = ours.reset()
    rng = random.Random(seed)
    reached = False
    for i in range(200):
        # Mostly with the velocity, so episodes reach the left bound and the goal.
        a = (2 if obs[1] > 0 else 0) if rng.random() < 0.9 else rng.randrange(3)
        peer.state = np.array(obs, dtype=np.float64)
        _, _, terminated, _, _ = peer.step(a)
        r = ours.step(a)
        obs = r["observation"]
        assert obs == pytest.approx([float(v) for v in peer.state], rel=0, abs=1e-12)
        assert (r["done"] and obs[1] >= 0) == terminated
        if terminated:
            reached = True
            break
    assert reached


def test_mountain_car_formula_and_left_bound():
    env = rl.MountainCar()
    env.reset()
    # The action enters as (action - 1) converted to a float: action 0 is -1.
    p, v = -0.5, 0.0
    for a in [0, 5, 2, 1]:
        v = min(max(math.cos(3 * p) * (-0.0025) + (float(a) - 1.0) * 0.001 + v, -0.07), 0.07)
        p = min(max(p + v, -1.2), 0.6)
        assert env.step(a)["observation"] == [p, v]
    env.reset()
    obs = env.step(0)["observation"]
    hits = 0
    for _ in range(199):
        obs = env.step(2 if obs[1] > 0 else 0)["observation"]
        if obs[0] <= -1.2:
            hits += 1
            assert obs == [-1.2, 0.0]
    assert hits >= 1


@pytest.mark.parametrize("make, action, limit", [
    (rl.CartPole, 0, 500), (rl.MountainCar, 1, 200), (rl.GridWorld, 0, 100), (lambda: rl.GridWorld(2), 9, 16),
])
def test_truncation_at_the_step_limit(make, action, limit):
    env = make()
    env.reset()
    flags = [env.step(action)["truncated"] for _ in range(limit)]
    assert flags == [False] * (limit - 1) + [True] and env.is_done()
    assert env.step(action)["truncated"]  # stepping on continues past the end
    env.reset()
    assert not env.is_done()


def test_mountain_car_without_engine_never_reaches_the_goal():
    env = rl.MountainCar()
    env.reset()
    results = [env.step(1) for _ in range(200)]
    assert not any(r["done"] for r in results) and results[-1]["truncated"]
    assert all(r["reward"] == -1.0 for r in results)


def test_grid_world_route():
    env = rl.GridWorld()
    env.reset()
    results = [env.step(a) for a in [1, 1, 1, 1, 3, 3, 3, 3]]
    assert [r["reward"] for r in results] == [-1.0] * 7 + [10.0]
    assert [r["observation"] for r in results] == [[5.0], [10.0], [15.0], [20.0], [21.0], [22.0], [23.0], [24.0]]
    assert results[-1]["done"] and not any(r["done"] for r in results[:-1])
    env.reset()
    assert env.step(0) == {"observation": [0.0], "reward": -1.0, "done": False, "truncated": False}
    assert env.step(2)["observation"] == [0.0] and env.step(4)["observation"] == [0.0]


@pytest.mark.parametrize("action", [0, 1, 3, 99])
def test_grid_world_of_size_one_is_at_the_goal(action):
    env = rl.GridWorld(1)
    assert env.reset() == [0.0]
    r = env.step(action)
    assert r["reward"] == 10.0 and r["done"] and not r["truncated"] and r["observation"] == [0.0]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: rl.GridWorld(0), ValueError, "invalid parameter: grid size must be positive"),
    (lambda: rl.GridWorld(2147483648), ValueError, "invalid parameter: grid size must be at most 2147483647"),
    (lambda: rl.GridWorld(-1), OverflowError, None),
    (lambda: rl.GridWorld(2.0), TypeError, "argument 'size': "),
    (lambda: rl.CartPole().step(-1), OverflowError, None),
    (lambda: rl.CartPole().step(1.0), TypeError, "argument 'action': "),
    (lambda: rl.CooperativeNavigation(2, -0.5), ValueError, "invalid parameter: arena_size must be >= 0"),
    (lambda: rl.CooperativeNavigation(2, math.nan), ValueError, "invalid parameter: arena_size must be >= 0"),
    (lambda: rl.CooperativeNavigation(2).step("ab"), TypeError, "argument 'actions': "),
    (lambda: rl.CooperativeNavigation(seed=-1), OverflowError, None),
    (lambda: rl.CooperativeNavigation(2**62), MemoryError,
     "a cooperative navigation of 4611686018427387904 agents hands out more than 16777216 observation values per step"),
    # 2048 agents would observe 2048 * 8194 values a step: refused before allocating.
    (lambda: rl.CooperativeNavigation(2048), MemoryError,
     "a cooperative navigation of 2048 agents hands out more than 16777216 observation values per step"),
])
def test_environment_argument_errors(call, exc, text):
    with raises(exc, text, whole=bool(text) and exc is ValueError):
        call()


def test_largest_grid_world():
    env = rl.GridWorld(2147483647)
    r = env.step(3)
    assert r["observation"] == [1.0] and not r["truncated"]


# ---- cooperative navigation ---------------------------------------------------


def drawn_positions(n, arena, seed, resets=1):
    g = Generator(seed)
    for _ in range(resets):
        agents, landmarks = [], []
        for _ in range(n):
            u = [g.next_f64() for _ in range(4)]
            agents.append([(u[0] * 2 - 1) * arena, (u[1] * 2 - 1) * arena])
            landmarks.append([(u[2] * 2 - 1) * arena, (u[3] * 2 - 1) * arena])
    return agents, landmarks


def observations(agents, velocities, landmarks):
    out = []
    for i, (ax, ay) in enumerate(agents):
        o = [ax, ay, *velocities[i]]
        for lx, ly in landmarks:
            o += [lx - ax, ly - ay]
        for j, (bx, by) in enumerate(agents):
            if j != i:
                o += [bx - ax, by - ay]
        out.append(o)
    return out


@pytest.mark.parametrize("n, arena, seed", [(3, 1.0, 42), (2, 2.5, 7), (1, 1.0, 0)])
def test_navigation_positions_come_from_the_seed(n, arena, seed):
    env = rl.CooperativeNavigation(n, arena, seed)
    agents, landmarks = drawn_positions(n, arena, seed, resets=2)  # construction resets once
    obs = env.reset()
    assert obs == observations(agents, [[0.0, 0.0]] * n, landmarks)
    assert env.observation_dim() == 4 * n + 2 == len(obs[0]) and env.action_dim() == 2 and env.num_agents() == n


def test_navigation_dynamics_and_reward():
    env = rl.CooperativeNavigation(3, 5.0, 11)
    agents, landmarks = drawn_positions(3, 5.0, 11)
    velocities = [[0.0, 0.0] for _ in range(3)]
    plan = [[[1.0, 0.0], [5.0, -5.0], [0.5]], [[1.0, 0.0], [], [0.2, 0.3, 9.0]], [[-1.0, 1.0]]]
    for step, actions in enumerate(plan):
        for i in range(3):
            if i < len(actions) and len(actions[i]) >= 2:
                velocities[i] = [(velocities[i][k] + max(-1.0, min(1.0, actions[i][k]))) * 0.9 for k in range(2)]
            agents[i] = [max(-5.0, min(5.0, agents[i][k] + 0.1 * velocities[i][k])) for k in range(2)]
        cost = 0.0
        for lx, ly in landmarks:
            cost += min(math.sqrt((lx - ax) ** 2 + (ly - ay) ** 2) for ax, ay in agents)
        obs, rewards, dones, all_done = env.step(actions)
        assert obs == observations(agents, velocities, landmarks)
        assert rewards == [-cost] * 3 and dones == [False] * 3 and all_done is False
        if step == 1:
            # agent 0 pushed right twice: 0.9, then 1.71; agent 1 clamped to [1, -1], then left undamped
            assert obs[0][2:4] == [(0.9 + 1.0) * 0.9, 0.0] and obs[1][2:4] == [0.9, -0.9]


def test_navigation_nearest_agent_skips_nan():
    env = rl.CooperativeNavigation(2, 1.0, 5)
    agents, landmarks = drawn_positions(2, 1.0, 5)
    obs, rewards, _, _ = env.step([[math.nan, 0.0], []])
    assert math.isnan(obs[0][0])
    cost = sum(math.hypot(lx - agents[1][0], ly - agents[1][1]) for lx, ly in landmarks)
    assert rewards[0] == pytest.approx(-cost, abs=1e-15) and not math.isnan(rewards[0])


def test_navigation_episode_length_and_edge_sizes():
    env = rl.CooperativeNavigation(2)
    flags = [env.step([[0.1, 0.1], [0.1, 0.1]])[3] for _ in range(100)]
    assert flags == [False] * 99 + [True]
    assert env.step([])[2] == [True, True]
    empty = rl.CooperativeNavigation(0)
    assert empty.reset() == [] and empty.observation_dim() == 2
    steps = [empty.step([]) for _ in range(100)]
    assert steps[0] == ([], [], [], False) and steps[-1] == ([], [], [], True)
    flat = rl.CooperativeNavigation(3, 0.0)
    obs, rewards, _, _ = flat.step([[1.0, 1.0]] * 3)
    assert all(v == 0.0 for o in obs for v in o[:2] + o[4:]) and rewards == [0.0] * 3
    assert obs[0][2:4] == [0.9, 0.9]


def test_navigation_same_arguments_same_episodes():
    a, b = rl.CooperativeNavigation(3, 1.0, 9), rl.CooperativeNavigation(3, 1.0, 9)
    assert a.reset() == b.reset() and a.step([[0.3, -0.2]]) == b.step([[0.3, -0.2]]) and a.reset() == b.reset()
    assert a.reset() != rl.CooperativeNavigation(3, 1.0, 10).reset()


# ---- replay buffer ------------------------------------------------------------


def filled(capacity, count, seed=42):
    b = rl.ReplayBuffer(capacity, seed)
    for i in range(1, count + 1):
        b.push([float(i), -float(i)], i, i / 2, [float(i + 1)], i % 2 == 0)
    return b


def transition(i):
    return [float(i), -float(i)], i, i / 2, [float(i + 1)], i % 2 == 0


@pytest.mark.parametrize("capacity, count, slots", [
    (3, 5, [4, 5, 3]), (1, 4, [4]), (5, 2, [1, 2]), (4, 9, [9, 6, 7, 8]),
])
def test_replay_ring_and_sampling(capacity, count, slots):
    seed = 1234
    b = filled(capacity, count, seed)
    assert b.len() == len(slots) and not b.is_empty()
    assert list(b.sample(0)) == ["states", "actions", "rewards", "next_states", "dones"]
    g = Generator(seed)
    expected = [transition(slots[g.pick(len(slots))]) for _ in range(12)]
    assert draw(b, 12) == expected
    # the generator has moved on: the next batch continues the same stream
    assert b.sample(1)["actions"] == [slots[g.pick(len(slots))]]


def test_replay_observations_come_back_as_new_lists_of_floats():
    np = require("numpy")
    b = rl.ReplayBuffer(1)
    b.push(np.array([1.5, 2.0]), 1, 0.5, (1, True), False)
    first = b.sample(1)
    assert first["states"] == [[1.5, 2.0]] and first["next_states"] == [[1.0, 1.0]]
    assert all(type(v) is float for v in first["states"][0] + first["next_states"][0])
    first["states"][0].append(7.0)
    assert b.sample(1)["states"] == [[1.5, 2.0]]


def test_replay_sample_sizes():
    empty = rl.ReplayBuffer(4)
    assert empty.is_empty() and empty.sample(0) == {k: [] for k in ["states", "actions", "rewards", "next_states",
                                                                      "dones"]}
    one = filled(4, 1)
    assert one.sample(1)["actions"] == [1]
    with raises(ValueError, "invalid parameter: batch_size (2) exceeds buffer length (1)", whole=True):
        one.sample(2)
    # the refused call drew nothing
    twin = filled(4, 1)
    more = filled(4, 3, seed=42)
    more_twin = filled(4, 3, seed=42)
    with raises(ValueError, "invalid parameter: batch_size (64) exceeds buffer length (3)", whole=True):
        more.sample(64)
    assert more.sample(3) == more_twin.sample(3) and twin.sample(1) == one.sample(1)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: rl.ReplayBuffer(0), ValueError, "invalid parameter: capacity must be > 0"),
    (lambda: rl.HerReplayBuffer(0), ValueError, "invalid parameter: capacity must be > 0"),
    (lambda: rl.ReplayBuffer(-3), OverflowError, None),
    (lambda: rl.ReplayBuffer(3, seed=-1), OverflowError, None),
    (lambda: rl.ReplayBuffer(3.0), TypeError, "argument 'capacity': "),
    (lambda: rl.ReplayBuffer(3).push("ab", 0, 0.0, [1.0], False), TypeError, "argument 'state': "),
    (lambda: rl.ReplayBuffer(3).push([0.0], 0, 0.0, [1.0], 1), TypeError, "argument 'done': "),
    (lambda: rl.HerReplayBuffer(3, "later"), ValueError, "strategy must be 'future', 'final', or 'episode'"),
    (lambda: rl.HerReplayBuffer(3, "final", -1), OverflowError, None),
    (lambda: rl.HerReplayBuffer(0, "future", 2**64 - 1), ValueError, "invalid parameter: capacity must be > 0"),
])
def test_buffer_argument_errors(call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call()


def test_huge_capacity_grows_on_demand():
    b = rl.ReplayBuffer(10**15)
    for i in range(3000):
        b.push([float(i)], i, 0.0, [], False)
    assert b.len() == 3000 and repr(rl.HerReplayBuffer(10**15)) == "HerReplayBuffer(len=0, episode_len=0)"


# ---- hindsight buffer ---------------------------------------------------------


def goal_transition(i, achieved, desired=(99.0,)):
    return dict(state=[float(i)], action=i, reward=-5.0, next_state=[float(i + 1)], done=False,
                desired_goal=list(desired), achieved_goal=list(achieved))


def push_all(buffer, transitions):
    for t in transitions:
        buffer.push(**t)


def expected_store(transitions, strategy, k, g):
    """The stores of one end_episode, in order, drawing from the generator g."""
    n = len(transitions)
    out = [dict(t) for t in transitions]

    def relabel(t, goal):
        c = dict(t, desired_goal=list(goal))
        c["reward"] = 0.0 if goal == t["achieved_goal"] else -1.0
        out.append(c)

    for i, t in enumerate(transitions):
        if strategy == "future":
            if i + 1 < n:
                for _ in range(k):
                    relabel(t, transitions[i + 1 + g.pick(n - 1 - i)]["achieved_goal"])
        elif strategy == "final":
            relabel(t, transitions[-1]["achieved_goal"])
        else:
            relabel(t, transitions[g.pick(n)]["achieved_goal"])
    return out


def ring(stores, capacity):
    slots = []
    for pos, s in enumerate(stores):
        if len(slots) < capacity:
            slots.append(s)
        else:
            slots[pos % capacity] = s
    return slots


@pytest.mark.parametrize("strategy, k, n, capacity, stored", [
    ("Final", 4, 3, 100, 6), ("final", 4, 3, 4, 4), ("FUTURE", 4, 5, 100, 21), ("future", 0, 5, 100, 5),
    ("future", 3, 1, 100, 1), ("episode", 4, 5, 100, 10), ("Episode", 2, 6, 7, 7), ("future", 2, 6, 9, 9),
    ("future", 1024, 3, 100, 100), ("future", 1025, 3, 50, 50),
])
def test_her_episode_stores_and_samples(strategy, k, n, capacity, stored):
    seed = 77
    transitions = [goal_transition(i, [float(i), 0.5 * i]) for i in range(n)]
    buf = rl.HerReplayBuffer(capacity, strategy, k, seed)
    push_all(buf, transitions)
    assert buf.len() == 0 and buf.episode_len() == n
    buf.end_episode()
    assert buf.len() == stored and buf.episode_len() == 0
    g = Generator(seed)
    slots = ring(expected_store(transitions, strategy.lower(), k, g), capacity)
    assert len(slots) == stored
    batch = draw(buf, 3 * stored)
    assert batch == [slots[g.pick(stored)] for _ in range(3 * stored)]
    assert list(batch[0]) == ["state", "action", "reward", "next_state", "done", "desired_goal", "achieved_goal"]


def test_her_copies_beyond_memory_fail_when_the_episode_ends():
    episode = [goal_transition(i, [float(i)]) for i in range(2)]
    buf = rl.HerReplayBuffer(3, "future", 2**64 - 1)
    push_all(buf, episode)
    with raises(MemoryError, "an episode of 2 transitions and its relabelled copies needs "):
        buf.end_episode()
    assert buf.len() == 0 and buf.episode_len() == 2   # nothing drawn or stored
    buf = rl.HerReplayBuffer(3, "future", 2**62)
    push_all(buf, episode[:1])
    buf.end_episode()   # a single transition has no later goal: no copies
    assert buf.len() == 1
    for strategy in ("final", "episode"):   # one copy per transition, whatever k
        buf = rl.HerReplayBuffer(9, strategy, 2**64 - 1)
        push_all(buf, episode)
        buf.end_episode()
        assert buf.len() == 4


def test_her_final_capacity_four_slot_by_slot():
    seed = 21
    t1, t2, t3 = (goal_transition(i, [float(i)]) for i in (1, 2, 3))
    buf = rl.HerReplayBuffer(4, "final", 4, seed)
    push_all(buf, [t1, t2, t3])
    buf.end_episode()

    def copy(t, goal, reward):
        return dict(t, desired_goal=goal, reward=reward)

    # relabelled copies 2 and 3, then recorded transition 3 and relabelled copy 1
    slots = [copy(t2, [3.0], -1.0), copy(t3, [3.0], 0.0), t3, copy(t1, [3.0], -1.0)]
    g = Generator(seed)
    assert buf.len() == 4 and draw(buf, 24) == [slots[g.pick(4)] for _ in range(24)]
    # the next two stores go to slots 2 and 3: the write position was 2
    t9 = goal_transition(9, [9.0])
    push_all(buf, [t9])
    buf.end_episode()
    slots[2:] = [t9, copy(t9, [9.0], 0.0)]
    assert draw(buf, 24) == [slots[g.pick(4)] for _ in range(24)]


def test_her_future_copies_carry_later_goals():
    n, k = 5, 4
    buf = rl.HerReplayBuffer(100, "future", k, 3)
    push_all(buf, [goal_transition(i, [float(i)]) for i in range(n)])
    buf.end_episode()
    items = draw(buf, 200)
    copies = [t for t in items if t["desired_goal"] != [99.0]]
    assert copies and all(t["desired_goal"][0] > t["state"][0] for t in copies)


@pytest.mark.parametrize("achieved, final, reward", [
    ([1.0, 2.0], [1.0, 2.0], 0.0),
    ([1.0], [1.0, 2.0], -1.0),
    ([1.0, 2.0], [2.0, 1.0], -1.0),
    ([math.nan], [math.nan], -1.0),
    ([0.0], [-0.0], 0.0),
    ([], [], 0.0),
])
def test_her_reward_function(achieved, final, reward):
    buf = rl.HerReplayBuffer(4, "final", 0, 1)
    push_all(buf, [goal_transition(0, achieved), goal_transition(1, final)])
    buf.end_episode()
    g = Generator(1)
    picks = [g.pick(4) for _ in range(40)]
    copy_of_first = [t for t, slot in zip(draw(buf, 40), picks) if slot == 2]
    assert copy_of_first and all(t["reward"] == reward and t["action"] == 0 for t in copy_of_first)


def test_her_pushed_transitions_are_not_sampled():
    buf = rl.HerReplayBuffer(10)
    push_all(buf, [goal_transition(0, [1.0])])
    assert buf.is_empty() and buf.sample(0) == []
    with raises(ValueError, "invalid parameter: batch_size (1) exceeds buffer length (0)", whole=True):
        buf.sample(1)
    buf.end_episode()
    buf.end_episode()  # an empty episode stores nothing
    assert buf.len() == 2


# ---- episode logger -----------------------------------------------------------


@pytest.mark.parametrize("episodes, last_n, mean", [
    ([], 0, 0.0), ([], 10, 0.0), ([[4.0], [6.0]], 10, 5.0), ([[4.0], [6.0]], 1, 6.0),
    ([[1.0, 2.0], [3.0], [5.0]], 10, 11.0 / 3), ([[1.0], [2.0]], 0, math.nan), ([[]], 1, 0.0),
])
def test_logger_mean_reward(episodes, last_n, mean):
    log = rl.EpisodeLogger()
    for rewards in episodes:
        for r in rewards:
            log.log_step(r)
        log.end_episode()
    got = log.mean_reward(last_n)
    assert got == mean or (math.isnan(mean) and math.isnan(got))
    assert log.total_episodes() == len(episodes)
    assert log.episode_rewards == [sum(e) for e in episodes]
    assert log.episode_lengths == [len(e) for e in episodes]


def test_logger_running_episode_is_left_out():
    log = rl.EpisodeLogger()
    for r in (1.0, 2.0, 3.0):
        log.log_step(r)
    assert log.total_episodes() == 0 and log.episode_rewards == [] and log.mean_reward(5) == 0.0
    log.end_episode()
    log.log_step(100.0)
    assert log.episode_rewards == [6.0] and log.episode_lengths == [3] and repr(log) == "EpisodeLogger(episodes=1)"
    log.end_episode()
    assert log.episode_rewards == [6.0, 100.0]
