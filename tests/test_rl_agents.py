"""The rl agents: DQN, A2C and PPO. Their updates are checked against the same
algorithms written with torch.autograd in f64, starting from the weights that a
Python transcription of the generator draws, on a transcribed CartPole; the
training loops' bookkeeping through the Python classes."""
import math
import random

import numpy as np
import pytest
import torch
from conftest import raises
from test_rl import Generator, cartpole_reference

import dizidoda as od

rl = od.rl
RESET = [0.0, 0.0, 0.05, 0.0]
ANGLE_LIMIT = 0.20943951023931953


def drawn_layers(g, sizes):
    """Weight then zero bias of each Linear(n_in, n_out), drawn in order."""
    out = []
    for n_in, n_out in sizes:
        b = math.sqrt(6.0 / n_in)
        out.append([(g.next_f64() * 2.0) * b - b for _ in range(n_in * n_out)])
        out.append([0.0] * n_out)
    return out


def as_torch(flat, sizes):
    ts = []
    for (n_in, n_out), (w, b) in zip(sizes, zip(flat[::2], flat[1::2])):
        ts.append(torch.tensor(w, dtype=torch.float64).reshape(n_out, n_in).requires_grad_())
        ts.append(torch.tensor(b, dtype=torch.float64).requires_grad_())
    return ts


class Adam:
    """The optimiser's update written out, applied to torch leaves."""

    def __init__(self, params, lr):
        self.params, self.lr, self.t = params, lr, 0
        self.m = [torch.zeros_like(p) for p in params]
        self.v = [torch.zeros_like(p) for p in params]

    def step(self):
        self.t += 1
        bc1, bc2 = 1 - 0.9**self.t, 1 - 0.999**self.t
        with torch.no_grad():
            for p, m, v in zip(self.params, self.m, self.v):
                g = p.grad
                m.mul_(0.9).add_(g * (1 - 0.9))
                v.mul_(0.999).add_(g * (1 - 0.999) * g)
                p.sub_((m / bc1 * self.lr) / (v.sqrt() / bc2**0.5 + 1e-8))
                p.grad = None


def mlp(ps, x):
    h = torch.relu(x @ ps[0].T + ps[1])
    h = torch.relu(h @ ps[2].T + ps[3])
    return h @ ps[4].T + ps[5]


def assert_params(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w.detach().flatten().numpy(), rtol=1e-9, atol=1e-12)


def softmax_1d(values):
    m = max((v for v in values if v == v), default=-math.inf)
    e = [math.exp(v - m) for v in values]
    s = 0.0
    for x in e:
        s += x
    p = [x / s for x in e]
    return p, [math.log(x) if x > 0 else -math.inf for x in p]


# ---- DQN ----

@pytest.mark.parametrize("freq", [1, 3])
def test_dqn_updates_match_torch(rl_probe, freq):
    n_in, n_act, batch, seed, lr, gamma = 3, 2, 4, 7, 0.01, 0.9
    sizes = [(n_in, 64), (64, 64), (64, n_act)]
    agent = rl_probe.Dqn(n_in, n_act, lr, gamma, 0.0, batch, freq, 50, seed)
    g = Generator(seed)
    online = drawn_layers(g, sizes)
    drawn_layers(g, sizes)  # the target is drawn, then overwritten by the copy
    assert agent.params() == online and agent.params(True) == online
    r = random.Random(1)
    stored = [([r.uniform(-1, 1) for _ in range(n_in)], r.randrange(n_act), r.uniform(-1, 1),
               [r.uniform(-1, 1) for _ in range(n_in)], i % 3 == 2) for i in range(6)]
    for t in stored:
        agent.push(*t)
    params, target = as_torch(online, sizes), as_torch(online, sizes)
    adam = Adam(params, lr)
    for step in range(1, 4):
        picked = [stored[g.pick(len(stored))] for _ in range(batch)]
        s = torch.tensor([t[0] for t in picked], dtype=torch.float64)
        nxt = torch.tensor([t[3] for t in picked], dtype=torch.float64)
        with torch.no_grad():
            y = torch.tensor([m * gamma * (0.0 if t[4] else 1.0) + t[2]
                              for m, t in zip(mlp(target, nxt).max(dim=1).values.tolist(), picked)],
                             dtype=torch.float64)
        q = mlp(params, s)[torch.arange(batch), torch.tensor([t[1] for t in picked])]
        loss = ((q - y) ** 2).mean()
        loss.backward()
        adam.step()
        assert agent.train_step() == pytest.approx(loss.item(), rel=1e-12)
        assert_params(agent.params(), params)
        if step % freq == 0:
            target = [p.detach().clone() for p in params]
            assert agent.params(True) == agent.params()
        else:
            assert_params(agent.params(True), target)
    assert agent.train_steps() == 3
    assert agent.next_f64() == g.next_f64()


