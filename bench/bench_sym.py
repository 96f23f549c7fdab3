"""Symbolic expressions: building, differentiating, expanding, simplifying and evaluating,
against sympy (and symengine where it is installed)."""
import random

from harness import Case

TERMS = 1000
FACTORS = 20


def _ours():
    from dizidoda import _native

    s = _native.sym
    c, x, y = s.constant, s.var("x"), s.var("y")
    funcs = [s.sym_sin, s.sym_cos, s.sym_exp, s.sym_tan, s.sym_sqrt]

    def build_sum():
        e = c(0.0)
        for i in range(TERMS):
            e = e + c(float(i)) * x ** c(float(i))
        return e

    def product():
        e = c(1.0)
        for i in range(FACTORS):
            e = e * funcs[i % len(funcs)](x + c(float(i)))
        return e

    return s, c, x, y, build_sum, product


def _peer(mod, funcs):
    x, y = mod.symbols("x y")

    def build_sum():
        e = mod.Integer(0)
        for i in range(TERMS):
            e = e + i * x ** i
        return e

    def product():
        e = mod.Integer(1)
        for i in range(FACTORS):
            e = e * funcs[i % len(funcs)](x + i)
        return e

    return x, y, build_sum, product


def _random_tree(rng, nodes, ours, theirs):
    """A tree of about `nodes` nodes, as ours and as sympy's, over x and y."""
    s, c, x, y = ours
    sp, sx, sy = theirs
    if nodes <= 1:
        if rng.random() < 0.5:
            return (x, sx) if rng.random() < 0.5 else (y, sy)
        v = rng.choice([0.5, 1.5, 2.0, 3.0])
        return c(v), sp.Float(v)
    if rng.random() < 0.25:
        a, sa = _random_tree(rng, nodes - 1, ours, theirs)
        return s.sym_sin(a), sp.sin(sa)
    left = rng.randint(1, nodes - 2) if nodes > 2 else 1
    a, sa = _random_tree(rng, left, ours, theirs)
    b, sb = _random_tree(rng, nodes - 1 - left, ours, theirs)
    op = rng.randrange(3)
    return [(a + b, sa + sb), (a * b, sa * sb), (a - b, sa - sb)][op]


def _uncached(sp, fn):
    """sympy remembers results of earlier calls; each timed call starts afresh."""
    from sympy.core.cache import clear_cache

    def call():
        clear_cache()
        return fn()

    return call


def cases():
    import sympy as sp

    s, c, x, y, build_sum, product = _ours()
    sx, sy, peer_sum, peer_product = _peer(sp, [sp.sin, sp.cos, sp.exp, sp.tan, sp.sqrt])

    yield Case(f"sum of {TERMS} terms built with operators", build_sum, _uncached(sp, peer_sum), peer_name="sympy",
               repeat=5, target=10)
    f, g = product(), peer_product()
    yield Case(f"sym_diff n=1 of a product of {FACTORS} functions", lambda: s.sym_diff(f, "x"),
               _uncached(sp, lambda: sp.diff(g, sx)), peer_name="sympy", target=10)
    yield Case(f"sym_diff n=3 of a product of {FACTORS} functions", lambda: s.sym_diff(f, "x", 3),
               _uncached(sp, lambda: sp.diff(g, sx, 3)), peer_name="sympy", repeat=3, target=10)
    p, q = (x + y + c(1.0)) ** c(8.0), (sx + sy + 1) ** 8
    yield Case("sym_expand (x + y + 1)^8", lambda: s.sym_expand(p), _uncached(sp, lambda: sp.expand(q)),
               peer_name="sympy", target=10)

    # simplify of the results above; sympy's simplify takes about 10 s on the sum and
    # does not finish within minutes on the derivatives, which are left out
    yield Case(f"sym_simplify of the sum of {TERMS} terms", lambda e=build_sum(): s.sym_simplify(e),
               _uncached(sp, lambda e=peer_sum(): sp.simplify(e)), peer_name="sympy", repeat=1, target=10)
    yield Case("sym_simplify of the expanded (x + y + 1)^8", lambda e=s.sym_expand(p): s.sym_simplify(e),
               _uncached(sp, lambda e=sp.expand(q): sp.simplify(e)), peer_name="sympy", repeat=3, target=10)

    rng = random.Random(5)
    tree, stree = _random_tree(rng, 50, (s, c, x, y), (sp, sx, sy))
    fn = sp.lambdify((sx, sy), stree, modules="math")
    values = {"x": 0.3, "y": 0.7}
    yield Case("Expr.eval on a 50-node tree (per 10^4 calls)",
               lambda: [tree.eval(values) for _ in range(10_000)],
               lambda: [fn(0.3, 0.7) for _ in range(10_000)], peer_name="lambdify")

    try:
        import symengine as se
    except ImportError:
        return
    ex, ey, e_sum, e_product = _peer(se, [se.sin, se.cos, se.exp, se.tan, se.sqrt])
    h = e_product()
    yield Case(f"sum of {TERMS} terms built with operators", build_sum, e_sum, peer_name="symengine", repeat=5)
    yield Case(f"sym_diff n=1 of a product of {FACTORS} functions", lambda: s.sym_diff(f, "x"),
               lambda: se.diff(h, ex), peer_name="symengine")
    yield Case(f"sym_diff n=3 of a product of {FACTORS} functions", lambda: s.sym_diff(f, "x", 3),
               lambda: se.diff(h, ex, ex, ex), peer_name="symengine", repeat=3)
    r = (ex + ey + 1) ** 8
    yield Case("sym_expand (x + y + 1)^8", lambda: s.sym_expand(p), lambda: se.expand(r), peer_name="symengine")
