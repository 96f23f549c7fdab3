"""Table operations against pandas: group-by, joins, sorting and pivot.

Both sides start from the same data already loaded as a table and return a
complete new table. pandas runs with sort=False / kind="stable", the settings
whose results match ours in order.
"""
import numpy as np
import pandas as pd

from harness import Case

SEED = 42


def _frames(cols):
    """The same columns as our DataFrame and as a pandas DataFrame."""
    import dizidoda as od

    ours = od.DataFrame({k: v.tolist() for k, v in cols.items()})
    return ours, pd.DataFrame(cols)


def _groupby_cases(rng):
    for n in (10**6, 10**7):
        for k in (10, 10**3, 10**5):
            cols = {
                "a": rng.integers(0, k, n),
                "b": rng.integers(0, 7, n),
                "v": rng.integers(0, 1000, n) / 8.0,
            }
            ours, peer = _frames(cols)
            one, one_pd = ours.select(["a", "v"]), peer[["a", "v"]]
            for fn in ("sum", "mean"):
                yield Case(f"groupby {fn} 1 key  n={n:.0e} keys={k:.0e}",
                           lambda one=one, fn=fn: getattr(one.groupby(["a"]), fn)(),
                           lambda p=one_pd, fn=fn: getattr(p.groupby("a", sort=False), fn)(),
                           peer_name="pandas", repeat=5, target=1.0)
                yield Case(f"groupby {fn} 2 keys n={n:.0e} keys={k:.0e}",
                           lambda ours=ours, fn=fn: getattr(ours.groupby(["a", "b"]), fn)(),
                           lambda p=peer, fn=fn: getattr(p.groupby(["a", "b"], sort=False), fn)(),
                           peer_name="pandas", repeat=5, target=1.0)


def _join_cases(rng):
    n = 10**6
    left = {"k": rng.integers(0, n, n), "lv": rng.random(n)}
    right = {"k": rng.integers(0, n, n), "rv": rng.random(n)}
    lo, lp = _frames(left)
    ro, rp = _frames(right)
    for how in ("inner", "left"):
        yield Case(f"join {how} 1e6 x 1e6",
                   lambda how=how: lo.join(ro, ["k"], how),
                   lambda how=how: lp.merge(rp, on="k", how=how, sort=False),
                   peer_name="pandas", repeat=5, target=1.0)


def _sort_cases(rng):
    n = 10**6
    cols = {
        "num": rng.integers(0, 10**8, n) / 3.0,
        "text": np.array([f"w{x}" for x in rng.integers(0, 10**6, n)], dtype=object),
        "id": np.arange(n),
    }
    ours, peer = _frames(cols)
    for key in ("num", "text"):
        yield Case(f"sort_by {key} 1e6",
                   lambda key=key: ours.sort_values(key),
                   lambda key=key: peer.sort_values(key, kind="stable"),
                   peer_name="pandas", repeat=5, target=1.0)


def _pivot_cases(rng):
    n = 10**6
    cols = {"i": rng.integers(0, 1000, n), "c": rng.integers(0, 10, n), "v": rng.random(n)}
    ours, peer = _frames(cols)
    for fn in ("sum", "mean"):
        yield Case(f"pivot {fn} 1e6",
                   lambda fn=fn: ours.pivot(["i"], "c", "v", fn),
                   lambda fn=fn: peer.pivot_table(index="i", columns="c", values="v", aggfunc=fn),
                   peer_name="pandas", repeat=5, target=1.0)


def cases():
    rng = np.random.default_rng(SEED)
    yield from _join_cases(rng)
    yield from _sort_cases(rng)
    yield from _pivot_cases(rng)
    yield from _groupby_cases(rng)
