"""Every kernel chosen by instruction set returns the same bits at every width.

A child process computes a digest of many results with the kernels capped by
DIZIDODA_CPU (AVX2 as on machines without AVX-512, SSE4.1, the x86-64 base)
and compares it with an uncapped run on this machine."""
import os
import subprocess
import sys

import pytest

from helpers import capped_child

CHILD = r'''
import hashlib, math, struct
import numpy as np
import dizidoda as od
from dizidoda import _native

T = _native.Tensor
la = _native.linalg
ml = od.ml
rng = np.random.default_rng(7)
out = {}


def flat(v):
    if hasattr(v, "tolist"):
        v = v.tolist()
    elif hasattr(v, "data") and callable(v.data):
        v = v.data()
    if isinstance(v, (list, tuple)):
        return [y for x in v for y in flat(x)]
    return [v]


def put(name, v):
    h = hashlib.sha256()
    for x in flat(v):
        h.update(struct.pack("<d", x) if isinstance(x, float) else repr(x).encode())
    out[name] = h.hexdigest()


special = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300,
           709.7, -745.1, 708.3, -708.5, 1e300, -1e300, 0.5, 1.0, -1.0, 88.7, -103.9]
vals = (rng.standard_normal(1003) * 30).tolist() + special
for dt in ("f64", "f32"):
    t, p = T(vals).to_dtype(dt), T([abs(v) for v in vals]).to_dtype(dt)
    for f in ("exp", "sqrt", "sin", "cos", "abs"):
        put(f"{f}/{dt}", getattr(t, f)())
    for f in ("ln", "log2", "log10"):
        put(f"{f}/{dt}", getattr(p, f)())
    put(f"powf/{dt}", p.powf(2.5))
    # results in the last stretch below the largest value, and just past it
    top = float(np.finfo(np.float64 if dt == "f64" else np.float32).max)
    near = [top * (1 - k * 3e-7) for k in range(-2, 40)]
    put(f"powf-top/{dt}", [T(near).to_dtype(dt).powf(1.0), T([math.sqrt(v) for v in near]).to_dtype(dt).powf(2.0),
                           T([-(v ** (1 / 3)) for v in near]).to_dtype(dt).powf(3.0)])
    put(f"sort/{dt}", t.sort())
    put(f"argsort/{dt}", t.argsort())
    put(f"sum/{dt}", t.sum())

# Sums of every width's kernels: tails of the vectors and of eight-row groups
# (shapes not multiples of 8), partial sums or totals beyond the type, and
# f32 axis sums with infinities, NaNs and signed zeros among the values.
def total(t):
    try:
        return t.sum()
    except OverflowError as e:
        return str(e)
for name, v, dt in [("i64/random", rng.integers(-2**63, 2**63 - 1, 100_003, endpoint=True), "i64"),
                    ("i64/partial-sums-beyond", [2**62] * 40 + [-2**62] * 40 + [2**63 - 1, -2**63, 7], "i64"),
                    ("i64/beyond", [2**62] * 37, "i64"),
                    ("i32/random", rng.integers(-2**31, 2**31 - 1, 100_003, endpoint=True), "i32"),
                    ("i32/beyond", [2**31 - 1] * 1001, "i32")]:
    put(f"sum/{name}", total(T(list(map(int, v)), dtype=dt)))
m = (rng.standard_normal((37, 45)) * 10.0 ** rng.integers(-6, 7, (37, 45))).astype(np.float32)
m.ravel()[::11] = np.array([np.inf, -np.inf, np.nan, -0.0, 3e38, -3e38, 0.0], np.float32)[rng.integers(0, 7, m.size // 11 + 1)]
for shape in ((37, 45), (45, 37), (5, 9, 37), (1665,)):
    t = T(m.ravel().tolist(), dtype="f32").reshape(list(shape))
    put(f"sum_axis-f32/{shape}", [t.sum_axis(a) for a in range(len(shape))])
put("sort/i64", T(rng.integers(-10**12, 10**12, 5000).tolist()).to_dtype("i64").sort())
put("sort/i32", T(rng.integers(-10**6, 10**6, 5000).tolist()).to_dtype("i32").sort())

for n in (3, 17, 64, 130):
    a = rng.standard_normal((n, n))
    ta, tb = T(a.tolist()), T(rng.standard_normal((n, 5)).tolist())
    put(f"matmul/{n}", ta @ tb)
    put(f"matmul-f32/{n}", ta.to_dtype("f32") @ tb.to_dtype("f32"))
    put(f"solve/{n}", la.solve(ta, T(rng.standard_normal(n).tolist())))
    put(f"inv/{n}", la.inv(ta))
    put(f"det/{n}", la.det(ta))
    q = la.QR.decompose(ta)
    put(f"qr/{n}", [q.q(), q.r()])
    s = la.SVD.decompose(ta)
    put(f"svd/{n}", [s.u(), s.vt(), s.singular_values()])
    e = la.Eig.decompose_symmetric(T((a + a.T).tolist()))
    put(f"eig/{n}", [e.eigenvalues(), e.eigenvectors()])
    spd = T((a @ a.T + n * np.eye(n)).tolist())
    put(f"cholesky/{n}", la.Cholesky.decompose(spd).solve(T([1.0] * n)))
# NaNs of both signs and infinities in t @ t.T: two NaNs meet in a sum or a
# product, and which one a width returns must not show. Blocked products
# (with and without NaNs among the factors), thin and small ones.
for shape in ((300, 40), (37, 3), (3, 40), (40, 5)):
    for specials in ([math.nan, -math.nan, math.inf, -math.inf], [math.inf, -math.inf]):
        x = rng.standard_normal(shape)
        x.ravel()[rng.integers(0, x.size, x.size // 30 + 1)] = rng.choice(specials, x.size // 30 + 1)
        t = T(x.tolist())
        for dt in ("f64", "f32"):
            put(f"matmul-nan/{shape}/{len(specials)}/{dt}", t.to_dtype(dt) @ t.to_dtype(dt).transpose())
s = la.SVD.decompose(T(rng.standard_normal((300, 2)).tolist()))
put("svd/tall", [s.u(), s.vt(), s.singular_values()])
put("qr/tall", la.QR.decompose(T(rng.standard_normal((2000, 20)).tolist())).r())

x = rng.standard_normal(3000)
X = rng.standard_normal((400, 6))
y = X @ np.arange(6.0) + rng.standard_normal(400)
tX, ty, tyc = T(X.tolist()), T(y.tolist()), T((y > 0).astype(float).tolist())
put("rfft", od.fft.rfft(T(x.tolist())))
put("convolve", od.signal.convolve(x.tolist(), x[:37].tolist()))
put("correlate", od.signal.correlate(x.tolist(), x[:37].tolist()))
put("find_peaks", od.signal.find_peaks(x.tolist()))
put("corr_matrix", od.stats.corr_matrix(tX, "pearson"))
put("acf", od.stats.acf(x.tolist(), 20))
for name, model, target in [
    ("kmeans", ml.KMeans(4, 300, 1, 3), None), ("linear", ml.LinearRegression(), ty),
    ("logistic", ml.LogisticRegression(0.5, 40, 1e-8), tyc), ("naive_bayes", ml.GaussianNB(), tyc),
    ("knn", ml.KNNRegressor(5), ty), ("tree", ml.DecisionTreeRegressor(4, 2), ty)]:
    model.fit(tX) if target is None else model.fit(tX, target)
    put(name, model.predict(tX))
dbscan = ml.DBSCAN(1.5, 4)
dbscan.fit(tX)
put("dbscan", dbscan.labels())
df = od.DataFrame({"v": x.tolist()})
put("rolling", [df.rolling_mean("v", 7), df.rolling_std("v", 7)])
poly = od.sym.Polynomial(rng.standard_normal(300).tolist())
put("polynomial", poly.mul(other=od.sym.Polynomial(rng.standard_normal(200).tolist())).coeffs())
edges = [(int(rng.integers(0, 200)), int(rng.integers(0, 200)), float(rng.random())) for _ in range(500)]
put("dijkstra", od.graph.Graph.from_edges(edges).dijkstra(0))
put("conv3d", od.nn.Conv3d(2, 3, 2, 2, 2).forward(od.nn.Variable(rng.standard_normal((1, 2, 5, 5, 5)).tolist())))
print(repr(out))
'''


