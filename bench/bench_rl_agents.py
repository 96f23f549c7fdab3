"""Reinforcement-learning agents against the same algorithms written in torch
(f64, one thread, the same network sizes and per-sample passes), on the same
CartPole environment object so that both sides do the same environment work."""
import random

from harness import Case

DQN_TRAIN_STEPS = 200
DQN_EPISODES = 20
A2C_STEPS = 5000
PPO_STEPS = 2048


def _torch():
    import torch

    torch.set_num_threads(1)
    return torch


def _mlp(torch, sizes):
    layers = []
    for i, (a, b) in enumerate(zip(sizes, sizes[1:])):
        layers.append(torch.nn.Linear(a, b, dtype=torch.float64))
        if i < len(sizes) - 2:
            layers.append(torch.nn.ReLU())
    return torch.nn.Sequential(*layers)


class TorchDqn:
    def __init__(self, torch, n_in, n_act, batch=32, lr=1e-3, gamma=0.99, eps=1.0, freq=100):
        self.t, self.n_act, self.batch, self.gamma, self.eps, self.freq = torch, n_act, batch, gamma, eps, freq
        self.q, self.target = _mlp(torch, [n_in, 64, 64, n_act]), _mlp(torch, [n_in, 64, 64, n_act])
        self.target.load_state_dict(self.q.state_dict())
        self.opt = torch.optim.Adam(self.q.parameters(), lr=lr, eps=1e-8)
        self.buffer, self.rng, self.steps = [], random.Random(0), 0

    def act(self, obs):
        if self.eps > self.rng.random():
            return self.rng.randrange(self.n_act)
        with self.t.no_grad():
            return int(self.q(self.t.tensor([obs], dtype=self.t.float64)).argmax())

    def train_step(self):
        t = self.t
        if len(self.buffer) < self.batch:
            return 0.0
        picked = [self.buffer[self.rng.randrange(len(self.buffer))] for _ in range(self.batch)]
        s, a, r, s2, d = zip(*picked)
        s, s2 = t.tensor(s, dtype=t.float64), t.tensor(s2, dtype=t.float64)
        with t.no_grad():
            y = t.tensor(r, dtype=t.float64) + self.gamma * self.target(s2).max(1).values * (
                1.0 - t.tensor(d, dtype=t.float64))
        q = self.q(s).gather(1, t.tensor(a).unsqueeze(1)).squeeze(1)
        loss = t.nn.functional.mse_loss(q, y)
        self.opt.zero_grad()
        loss.backward()
        self.opt.step()
        self.steps += 1
        if self.steps % self.freq == 0:
            self.target.load_state_dict(self.q.state_dict())
        return loss.item()

    def run_steps(self, env, total):
        obs, n = env.reset(), 0
        while n < total:
            a = self.act(obs)
            r = env.step(a)
            done = r["done"] or r["truncated"]
            self.buffer.append((obs, a, r["reward"], r["observation"], done))
            self.train_step()
            obs, n = r["observation"], n + 1
            if done:
                self.eps = max(self.eps * 0.995, 0.01)
                obs = env.reset()


