"""The continuous-action agents SAC and TD3: single training steps against the
same per-sample algorithms written with torch.autograd in f64, from the weights
and draws of a Python transcription of the generator (uniforms and Box-Muller
normals with the second value kept); the Python classes' surface and edges."""
import math
import random

import pytest
import torch
from conftest import raises
from test_rl import Generator
from test_rl_agents import Adam, as_torch, assert_params, drawn_layers

import dizidoda as od

rl = od.rl
HALF_LN_2PI = 0.9189385332046727


def mlp3(ps, x):
    h = torch.relu(x @ ps[0].T + ps[1])
    h = torch.relu(h @ ps[2].T + ps[3])
    return h @ ps[4].T + ps[5]


def row(v):
    return torch.tensor([v], dtype=torch.float64)


def clamp(v, lo, hi):
    return min(max(v, lo), hi)


def transitions(n, s_dim, a_dim, seed=5):
    r = random.Random(seed)
    return [([r.uniform(-1, 1) for _ in range(s_dim)], [r.uniform(-1, 1) for _ in range(a_dim)], r.uniform(-1, 1),
             [r.uniform(-1, 1) for _ in range(s_dim)], i % 3 == 1) for i in range(n)]


def critic_update(critic, adam, batch, y):
    p = torch.stack([mlp3(critic, row(s + a))[0, 0] for s, a, *_ in batch])
    loss = ((p - torch.tensor(y, dtype=torch.float64)) ** 2).mean()
    for q in critic:
        q.grad = None
    loss.backward()
    adam.step()
    return loss.item()


def soft(target, source, tau):
    return [(t * (1 - tau) + s.detach() * tau).detach() for t, s in zip(target, source)]


def test_sac_step_matches_torch(rl_probe):
    s_dim, a_dim, batch, seed, lr, gamma, tau, alpha = 3, 2, 4, 13, 0.01, 0.9, 0.1, 0.2
    agent = rl_probe.Sac(s_dim, a_dim, lr, gamma, tau, alpha, batch, seed)
    g = Generator(seed)
    p_sizes, q_sizes = [(s_dim, 64), (64, 64), (64, a_dim), (64, a_dim)], [(s_dim + a_dim, 64), (64, 64), (64, 1)]
    policy_w, q1_w, q2_w = drawn_layers(g, p_sizes), drawn_layers(g, q_sizes), drawn_layers(g, q_sizes)
    drawn_layers(g, q_sizes * 2)  # the targets, overwritten by copies
    assert [agent.params(n) for n in ("policy", "q1", "q2", "q1_target", "q2_target")] == [
        policy_w, q1_w, q2_w, q1_w, q2_w]
    stored = transitions(6, s_dim, a_dim)
    for t in stored:
        agent.push(*t)
    policy, q1, q2 = as_torch(policy_w, p_sizes), as_torch(q1_w, q_sizes), as_torch(q2_w, q_sizes)
    q1t, q2t = [p.detach().clone() for p in q1], [p.detach().clone() for p in q2]
    picked = [stored[g.pick(len(stored))] for _ in range(batch)]

    def heads(s):
        h = torch.relu(row(s) @ policy[0].T + policy[1])
        h = torch.relu(h @ policy[2].T + policy[3])
        return (h @ policy[4].T + policy[5])[0], (h @ policy[6].T + policy[7])[0]

    y = []
    with torch.no_grad():
        for s, a, r, s2, d in picked:
            m, ls = heads(s2)
            act, lp = [], 0.0
            for j in range(a_dim):
                sj, eps = clamp(ls[j].item(), -20.0, 2.0), g.next_normal_f64()
                act.append(math.tanh(m[j].item() + math.exp(sj) * eps))
                lp = lp - 0.5 * eps * eps - HALF_LN_2PI - sj - math.log(1.0 - act[j] ** 2 + 1e-6)
            t = min(mlp3(q1t, row(s2 + act)).item(), mlp3(q2t, row(s2 + act)).item())
            y.append(r + gamma * (0.0 if d else 1.0) * (t - alpha * lp))
    loss1 = critic_update(q1, Adam(q1, lr), picked, y)
    critic_update(q2, Adam(q2, lr), picked, y)
    total = 0.0
    for s, *_ in picked:
        m, ls = heads(s)
        sp = torch.clamp(ls, -20.0, 2.0)
        eps = torch.tensor([g.next_normal_f64() for _ in range(a_dim)], dtype=torch.float64)
        a = torch.tanh(m + sp.exp() * eps)
        lp = (-0.5 * eps * eps - HALF_LN_2PI - sp - torch.log(1 - a * a + 1e-6)).sum()
        total = total + (alpha * lp - mlp3(q1, torch.cat([row(s)[0], a]).unsqueeze(0))[0, 0])
    (total / batch).backward()
    Adam(policy, lr).step()
    assert agent.train_step() == pytest.approx(loss1, rel=1e-12)
    assert_params(agent.params("policy"), policy)
    assert_params(agent.params("q1"), q1)
    assert_params(agent.params("q2"), q2)
    assert_params(agent.params("q1_target"), soft(q1t, q1, tau))
    assert_params(agent.params("q2_target"), soft(q2t, q2, tau))
    assert agent.spare_normal() == g.spare and agent.next_f64() == g.next_f64()