def test_dqn_action_out_of_range_changes_no_weight(rl_probe):
    agent = rl_probe.Dqn(2, 2, 0.01, 0.9, 0.0, 1, 1, 10, 3)
    before = agent.params()
    agent.push([0.0, 1.0], 2, 1.0, [1.0, 0.0], False)
    with raises(ValueError, "invalid parameter: action out of range", whole=True):
        agent.train_step()
    assert agent.params() == before and agent.train_steps() == 0


def test_dqn_act_draws(rl_probe):
    # epsilon 1: two draws, the second picks; epsilon 0: one draw, then the greedy (lowest on ties) action.
    agent, g = rl_probe.Dqn(2, 5, 0.01, 0.9, 1.0, 1, 1, 10, 9), Generator(9)
    drawn_layers(g, [(2, 64), (64, 64), (64, 5)] * 2)
    for _ in range(20):
        g.next_f64()
        assert agent.act([float("nan"), 1.0]) == g.pick(5)
    greedy = rl_probe.Dqn(2, 3, 0.01, 0.9, 0.0, 1, 1, 10, 9)
    greedy.set_params([[0.0] * 128, [0.0] * 64, [0.0] * 4096, [0.0] * 64, [0.0] * 192, [1.0, 2.0, 2.0]])
    assert greedy.act([0.5, 0.5]) == 1


def test_dqn_epsilon_reaches_the_floor_after_919_episodes(rl_probe):
    # A grid of size 1 starts at the goal: every episode is one step long.
    agent = rl_probe.Dqn(1, 4, 0.001, 0.99, 1.0, 32, 100, 1000, 42)
    result = agent.train_gridworld(1, 918)
    assert result["episode_lengths"] == [1] * 918 and result["episode_rewards"] == [10.0] * 918
    eps = 1.0
    for _ in range(918):
        eps = max(eps * 0.995, 0.01)
    assert agent.epsilon() == eps > 0.01
    agent.train_gridworld(1, 1)
    assert agent.epsilon() == 0.01


def test_dqn_training_bookkeeping():
    agent = rl.DQN(4, 2, batch_size=8, seed=3)
    res = agent.train_cartpole(4)
    assert list(res) == ["episode_rewards", "episode_lengths", "total_episodes"]
    assert res["total_episodes"] == 4 and res["episode_rewards"] == [float(n) for n in res["episode_lengths"]]
    grid = rl.DQN(1, 6, batch_size=8, seed=3).train_gridworld(3, 6)
    assert {n < 36 for n in grid["episode_lengths"]} == {True, False}, "goals reached and missed"
    for n, reward in zip(grid["episode_lengths"], grid["episode_rewards"]):
        assert reward == (10.0 - (n - 1) if n < 36 else -36.0)
    again = rl.DQN(4, 2, batch_size=8, seed=3)
    assert again.train_cartpole(4) == res
    assert again.act(RESET) == agent.act(RESET)


