"""Per-call overhead of a trivial bound function against a C function of the standard library."""
import math

from harness import Case, per_call


def cases():
    from dizidoda import _layer_probe as p

    yield Case("trivial function call fabs_like(x)", per_call(lambda: p.fabs_like(-1.5)),
               per_call(lambda: math.fabs(-1.5)), peer_name="math")
    cell = p.Cell(2.0)
    yield Case("method without arguments Cell.get()", per_call(cell.get), per_call(lambda: math.fabs(-1.5)),
               peer_name="math")
    yield Case("method with keyword Cell.scaled(factor=)", per_call(lambda: cell.scaled(factor=3.0)),
               per_call(lambda: math.fabs(-1.5)), peer_name="math")