def test_td3_two_steps_match_torch(rl_probe):
    s_dim, a_dim, batch, seed, lr, gamma, tau, noise, clip = 3, 2, 4, 17, 0.01, 0.9, 0.1, 0.4, 0.3
    agent = rl_probe.Td3(s_dim, a_dim, lr, gamma, tau, noise, clip, 2, batch, seed)
    g = Generator(seed)
    a_sizes, q_sizes = [(s_dim, 64), (64, 64), (64, a_dim)], [(s_dim + a_dim, 64), (64, 64), (64, 1)]
    actor_w = drawn_layers(g, a_sizes)
    drawn_layers(g, a_sizes)
    c1_w, c2_w = drawn_layers(g, q_sizes), drawn_layers(g, q_sizes)
    drawn_layers(g, q_sizes * 2)
    names = ("actor", "actor_target", "critic1", "critic2", "critic1_target", "critic2_target")
    assert [agent.params(n) for n in names] == [actor_w, actor_w, c1_w, c2_w, c1_w, c2_w]
    stored = transitions(6, s_dim, a_dim, seed=8)
    for t in stored:
        agent.push(*t)
    actor, c1, c2 = as_torch(actor_w, a_sizes), as_torch(c1_w, q_sizes), as_torch(c2_w, q_sizes)
    adams = [Adam(actor, lr), Adam(c1, lr), Adam(c2, lr)]
    targets = [[p.detach().clone() for p in net] for net in (actor, c1, c2)]
    for step in (1, 2):
        picked = [stored[g.pick(len(stored))] for _ in range(batch)]
        y = []
        with torch.no_grad():
            for s, a, r, s2, d in picked:
                o = mlp3(targets[0], row(s2))[0].tolist()
                na = [clamp(math.tanh(ok) + clamp(g.next_normal_f64() * noise, -clip, clip), -1.0, 1.0) for ok in o]
                t = min(mlp3(targets[1], row(s2 + na)).item(), mlp3(targets[2], row(s2 + na)).item())
                y.append((0.0 if d else 1.0) * gamma * t + r)
        loss1 = critic_update(c1, adams[1], picked, y)
        critic_update(c2, adams[2], picked, y)
        if step == 2:
            q = [mlp3(c1, torch.cat([row(s)[0], torch.tanh(mlp3(actor, row(s))[0])]).unsqueeze(0))[0, 0]
                 for s, *_ in picked]
            (-torch.stack(q).sum() / batch).backward()
            adams[0].step()
            targets = [soft(t, src, tau) for t, src in zip(targets, (actor, c1, c2))]
        assert agent.train_step() == pytest.approx(loss1, rel=1e-12)
        assert agent.counter() == step
        for name, want in zip(names, (actor, targets[0], c1, c2, targets[1], targets[2])):
            assert_params(agent.params(name), want)
    assert agent.spare_normal() == g.spare and agent.next_f64() == g.next_f64()