def test_dqn_train_step_before_and_without_a_batch(rl_probe):
    assert rl.DQN(4, 2).train_step() == 0.0
    idle = rl_probe.Dqn(1, 4, 0.01, 0.9, 1.0, 1, 1, 10, 6)
    assert idle.train_gridworld(3, 0) == {"episode_rewards": [], "episode_lengths": []}
    assert idle.epsilon() == 1.0 and idle.next_f64() == rl_probe.Dqn(1, 4, 0.01, 0.9, 1.0, 1, 1, 10, 6).next_f64()
    assert math.isnan(rl.DQN(4, 2, batch_size=0).train_step())
    agent = rl_probe.Dqn(4, 2, 0.01, 0.9, 0.0, 0, 2, 10, 1)
    assert math.isnan(agent.train_step()) and agent.train_steps() == 1


# ---- A2C and PPO ----

def cartpole_done(state, count):
    return abs(state[0]) > 2.4 or abs(state[2]) > ANGLE_LIMIT or count >= 500


def ac_forward(ps, obs):
    x = torch.tensor([obs], dtype=torch.float64)
    h = torch.relu(x @ ps[0].T + ps[1])
    h = torch.relu(h @ ps[2].T + ps[3])
    return (h @ ps[4].T + ps[5]).flatten(), (h @ ps[6].T + ps[7]).flatten()[0]


def a2c_update(ps, roll, bootstrap, gamma, c_v, c_e):
    states, actions, rewards, dones, _, values = roll
    ret, returns = bootstrap, [0.0] * len(rewards)
    for t in reversed(range(len(rewards))):
        ret = ret * gamma * (0.0 if dones[t] else 1.0) + rewards[t]
        returns[t] = ret
    policy = value = entropy = 0.0
    for t, s in enumerate(states):
        logits, v = ac_forward(ps, s)
        p = torch.softmax(logits, 0)
        lp = torch.log(p)
        policy = policy + -(lp[actions[t]] * (returns[t] - values[t]))
        value = value + (v - returns[t]) ** 2
        entropy = entropy + -(p * lp).sum()
    n = len(states)
    return [policy / n + c_v * value / n - c_e * entropy / n]


def ppo_losses(ps, roll, bootstrap, gamma, lam, clip, epochs):
    states, actions, rewards, dones, old, values = roll
    k, g, adv = len(rewards), 0.0, [0.0] * len(rewards)
    for t in reversed(range(k)):
        m = 0.0 if dones[t] else 1.0
        nxt = values[t + 1] if t + 1 < k else bootstrap
        g = g * (gamma * lam * m) + (nxt * gamma * m + rewards[t] - values[t])
        adv[t] = g
    returns = [a + v for a, v in zip(adv, values)]
    mean = sum(adv) / k
    std = math.sqrt(sum((a - mean) ** 2 for a in adv) / k) + 1e-8
    adv = [(a - mean) / std for a in adv]
    for _ in range(epochs):
        for t, s in enumerate(states):
            logits, v = ac_forward(ps, s)
            ratio = torch.exp(torch.log(torch.softmax(logits, 0))[actions[t]] - old[t])
            objective = torch.min(ratio * adv[t], torch.clamp(ratio, 1 - clip, 1 + clip) * adv[t])
            yield 0.5 * (v - returns[t]) ** 2 - objective


def reference_run(seed, n_act, lr, n_steps, total, losses):
    """The rollout loop with torch networks; `losses` yields the losses of one
    rollout, each followed by one optimiser step."""
    g = Generator(seed)
    sizes = [(4, 64), (64, 64), (64, n_act), (64, 1)]
    ps = as_torch(drawn_layers(g, sizes), sizes)
    adam = Adam(ps, lr)
    obs, count, running, lengths, done_steps = RESET, 0, 0, [], 0
    while done_steps < total:
        roll = ([], [], [], [], [], [])
        for _ in range(min(n_steps, total - done_steps)):
            with torch.no_grad():
                logits, v = ac_forward(ps, obs)
            p, lp = softmax_1d(logits.tolist())
            u, acc, a = g.next_f64(), 0.0, n_act - 1
            for i, pi in enumerate(p):
                acc += pi
                if acc > u:
                    a = i
                    break
            nxt = cartpole_reference(obs, a)
            count, running = count + 1, running + 1
            done = cartpole_done(nxt, count)
            for lst, val in zip(roll, (obs, a, 1.0, done, lp[a], v.item())):
                lst.append(val)
            obs = nxt
            if done:
                lengths.append(running)
                obs, count, running = RESET, 0, 0
        done_steps += len(roll[0])
        with torch.no_grad():
            bootstrap = 0.0 if roll[3][-1] else ac_forward(ps, obs)[1].item()
        for loss in losses(ps, roll, bootstrap):
            loss.backward()
            adam.step()
    return ps, lengths, g