def digests(cap):
    return capped_child(CHILD, cap)


@pytest.fixture(scope="module")
def widest():
    return digests(None)


@pytest.mark.parametrize("cap", ["avx2", "sse4.1", "sse2"])
def test_capped_kernels_give_the_same_bits(widest, cap):
    got = digests(cap)
    assert got.keys() == widest.keys()
    assert [k for k in widest if got[k] != widest[k]] == []


# The logarithms, the exponential and the power on 10^5 bases per exponent:
# every binade (subnormals included), ordinary magnitudes, bases within 1e-3
# of 1 (where the logarithm is small and a large exponent magnifies its
# error) and negative bases (the sign of odd powers, NaN for the others).
# An ulp of difference between two widths shows on about one lane in a
# thousand, so a thousand values would not see it.
MAPS_CHILD = r'''
import hashlib, sys
import numpy as np
from dizidoda import _native

T = _native.Tensor
dt = sys.argv[1]
npdt = {"f64": np.float64, "f32": np.float32}[dt]
rng = np.random.default_rng(21)
low, high = {"f64": (-1074, 1023), "f32": (-149, 127)}[dt]
with np.errstate(over="ignore"):
    x = np.concatenate([np.exp2(rng.uniform(low, high, 40_000)), rng.uniform(0, 60, 40_000),
                        1 + rng.uniform(-1e-3, 1e-3, 10_000), -rng.uniform(0, 60, 10_000)]).astype(npdt)
t = T(x.tolist()).to_dtype(dt)
out = {}


def put(name, r):
    out[name] = hashlib.sha256(np.array(r.tolist(), dtype=npdt).tobytes()).hexdigest()


for e in EXPONENTS:
    put(f"powf {e!r}", t.powf(float(npdt(e))))
for f in ("ln", "log2", "log10"):
    put(f, getattr(t, f)())
top = float(np.log(np.finfo(npdt).max))
put("exp", T(rng.uniform(-top * 1.05, top * 1.005, 100_000).astype(npdt).tolist()).to_dtype(dt).exp())
print(repr(out))
'''.replace("EXPONENTS", repr([0.5, 2.5, 3.0, -1.7, 1 / 3, -2.0, 13.3, 700.0]))


