"""SAC and TD3 against the same per-sample algorithms written in torch (f64,
one thread): one training step at batch 64 with state 3 and action 1, and
action selection per call. A batched torch SAC step (the usual way to write
it) is reported beside them. Our buffers are filled through the test probe,
so the training cases need the build with the test probes (`make build-tests`)."""
import math
import random

from harness import Case, per_call

BATCH, S_DIM, A_DIM = 64, 3, 1
STORED = 1000
CALLS = 5000


def _torch():
    import torch

    torch.set_num_threads(1)
    return torch


def _data():
    r = random.Random(3)
    return [([r.uniform(-1, 1) for _ in range(S_DIM)], [r.uniform(-1, 1) for _ in range(A_DIM)], r.uniform(-1, 1),
             [r.uniform(-1, 1) for _ in range(S_DIM)], r.random() < 0.05) for _ in range(STORED)]


class TorchContinuous:
    """SAC (stochastic policy, twin critics with soft targets) and TD3
    (deterministic actor, delayed updates) over per-sample [1, n] passes."""

    def __init__(self, torch, data, sac=True, lr=3e-4, gamma=0.99, tau=0.005, alpha=0.2):
        self.t, self.data, self.sac = torch, data, sac
        self.gamma, self.tau, self.alpha, self.rng, self.count = gamma, tau, alpha, random.Random(0), 0
        mlp = lambda a, b: torch.nn.Sequential(  # noqa: E731
            torch.nn.Linear(a, 64, dtype=torch.float64), torch.nn.ReLU(),
            torch.nn.Linear(64, 64, dtype=torch.float64), torch.nn.ReLU(), torch.nn.Linear(64, b, dtype=torch.float64))
        self.actor = mlp(S_DIM, 2 * A_DIM if sac else A_DIM)
        self.q1, self.q2 = mlp(S_DIM + A_DIM, 1), mlp(S_DIM + A_DIM, 1)
        self.actor_t, self.q1_t, self.q2_t = mlp(S_DIM, A_DIM), mlp(S_DIM + A_DIM, 1), mlp(S_DIM + A_DIM, 1)
        self.q1_t.load_state_dict(self.q1.state_dict())
        self.q2_t.load_state_dict(self.q2.state_dict())
        if not sac:
            self.actor_t.load_state_dict(self.actor.state_dict())
        self.opts = [torch.optim.Adam(m.parameters(), lr=lr) for m in (self.actor, self.q1, self.q2)]

    def row(self, v):
        return self.t.tensor([v], dtype=self.t.float64)

    def sample(self, s):
        out = self.actor(self.row(s))[0]
        mean, log_std = out[:A_DIM], out[A_DIM:].clamp(-20.0, 2.0)
        eps = self.t.randn(A_DIM, dtype=self.t.float64)
        a = self.t.tanh(mean + log_std.exp() * eps)
        lp = (-0.5 * eps * eps - 0.5 * math.log(2 * math.pi) - log_std - self.t.log(1 - a * a + 1e-6)).sum()
        return a, lp

    def select_action(self, s):
        with self.t.no_grad():
            if self.sac:
                return self.sample(s)[0].tolist()
            a = self.t.tanh(self.actor(self.row(s))[0]) + 0.1 * self.t.randn(A_DIM, dtype=self.t.float64)
            return a.clamp(-1.0, 1.0).tolist()

    def critic_update(self, q, opt, batch, y):
        p = self.t.stack([q(self.row(s + a))[0, 0] for s, a, *_ in batch])
        loss = self.t.nn.functional.mse_loss(p, y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        return loss.item()

    def soft(self, target, source):
        with self.t.no_grad():
            for pt, ps in zip(target.parameters(), source.parameters()):
                pt.mul_(1 - self.tau).add_(ps * self.tau)

    def train_step(self):
        t = self.t
        batch = [self.data[self.rng.randrange(len(self.data))] for _ in range(BATCH)]
        ys = []
        with t.no_grad():
            for s, a, r, s2, d in batch:
                if self.sac:
                    na, lp = self.sample(s2)
                else:
                    noise = (t.randn(A_DIM, dtype=t.float64) * 0.2).clamp(-0.5, 0.5)
                    na, lp = (t.tanh(self.actor_t(self.row(s2))[0]) + noise).clamp(-1.0, 1.0), 0.0
                x = t.cat([self.row(s2)[0], na]).unsqueeze(0)
                m = t.min(self.q1_t(x), self.q2_t(x)).item()
                ys.append(r + self.gamma * (0.0 if d else 1.0) * (m - self.alpha * float(lp) * self.sac))
        y = t.tensor(ys, dtype=t.float64)
        loss = self.critic_update(self.q1, self.opts[1], batch, y)
        self.critic_update(self.q2, self.opts[2], batch, y)
        self.count += 1
        if not self.sac and self.count % 2:
            return loss
        total = 0.0
        for s, *_ in batch:
            if self.sac:
                a, lp = self.sample(s)
                total = total + self.alpha * lp - self.q1(t.cat([self.row(s)[0], a]).unsqueeze(0))[0, 0]
            else:
                a = t.tanh(self.actor(self.row(s))[0])
                total = total - self.q1(t.cat([self.row(s)[0], a]).unsqueeze(0))[0, 0]
        self.opts[0].zero_grad()
        (total / BATCH).backward()
        self.opts[0].step()
        if not self.sac:
            self.soft(self.actor_t, self.actor)
        self.soft(self.q1_t, self.q1)
        self.soft(self.q2_t, self.q2)
        return loss

    def batched_sac_step(self):
        """The usual SAC step: the whole batch through each network at once."""
        t = self.t
        idx = [self.rng.randrange(len(self.data)) for _ in range(BATCH)]
        s, a, r, s2, d = (t.tensor([self.data[i][k] for i in idx], dtype=t.float64) for k in range(5))

        def sample(states):
            out = self.actor(states)
            mean, log_std = out[:, :A_DIM], out[:, A_DIM:].clamp(-20.0, 2.0)
            eps = t.randn_like(mean)
            act = t.tanh(mean + log_std.exp() * eps)
            lp = (-0.5 * eps * eps - 0.5 * math.log(2 * math.pi) - log_std - t.log(1 - act * act + 1e-6)).sum(1)
            return act, lp

        with t.no_grad():
            na, lp = sample(s2)
            x = t.cat([s2, na], 1)
            y = r + self.gamma * (1 - d) * (t.min(self.q1_t(x), self.q2_t(x))[:, 0] - self.alpha * lp)
        for q, opt in ((self.q1, self.opts[1]), (self.q2, self.opts[2])):
            loss = t.nn.functional.mse_loss(q(t.cat([s, a], 1))[:, 0], y)
            opt.zero_grad()
            loss.backward()
            opt.step()
        act, lp = sample(s)
        actor_loss = (self.alpha * lp - self.q1(t.cat([s, act], 1))[:, 0]).mean()
        self.opts[0].zero_grad()
        actor_loss.backward()
        self.opts[0].step()
        self.soft(self.q1_t, self.q1)
        self.soft(self.q2_t, self.q2)


def _filled(probe, kind, data):
    if kind == "sac":
        agent = probe.Sac(S_DIM, A_DIM, 3e-4, 0.99, 0.005, 0.2, BATCH, 42)
    else:
        agent = probe.Td3(S_DIM, A_DIM, 3e-4, 0.99, 0.005, 0.2, 0.5, 2, BATCH, 42)
    for t in data:
        agent.push(*t)
    return agent


def cases():
    from dizidoda import rl

    torch = _torch()
    data = _data()
    state = [0.1, -0.2, 0.3]
    for name, ours, peer in [("SAC", rl.SAC(S_DIM, A_DIM), TorchContinuous(torch, data, sac=True)),
                             ("TD3", rl.TD3(S_DIM, A_DIM), TorchContinuous(torch, data, sac=False))]:
        yield Case(f"{name} select_action x{CALLS}", per_call(lambda o=ours: o.select_action(state), CALLS),
                   per_call(lambda p=peer: p.select_action(state), CALLS), peer_name="torch", target=1.0)
    try:
        from dizidoda import _rl_probe as probe
    except ImportError:
        print("(training steps skipped: built without the test probes)")
        return
    for kind in ("sac", "td3"):
        ours, peer = _filled(probe, kind, data), TorchContinuous(torch, data, sac=kind == "sac")
        # Two steps per timing, so TD3's delayed actor update is in every run.
        yield Case(f"{kind.upper()} train_step(batch {BATCH}) x2", lambda o=ours: [o.train_step() for _ in range(2)],
                   lambda p=peer: [p.train_step() for _ in range(2)], peer_name="torch", target=1.0)
    ours, peer = _filled(probe, "sac", data), TorchContinuous(torch, data, sac=True)
    yield Case(f"SAC train_step(batch {BATCH}) x2 vs batched torch", lambda: [ours.train_step() for _ in range(2)],
               lambda: [peer.batched_sac_step() for _ in range(2)], peer_name="torch-b")