@pytest.mark.parametrize("kind", ["sac", "td3"])
@pytest.mark.parametrize("tau", [0.0, 1.0])
def test_soft_update_extremes(rl_probe, kind, tau):
    if kind == "sac":
        agent, pairs = rl_probe.Sac(2, 1, 0.01, 0.9, tau, 0.2, 3, 1), [("q1_target", "q1"), ("q2_target", "q2")]
    else:
        agent = rl_probe.Td3(2, 1, 0.01, 0.9, tau, 0.2, 0.5, 1, 3, 1)
        pairs = [("actor_target", "actor"), ("critic1_target", "critic1"), ("critic2_target", "critic2")]
    before = {t: agent.params(t) for t, _ in pairs}
    for t in transitions(4, 2, 1):
        agent.push(*t)
    agent.train_step()
    for target, source in pairs:
        assert agent.params(target) == (agent.params(source) if tau == 1.0 else before[target])
        assert agent.params(source) != before[target]


@pytest.mark.parametrize("make", [
    lambda p: p.Sac(3, 2, 0.01, 0.9, 0.1, 0.2, 4, 7),
    lambda p: p.Td3(3, 2, 0.01, 0.9, 0.1, 0.2, 0.5, 2, 4, 7),
])
def test_train_step_without_a_full_batch_draws_nothing(rl_probe, make):
    agent = make(rl_probe)
    for t in transitions(3, 3, 2):
        agent.push(*t)
    assert agent.train_step() == 0.0 and agent.next_f64() == make(rl_probe).next_f64()


def test_empty_batch_updates_return_nan(rl_probe):
    sac = rl_probe.Sac(2, 1, 0.01, 0.9, 0.5, 0.2, 0, 3)
    assert math.isnan(sac.train_step())
    td3 = rl_probe.Td3(2, 1, 0.01, 0.9, 0.5, 0.2, 0.5, 2, 0, 3)
    before = td3.params("actor_target")
    assert math.isnan(td3.train_step()) and td3.counter() == 1 and td3.params("actor_target") == before
    assert math.isnan(td3.train_step()) and td3.counter() == 2
    assert math.isnan(rl.SAC(2, 1, batch_size=0).train_step()) and math.isnan(rl.TD3(2, 1, batch_size=0).train_step())
    assert rl.SAC(2, 1).train_step() == 0.0 == rl.TD3(2, 1).train_step()


@pytest.mark.parametrize("bias, log_std", [(50.0, 2.0), (-50.0, -20.0), (0.5, 0.5)])
def test_sac_log_std_is_limited(rl_probe, bias, log_std):
    agent = rl_probe.Sac(2, 1, 0.01, 0.9, 0.1, 0.2, 4, 21)
    g = Generator(21)
    drawn_layers(g, [(2, 64), (64, 64), (64, 1), (64, 1)] + [(3, 64), (64, 64), (64, 1)] * 4)
    values = agent.params("policy")
    values[4] = [0.0] * 64  # mean head: weight 0, bias 0.25
    values[5] = [0.25]
    values[6] = [0.0] * 64  # log-std head: weight 0, bias `bias`
    values[7] = [bias]
    agent.set_params("policy", values)
    for _ in range(3):
        want = math.tanh(0.25 + math.exp(log_std) * g.next_normal_f64())
        assert agent.select_action([0.3, -0.1]) == [want]