def map_digests(dtype, cap):
    return capped_child(MAPS_CHILD.replace("sys.argv[1]", repr(dtype)), cap)


@pytest.fixture(scope="module")
def widest_maps():
    return {dtype: map_digests(dtype, None) for dtype in ("f64", "f32")}


@pytest.mark.parametrize("cap", ["avx2", "sse4.1", "sse2"])
@pytest.mark.parametrize("dtype", ["f64", "f32"])
def test_powers_and_logarithms_give_the_same_bits_at_every_width(widest_maps, dtype, cap):
    got = map_digests(dtype, cap)
    assert got.keys() == widest_maps[dtype].keys()
    assert [k for k in got if got[k] != widest_maps[dtype][k]] == []


@pytest.mark.parametrize("cap, shown", [
    ("AVX2", None), ("Sse2", None), ("avx512", None), ("", None), ("AVX2 ", None), ("\tsse4.1  ", None), (" ", None),
    ("sse41", '"sse41"'), ("avx-2", '"avx-2"'), ("SSE3", '"SSE3"'), ("avx 2", '"avx 2"'), ("avx2\n", '"avx2\\n"'),
])
def test_cap_names_are_read_in_any_case_and_unknown_ones_reported(cap, shown):
    # A mistyped cap leaves the widest kernels in place, which the digest
    # comparison above cannot tell from a working cap: the warning shows it,
    # quoted, so that a stray character can be seen. Blanks around a name are
    # ignored.
    env = {**os.environ, "DIZIDODA_CPU": cap}
    done = subprocess.run([sys.executable, "-c", "import dizidoda"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    if shown:
        assert done.stderr == (f"dizidoda: DIZIDODA_CPU={shown} names no instruction set (accepted, in any case: "
                               "avx512, avx2, sse4.1, sse2); the kernels are not capped\n")
    else:
        assert done.stderr == ""