class TorchActorCritic:
    def __init__(self, torch, n_in, n_act, lr):
        self.t = torch
        self.trunk = _mlp(torch, [n_in, 64, 64])
        self.trunk.append(torch.nn.ReLU())
        self.policy = torch.nn.Linear(64, n_act, dtype=torch.float64)
        self.value = torch.nn.Linear(64, 1, dtype=torch.float64)
        params = [*self.trunk.parameters(), *self.policy.parameters(), *self.value.parameters()]
        self.opt = torch.optim.Adam(params, lr=lr, eps=1e-8)
        self.rng = random.Random(0)

    def forward(self, obs):
        h = self.trunk(self.t.tensor([obs], dtype=self.t.float64))
        return self.policy(h)[0], self.value(h)[0, 0]

    def act(self, obs):
        with self.t.no_grad():
            logits, v = self.forward(obs)
            lp = self.t.log_softmax(logits, 0)
        u, acc, a = self.rng.random(), 0.0, len(lp) - 1
        for i, p in enumerate(lp.exp().tolist()):
            acc += p
            if acc > u:
                a = i
                break
        return a, lp[a].item(), v.item()

    def run(self, env, total, n_steps, update):
        obs, done_steps = env.reset(), 0
        while done_steps < total:
            roll = []
            for _ in range(min(n_steps, total - done_steps)):
                a, lp, v = self.act(obs)
                r = env.step(a)
                done = r["done"] or r["truncated"]
                roll.append((obs, a, r["reward"], done, lp, v))
                obs = env.reset() if done else r["observation"]
            done_steps += len(roll)
            with self.t.no_grad():
                boot = 0.0 if roll[-1][3] else self.forward(obs)[1].item()
            update(roll, boot)

    def step(self, loss):
        self.opt.zero_grad()
        loss.backward()
        self.opt.step()

    def a2c_update(self, roll, ret, gamma=0.99, c_v=0.5, c_e=0.01):
        returns = []
        for _, _, r, d, _, _ in reversed(roll):
            ret = ret * gamma * (0.0 if d else 1.0) + r
            returns.append(ret)
        returns.reverse()
        policy = value = entropy = 0.0
        for (s, a, _, _, _, v_old), ret in zip(roll, returns):
            logits, v = self.forward(s)
            lp = self.t.log_softmax(logits, 0)
            policy = policy - lp[a] * (ret - v_old)
            value = value + (v - ret) ** 2
            entropy = entropy - (lp.exp() * lp).sum()
        n = len(roll)
        self.step(policy / n + c_v * value / n - c_e * entropy / n)

    def ppo_update(self, roll, boot, gamma=0.99, lam=0.95, clip=0.2, epochs=4):
        k, g, adv = len(roll), 0.0, [0.0] * len(roll)
        for t in reversed(range(k)):
            m = 0.0 if roll[t][3] else 1.0
            nxt = roll[t + 1][5] if t + 1 < k else boot
            g = g * gamma * lam * m + nxt * gamma * m + roll[t][2] - roll[t][5]
            adv[t] = g
        returns = [a + x[5] for a, x in zip(adv, roll)]
        mean = sum(adv) / k
        std = (sum((a - mean) ** 2 for a in adv) / k) ** 0.5 + 1e-8
        adv = [(a - mean) / std for a in adv]
        for _ in range(epochs):
            for (s, a, _, _, old, _), A, R in zip(roll, adv, returns):
                logits, v = self.forward(s)
                ratio = (self.t.log_softmax(logits, 0)[a] - old).exp()
                obj = self.t.min(ratio * A, ratio.clamp(1 - clip, 1 + clip) * A)
                self.step(0.5 * (v - R) ** 2 - obj)


def cases():
    from dizidoda import rl

    torch = _torch()

    ours = rl.DQN(4, 2, batch_size=32, seed=1)
    ours.train_cartpole(6)
    peer = TorchDqn(torch, 4, 2)
    peer.run_steps(rl.CartPole(), 200)

    def steps(agent):
        return lambda: [agent.train_step() for _ in range(DQN_TRAIN_STEPS)]

    yield Case(f"DQN train_step(batch 32) x{DQN_TRAIN_STEPS}", steps(ours), steps(peer), peer_name="torch",
               target=1.0)

    state = {}

    def dqn_ours():
        state["steps"] = sum(rl.DQN(4, 2, seed=1).train_cartpole(DQN_EPISODES)["episode_lengths"])

    dqn_ours()

    def dqn_peer():  # the same number of environment steps as our last run
        TorchDqn(torch, 4, 2).run_steps(rl.CartPole(), state["steps"])

    yield Case(f"DQN train_cartpole({DQN_EPISODES})", dqn_ours, dqn_peer, peer_name="torch", repeat=3, target=1.0)

    def a2c_peer():
        agent = TorchActorCritic(torch, 4, 2, 7e-4)
        agent.run(rl.CartPole(), A2C_STEPS, 5, agent.a2c_update)

    yield Case(f"A2C train_cartpole({A2C_STEPS})", lambda: rl.A2C(4, 2).train_cartpole(A2C_STEPS), a2c_peer,
               peer_name="torch", repeat=3, target=1.0)

    def ppo_peer():
        agent = TorchActorCritic(torch, 4, 2, 3e-4)
        agent.run(rl.CartPole(), PPO_STEPS, 128, agent.ppo_update)

    yield Case(f"PPO train_cartpole({PPO_STEPS})", lambda: rl.PPO(4, 2).train_cartpole(PPO_STEPS), ppo_peer,
               peer_name="torch", repeat=3, target=1.0)