@pytest.mark.parametrize("kind", ["a2c", "ppo"])
def test_policy_gradient_training_matches_torch(rl_probe, kind):
    seed, lr, total = 11, 0.003, 45
    if kind == "a2c":
        agent = rl_probe.A2c(4, 2, lr, 0.97, 0.5, 0.01, 5, seed)
        losses = lambda ps, roll, b: a2c_update(ps, roll, b, 0.97, 0.5, 0.01)  # noqa: E731
    else:
        agent = rl_probe.Ppo(4, 2, lr, 0.97, 0.9, 0.2, 2, 5, seed)
        losses = lambda ps, roll, b: ppo_losses(ps, roll, b, 0.97, 0.9, 0.2, 2)  # noqa: E731
    g = Generator(seed)
    assert agent.params() == drawn_layers(g, [(4, 64), (64, 64), (64, 2), (64, 1)])
    ps, lengths, g = reference_run(seed, 2, lr, 5, total, losses)
    got = agent.train_cartpole(total)
    assert got["episode_lengths"] == lengths and lengths, "an episode ends inside the run"
    assert_params(agent.params(), ps)
    assert agent.next_f64() == g.next_f64()


@pytest.mark.parametrize("values, p, lp", [
    ([0.0, 0.0], [0.5, 0.5], [-math.log(2), -math.log(2)]),
    ([800.0, 0.0], [1.0, 0.0], [0.0, -math.inf]),
    ([], [], []),
    ([float("nan"), 1.0], None, None),
])
def test_softmax_1d(rl_probe, values, p, lp):
    got_p, got_lp = rl_probe.softmax_1d(values)
    if p is None:  # the maximum skips NaN, which then spreads through the sum
        assert all(math.isnan(x) for x in got_p + got_lp)
    else:
        assert (got_p, got_lp) == (p, lp)
    assert rl_probe.softmax_1d([1.0, 2.0, 3.0]) == rl_probe.softmax_1d([101.0, 102.0, 103.0])


def test_a2c_and_ppo_share_network_and_act():
    a, p = rl.A2C(4, 3, learning_rate=0.01, seed=5), rl.PPO(4, 3, learning_rate=0.01, seed=5)
    obs = [0.1, -0.2, 0.03, 0.4]
    acts = [a.act(obs) for _ in range(10)]
    assert acts == [p.act(obs) for _ in range(10)]
    assert len({x[0] for x in acts}) > 1 and len({(x[0], x[1], x[2]) for x in acts}) == len({x[0] for x in acts})
    assert rl.A2C(4, 1).act(obs)[:2] == (0, 0.0)


@pytest.mark.parametrize("make", [lambda **k: rl.A2C(4, 2, **k), lambda **k: rl.PPO(4, 2, **{"n_steps": 16, **k})])
def test_policy_gradient_loop_bookkeeping(rl_probe, make):
    res = make(seed=2).train_cartpole(100)
    assert res["episode_rewards"] == [float(n) for n in res["episode_lengths"]] and sum(res["episode_lengths"]) <= 100
    assert make(seed=2).train_cartpole(100) == res
    empty = {"episode_rewards": [], "episode_lengths": [], "total_episodes": 0}
    assert make().train_cartpole(0) == empty and make(n_steps=0).train_cartpole(50) == empty
    for agent in (rl_probe.A2c(4, 2, 0.01, 0.99, 0.5, 0.01, 5, 4), rl_probe.Ppo(4, 2, 0.01, 0.99, 0.95, 0.2, 1, 5, 4)):
        agent.train_cartpole(0)
        g = Generator(4)
        drawn_layers(g, [(4, 64), (64, 64), (64, 2), (64, 1)])
        assert agent.next_f64() == g.next_f64()