def test_td3_exploration_noise_and_range(rl_probe):
    agent = rl_probe.Td3(2, 3, 0.01, 0.9, 0.1, 0.2, 0.5, 2, 4, 9)
    plain = agent.select_action([0.3, 0.2], 0.0)
    assert agent.select_action([0.3, 0.2], float("nan")) == plain == agent.select_action([0.3, 0.2], -1.0)
    g = Generator(9)  # noise 0, NaN and negative drew nothing: the first normals come next
    drawn_layers(g, [(2, 64), (64, 64), (64, 3)] * 2 + [(5, 64), (64, 64), (64, 1)] * 4)
    noisy = agent.select_action([0.3, 0.2], 5.0)
    assert noisy == [clamp(p + 5.0 * g.next_normal_f64(), -1.0, 1.0) for p in plain]
    assert any(abs(a) == 1.0 for a in noisy) and all(-1.0 <= a <= 1.0 for a in noisy)


def test_classes_surface_and_equal_agents():
    for make, name in [(rl.SAC, "SAC()"), (rl.TD3, "TD3()")]:
        a, b = make(3, 2, seed=4), make(3, 2, seed=4)
        assert repr(a) == name and (a.state_dim(), a.action_dim()) == (3, 2)
        acts = [a.select_action([0.1, 0.2, 0.3]) for _ in range(5)]
        assert acts == [b.select_action([0.1, 0.2, 0.3]) for _ in range(5)]
        assert all(-1.0 < v < 1.0 for act in acts for v in act) and len({tuple(x) for x in acts}) > 1
        assert a.train_step() == 0.0
    td3 = rl.TD3(3, 2)
    assert td3.select_action([0.1, 0.2, 0.3], 0.0) == td3.select_action([0.1, 0.2, 0.3], exploration_noise=0.0)


WRONG_STATE = "environment error: invalid shape [1, 3]: shape product does not match data length"


@pytest.mark.parametrize("call, text", [
    (lambda: rl.SAC(0, 0), "invalid parameter: state_dim must be > 0"),
    (lambda: rl.SAC(3, 0), "invalid parameter: action_dim must be > 0"),
    (lambda: rl.TD3(0, 0), "invalid parameter: state_dim must be > 0"),
    (lambda: rl.TD3(3, 0), "invalid parameter: action_dim must be > 0"),
    (lambda: rl.TD3(3, 1, policy_delay=0), "invalid parameter: policy_delay must be > 0"),
    (lambda: rl.TD3(3, 1, noise_clip=-0.5), "invalid parameter: noise_clip must be >= 0"),
    (lambda: rl.TD3(3, 1, noise_clip=float("nan")), "invalid parameter: noise_clip must be >= 0"),
    (lambda: rl.SAC(3, 1, buffer_capacity=0), "invalid parameter: capacity must be > 0"),
    (lambda: rl.TD3(3, 1, buffer_capacity=0), "invalid parameter: capacity must be > 0"),
    (lambda: rl.SAC(3, 1).select_action([1.0, 2.0]), WRONG_STATE),
    (lambda: rl.TD3(3, 1).select_action([1.0, 2.0]), WRONG_STATE),
])
def test_continuous_agent_errors(call, text):
    with raises(ValueError, text, whole=True):
        call()


def test_continuous_argument_types():
    with raises(OverflowError):
        rl.SAC(-1, 1)
    with raises(TypeError, "argument 'policy_delay': "):
        rl.TD3(3, 1, policy_delay=1.5)


def mlp_parameters(inputs, outputs, hidden=64):
    """Weights and biases of the agents' networks: two hidden layers of 64."""
    return (inputs + 1) * hidden + (hidden + 1) * hidden + (hidden + 1) * outputs


@pytest.mark.parametrize("call, text", [
    # the policy (mean and log-std heads), two critics of (state, action) and their targets
    (lambda: rl.SAC(10**9, 2), f"SAC networks of {mlp_parameters(10**9, 4) + 4 * mlp_parameters(10**9 + 2, 1)} parameters needs "),
    # the actor and its target, two critics and their targets
    (lambda: rl.TD3(4, 10**12),
     f"TD3 networks of {2 * mlp_parameters(4, 10**12) + 4 * mlp_parameters(4 + 10**12, 1)} parameters needs "),
])
def test_networks_beyond_memory_are_refused_before_any_weight_is_drawn(call, text):
    with raises(MemoryError, text):
        call()
