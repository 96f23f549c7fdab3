"""Columns against pandas: building a float column, row selection through the frame, rolling
windows on 10^6 values and string case mapping and search on 10^6 short strings.

Both sides return a complete result object of their own kind (a column, a frame or a list)."""
import random

import numpy as np

from harness import Case

N_BIG = 10_000_000
N = 1_000_000
WINDOW = 100


def cases():
    import pandas as pd

    import dizidoda as od

    rng = np.random.default_rng(7)
    big = rng.random(N_BIG).tolist()
    yield Case("Series(name, 1e7 floats)", lambda: od.Series("x", big), lambda: pd.Series(big, name="x"),
               peer_name="pandas", repeat=3, target=1.0)

    values = rng.random(N)
    mask = (rng.random(N) < 0.5).tolist()
    df = od.DataFrame({"v": values.tolist()})
    pdf = pd.DataFrame({"v": values})
    # Both sides take the mask as the Python list a user would pass.
    yield Case("DataFrame.filter(list of 1e6 bools)", lambda: df.filter(mask), lambda: pdf[mask],
               peer_name="pandas", target=1.0)

    s = od.Series("x", values.tolist())
    ps = pd.Series(values)
    for stat in ["sum", "mean", "std", "min", "max"]:
        ours = getattr(s, f"rolling_{stat}")
        peer = (lambda st: (lambda: ps.rolling(WINDOW).std(ddof=0)) if st == "std"
                else (lambda: getattr(ps.rolling(WINDOW), st)()))(stat)
        yield Case(f"Series.rolling_{stat}({WINDOW}), 1e6 values", lambda o=ours: o(WINDOW), peer,
                   peer_name="pandas", target=1.0)

    r = random.Random(3)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    words = ["".join(r.choice(letters) for _ in range(r.randint(5, 14))) for _ in range(N)]
    sdf = od.DataFrame({"s": words})
    pw = pd.Series(words)
    yield Case("str_lower, 1e6 short strings", lambda: sdf.str_lower("s"), pw.str.lower,
               peer_name="pandas", repeat=5, target=1.0)
    yield Case("str_upper, 1e6 short strings", lambda: sdf.str_upper("s"), pw.str.upper,
               peer_name="pandas", repeat=5, target=1.0)
    yield Case("str_contains, 1e6 short strings", lambda: sdf.str_contains("s", "ab"),
               lambda: pw.str.contains("ab", regex=False), peer_name="pandas", repeat=5, target=1.0)