def test_ppo_ignores_batch_size_and_without_epochs_keeps_weights(rl_probe):
    a, b = rl.PPO(4, 2, n_steps=8, batch_size=1), rl.PPO(4, 2, n_steps=8, batch_size=999)
    assert a.train_cartpole(40) == b.train_cartpole(40) and a.act(RESET) == b.act(RESET)
    frozen = rl_probe.Ppo(4, 2, 0.01, 0.99, 0.95, 0.2, 0, 8, 1)
    before = frozen.params()
    frozen.train_cartpole(30)
    assert frozen.params() == before


WRONG_DIM = "environment error: invalid shape [1, 3]: shape product does not match data length"


@pytest.mark.parametrize("call, text", [
    (lambda: rl.DQN(0, 0), "invalid parameter: input_dim must be > 0"),
    (lambda: rl.DQN(4, 0), "invalid parameter: action_count must be > 0"),
    (lambda: rl.A2C(0, 0), "invalid parameter: input_dim must be > 0"),
    (lambda: rl.PPO(4, 0), "invalid parameter: action_count must be > 0"),
    (lambda: rl.DQN(4, 2, target_update_freq=0), "invalid parameter: target_update_freq must be > 0"),
    (lambda: rl.DQN(0, 2, target_update_freq=0), "invalid parameter: input_dim must be > 0"),
    (lambda: rl.DQN(4, 2, buffer_capacity=0), "invalid parameter: capacity must be > 0"),
    (lambda: rl.PPO(4, 2, clip_epsilon=-0.1), "invalid parameter: clip_epsilon must be >= 0"),
    (lambda: rl.PPO(4, 2, clip_epsilon=float("nan")), "invalid parameter: clip_epsilon must be >= 0"),
    (lambda: rl.DQN(4, 2).train_gridworld(0, 3), "invalid parameter: grid size must be positive"),
    (lambda: rl.A2C(3, 2).train_cartpole(10), WRONG_DIM),
    (lambda: rl.PPO(3, 2).train_cartpole(10), WRONG_DIM),
    (lambda: rl.A2C(3, 2).act(RESET), "environment error: invalid shape [1, 3]"),
    (lambda: rl.DQN(3, 2, epsilon=0.0).act(RESET), "environment error: invalid shape [1, 3]"),
    # the observation is checked before epsilon decides whether to explore
    (lambda: rl.DQN(3, 2).act(RESET), "environment error: invalid shape [1, 3]"),
    (lambda: rl.DQN(4, 2).act([0.0] * 3), "environment error: invalid shape [1, 4]"),
    (lambda: rl.DQN(3, 2, batch_size=4).train_cartpole(1), "environment error: invalid shape [1, 3]"),
])
def test_agent_errors(call, text):
    with raises(ValueError, text):
        call()


@pytest.mark.parametrize("call, exc", [
    (lambda: rl.DQN(-1, 2), OverflowError),
    (lambda: rl.PPO(4, 2, n_epochs=1.5), TypeError),
    (lambda: rl.A2C(4, 2).act("abcd"), TypeError),
])
def test_agent_argument_types(call, exc):
    with raises(exc):
        call()


def test_agent_reprs():
    assert [repr(rl.DQN(4, 2)), repr(rl.PPO(4, 2)), repr(rl.A2C(4, 2))] == ["DQN()", "PPO()", "A2C()"]


# ---- the loss-building nodes ----

T = lambda v: torch.tensor(v, dtype=torch.float64, requires_grad=True)  # noqa: E731
X = [0.7, -1.3, 2.0, 0.25, -0.2]
Y = [0.5, -2.0, 2.0, 1.0, float("nan")]


