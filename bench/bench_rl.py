"""Reinforcement learning: environments stepped from Python against gymnasium's
(`gym.make`, with its standard wrappers), the replay buffer against the numpy
ring buffer users hand-roll, and cooperative navigation against a numpy
transcription of the same step."""
import numpy as np

from harness import Case

STEPS = 2000
OBS_DIM = 4
PUSHES = 10_000
STORED = 100_000
SAMPLES = 200
BATCH = 64


def _drive(env_reset, env_step, actions, done_of):
    def run():
        env_reset()
        for a in actions:
            if done_of(env_step(a)):
                env_reset()

    return run


def _env_cases():
    import gymnasium as gym

    from dizidoda import rl

    rng = np.random.default_rng(0)
    for name, ours_cls, peer_name, n_actions in [("CartPole", rl.CartPole, "CartPole-v1", 2),
                                                 ("MountainCar", rl.MountainCar, "MountainCar-v0", 3)]:
        actions = [int(a) for a in rng.integers(0, n_actions, STEPS)]
        ours = ours_cls()
        peer = gym.make(peer_name)
        yield Case(f"{name} reset+step x{STEPS}",
                   _drive(ours.reset, ours.step, actions, lambda r: r["done"] or r["truncated"]),
                   _drive(lambda: peer.reset(seed=0), peer.step, actions, lambda r: r[2] or r[3]),
                   peer_name="gymnasium", target=3.0)


class NumpyRing:
    """The ring buffer users write over preallocated numpy arrays."""

    def __init__(self, capacity, obs_dim, seed=42):
        self.states = np.zeros((capacity, obs_dim))
        self.actions = np.zeros(capacity, dtype=np.int64)
        self.rewards = np.zeros(capacity)
        self.next_states = np.zeros((capacity, obs_dim))
        self.dones = np.zeros(capacity, dtype=bool)
        self.capacity, self.pos, self.size = capacity, 0, 0
        self.rng = np.random.default_rng(seed)

    def push(self, s, a, r, s2, d):
        p = self.pos
        self.states[p] = s
        self.actions[p] = a
        self.rewards[p] = r
        self.next_states[p] = s2
        self.dones[p] = d
        self.pos = (p + 1) % self.capacity
        self.size = min(self.size + 1, self.capacity)

    def sample(self, n):
        idx = self.rng.integers(0, self.size, n)
        return dict(states=self.states[idx], actions=self.actions[idx], rewards=self.rewards[idx],
                    next_states=self.next_states[idx], dones=self.dones[idx])


def _buffer_cases():
    from dizidoda import rl

    rng = np.random.default_rng(1)
    data = [(list(rng.random(OBS_DIM)), int(rng.integers(0, 2)), float(rng.random()), list(rng.random(OBS_DIM)),
             bool(rng.random() < 0.05)) for _ in range(PUSHES)]

    def push_ours():
        b = rl.ReplayBuffer(PUSHES)
        for t in data:
            b.push(*t)

    def push_peer():
        b = NumpyRing(PUSHES, OBS_DIM)
        for t in data:
            b.push(*t)

    yield Case(f"ReplayBuffer push x{PUSHES}", push_ours, push_peer, target=1.0)

    ours, peer = rl.ReplayBuffer(STORED), NumpyRing(STORED, OBS_DIM)
    for i in range(STORED):
        t = data[i % PUSHES]
        ours.push(*t)
        peer.push(*t)

    def sample_ours():
        for _ in range(SAMPLES):
            ours.sample(BATCH)

    def sample_peer():
        for _ in range(SAMPLES):
            peer.sample(BATCH)

    yield Case(f"ReplayBuffer sample({BATCH}) from 1e5 x{SAMPLES}", sample_ours, sample_peer, target=1.0)


def _navigation_case():
    from dizidoda import rl

    n, arena = 3, 1.0
    rng = np.random.default_rng(2)
    actions = [rng.uniform(-1.5, 1.5, (n, 2)).tolist() for _ in range(1000)]
    ours = rl.CooperativeNavigation(n, arena, 42)

    pos, vel, lm = rng.uniform(-1, 1, (n, 2)), np.zeros((n, 2)), rng.uniform(-1, 1, (n, 2))

    def peer_step(a):
        nonlocal pos, vel
        vel = (vel + np.clip(np.asarray(a), -1, 1)) * 0.9
        pos = np.clip(pos + 0.1 * vel, -arena, arena)
        cost = np.sqrt(((lm[:, None, :] - pos[None, :, :]) ** 2).sum(-1)).min(1).sum()
        obs = [np.concatenate([pos[i], vel[i], (lm - pos[i]).ravel(), (np.delete(pos, i, 0) - pos[i]).ravel()])
               .tolist() for i in range(n)]
        return obs, [-cost] * n

    def run_ours():
        for a in actions:
            ours.step(a)

    def run_peer():
        for a in actions:
            peer_step(a)

    yield Case("CooperativeNavigation step x1000 (3 agents)", run_ours, run_peer, peer_name="numpy")


def cases():
    yield from _env_cases()
    yield from _buffer_cases()
    yield from _navigation_case()