@pytest.mark.parametrize("name, x, y, c, d, torch_fn", [
    ("pick", X, [3.0, 0.0, 3.0], 0, 0, lambda x, y: x[[3, 0, 3]]),
    ("add_scalar", X, [], -0.3, 0, lambda x, y: x + -0.3),
    ("scale", X, [], -1.7, 0, lambda x, y: x * -1.7),
    ("div_scalar", X, [], 3.0, 0, lambda x, y: x / 3.0),
    ("exp", X, [], 0, 0, lambda x, y: torch.exp(x)),
    ("log", [0.3, 1.5, 4.0], [], 0, 0, lambda x, y: torch.log(x)),
    ("square", X, [], 0, 0, lambda x, y: x * x),
    ("clamp", X, [], -0.5, 1.0, lambda x, y: torch.clamp(x, -0.5, 1.0)),
    ("minimum", X, Y[:4] + [1.0], 0, 0, None),
    ("sum", X, [], 0, 0, lambda x, y: x.sum().reshape(1)),
    ("dot", X, Y[:4] + [3.0], 0, 0, lambda x, y: (x * y).sum().reshape(1)),
    ("stack", X, [1.0, 2.0], 0, 0, lambda x, y: torch.stack([x[0], y.sum()])),
    ("softmax", X, [], 0, 0, lambda x, y: torch.softmax(x, 0)),
    ("add", X, Y[:4] + [3.0], 0, 0, lambda x, y: x + y),
    ("elementwise_mul", X, Y[:4] + [3.0], 0, 0, lambda x, y: x * y),
    ("concat_cols", X, [1.0, -4.0], 0, 0, lambda x, y: torch.cat([x, y])),
])
def test_loss_nodes_match_torch_autograd(rl_probe, name, x, y, c, d, torch_fn):
    tx, ty = T(x), T(y)
    if torch_fn is None:  # minimum: ties and NaN go to the first operand; torch would split a tie
        out = torch.where((ty < tx), ty, tx)
    else:
        out = torch_fn(tx, ty)
    w = [0.5 + k for k in range(out.numel())]
    (out * torch.tensor(w, dtype=torch.float64)).sum().backward()
    value, (gx, gy) = rl_probe.node(name, x, y, c, d, w)
    np.testing.assert_allclose(value, out.detach().numpy(), rtol=1e-15)
    np.testing.assert_allclose(gx, tx.grad.numpy(), rtol=1e-14, atol=1e-300)
    if y and ty.grad is not None:
        np.testing.assert_allclose(gy, ty.grad.numpy(), rtol=1e-14, atol=1e-300)


def test_minimum_takes_the_second_where_the_first_is_nan(rl_probe):
    value, (gx, gy) = rl_probe.node("minimum", [float("nan"), 1.0, 2.0], [5.0, 1.0, float("nan")], 0, 0,
                                    [1.0, 1.0, 1.0])
    assert value[0] == 5.0 and value[1:] == [1.0, 2.0]
    assert gx == [0.0, 1.0, 1.0] and gy == [1.0, 0.0, 0.0]


def mlp_parameters(inputs, outputs, hidden=64):
    """Weights and biases of the agents' networks: two hidden layers of 64."""
    return (inputs + 1) * hidden + (hidden + 1) * hidden + (hidden + 1) * outputs


@pytest.mark.parametrize("call, text", [
    # the Q network and its target copy
    (lambda: rl.DQN(10**12, 2), f"DQN networks of {2 * mlp_parameters(10**12, 2)} parameters needs "),
    (lambda: rl.DQN(4, 2**63 - 1), "DQN networks of 18446744073709551615 parameters needs more than 2^64 bytes"),
    # one trunk with a policy head and a value head
    (lambda: rl.A2C(10**12, 2), f"actor-critic networks of {mlp_parameters(10**12, 3)} parameters needs "),
    (lambda: rl.PPO(4, 10**12), f"actor-critic networks of {mlp_parameters(4, 10**12 + 1)} parameters needs "),
])
def test_networks_beyond_memory_are_refused_before_any_weight_is_drawn(call, text):
    with raises(MemoryError, text):
        call()
