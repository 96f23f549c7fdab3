"""The binding layer: argument binding, conversions, classes, borrows and errors."""
import gc
import math
import inspect
import os
import resource
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import dizidoda

from conftest import raises


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: p.echo(), TypeError, "echo() missing 1 required positional argument: 'x'"),
        (lambda p: p.echo(1, 2, 3, 4), TypeError, "echo() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda p: p.echo(1, x=2), TypeError, "echo() got multiple values for argument 'x'"),
        (lambda p: p.echo(1, zz=3), TypeError, "echo() got an unexpected keyword argument 'zz'"),
        (lambda p: p.echo("s"), TypeError, "argument 'x': must be real number, not str"),
        (lambda p: p.echo(1, label=5), TypeError, "argument 'label': 'int' object cannot be converted to 'str'"),
        (lambda p: p.echo(1, n=1.5), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
        (lambda p: p.echo(1, n=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda p: p.flag(1), TypeError, "argument 'b': 'int' object cannot be converted to 'bool'"),
        (lambda p: p.names("ab"), TypeError, "argument 'xs': Can't extract `str` to `Vec`"),
        (lambda p: p.names(5), TypeError, "argument 'xs': 'int' object cannot be converted to 'Sequence'"),
        (lambda p: p.lengths([[1.0], [2.0, "x"]]), TypeError, "argument 'rows': must be real number, not str"),
        (lambda p: p.Cell(), TypeError, "Cell() missing 1 required positional argument: 'value'"),
        (lambda p: p.Cell(1).set(), TypeError, "Cell.set() missing 1 required positional argument: 'value'"),
        (lambda p: p.Cell.zero(1), TypeError, "Cell.zero() takes 0 positional arguments but 1 was given"),
        # arguments convert left to right: the first bad one is reported
        (lambda p: p.echo("s", label=5, n=-1), TypeError, "argument 'x': must be real number, not str"),
        (lambda p: p.echo(1, label=5, n=-1), TypeError, "argument 'label': 'int' object cannot be converted to 'str'"),
        (lambda p: p.Cell(1).plus(2), TypeError, "argument 'other': 'int' object cannot be converted to 'Cell'"),
    ],
)
def test_argument_errors(probe, call, exc, text):
    with raises(exc, text, whole=True):
        call(probe)


def test_arguments_bind_by_position_keyword_and_default(probe):
    assert probe.echo(1) == {"x": 1.0, "label": None, "n": 3}
    assert probe.echo(x=2.5, n=7, label="a") == {"x": 2.5, "label": "a", "n": 7}
    assert probe.echo(True, None) == {"x": 1.0, "label": None, "n": 3}
    assert probe.lengths(rows=[[1, 2], [], (3,)]) == [2, 0, 1]
    assert probe.names(("a", "é")) == ["a", "é"]
    with pytest.raises(OverflowError):
        probe.echo(1, n=2**64)


F32_MAX = 3.4028234663852886e38
F32_OVERFLOW = 3.4028235677973366e38  # halfway between the largest float32 and 2**128


@pytest.mark.parametrize("x", [
    0.1, -0.0, 1e-46, -1e-45, 2.0**-149 * 0.5, F32_MAX, -F32_MAX, F32_MAX * (1 + 2.0**-30),
    F32_OVERFLOW, -F32_OVERFLOW, np.nextafter(F32_OVERFLOW, 0.0), 1e39, -1e300, 1.7976931348623157e308,
    math.inf, -math.inf, math.nan,
])
def test_float32_arguments_round_to_nearest_and_overflow_to_infinity(probe, x):
    with np.errstate(over="ignore"):
        expected = float(np.float64(x).astype(np.float32))
    # Bit for bit: the sign of zero and NaN count.
    assert np.float64(probe.as_f32(x)).tobytes() == np.float64(expected).tobytes()


def test_text_signatures_and_docstrings(probe):
    assert str(inspect.signature(probe.echo)) == "(x, label=None, n=3)"
    assert probe.echo.__doc__ == "Echo the converted arguments."
    assert probe.echo.__text_signature__ == "(x, label=None, n=3)"
    assert probe.echo.__self__ is probe and probe.echo.__module__ == probe.__name__
    assert probe.Cell.__text_signature__ == "(value)"
    assert probe.Cell.__doc__ == "A box holding one float."
    assert str(inspect.signature(probe.Cell.scaled)) == "(self, /, factor=2.0)"
    assert str(inspect.signature(probe.Cell.get)) == "(self, /)"
    assert str(inspect.signature(probe.Cell.zero)) == "()"
    assert probe.Cell.kind.__doc__ == "The kind of box."


def test_class_shape(probe):
    c = probe.Cell(3)
    assert (c.get(), c.kind, c.scaled(), c.scaled(factor=3), float(c)) == (3.0, "cell", 6.0, 9.0, 3.0)
    assert type(c).__name__ == "Cell" and probe.Cell.__module__ == "builtins"
    assert probe.Cell.zero().get() == 0.0
    with pytest.raises(TypeError):
        type("Sub", (probe.Cell,), {})
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(c)


def test_class_without_constructor(probe):
    with pytest.raises(TypeError, match="^No constructor defined for Token$"):
        probe.Token()
    assert probe.Token.__doc__ is None
    assert probe.make_token().id() == 7


def test_borrow_conflict_is_runtime_error(probe):
    c = probe.Cell(1.5)
    # set() holds the cell exclusively while converting its argument, whose
    # __float__ reads the same cell.
    with pytest.raises(RuntimeError):
        c.set(c)
    assert c.get() == 1.5
    c.set(probe.Cell(4))  # another cell is fine
    assert c.get() == 4.0


def test_class_arguments_are_borrowed(probe):
    a, b = probe.Cell(1.5), probe.Cell(2.0)
    assert (a.plus(b), a.plus(a)) == (3.5, 3.0)
    a.take(b)
    assert (a.get(), b.get()) == (2.0, 0.0)
    # the receiver is held exclusively, so it cannot also be the argument
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        a.take(a)
    assert a.get() == 2.0


def test_raw_arguments_keep_their_names(probe):
    assert probe.given() == []
    assert probe.given(1, c="x") == ["a", "c"]


def test_signature_and_function_disagreeing_is_a_fault_at_registration(probe):
    import types

    target = types.ModuleType("target")
    with pytest.raises(dizidoda.InternalFault, match=r"^binding echo_mismatched takes 3 parameters but its text "
                                                     r"signature \(x, label=None\) names 2$"):
        probe.register_mismatched(target)
    assert not hasattr(target, "echo_mismatched")


def test_library_errors_map_to_their_exception(probe):
    with pytest.raises(ValueError, match="^probe failed: x$"):
        probe.lib_error("x")
    # An allocation that fails without a budget's refusal still names the call.
    with pytest.raises(MemoryError, match=r"^out of memory in exhaust \(an allocation failed\)$"):
        probe.exhaust()
    with pytest.raises(MemoryError, match=r"^out of memory in exhaust_python \(an allocation failed\)$"):
        probe.exhaust_python()


@pytest.mark.parametrize("name, message", [("fault", "probe invariant broken"), ("unmapped", "unmapped library error: nobody maps this")])
def test_internal_fault_is_base_exception_with_report(name, message):
    script = textwrap.dedent(
        f"""
        import dizidoda
        from dizidoda import _layer_probe as p
        try:
            p.{name}()
        except Exception:
            print("caught as Exception")
        except dizidoda.InternalFault as e:
            assert type(e).__bases__ == (BaseException,)
            print("fault:", e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == f"fault: {message}"
    report = out.stderr.strip().splitlines()
    assert len(report) == 1
    assert report[0].startswith("thread 'MainThread' hit an internal fault at ")
    assert report[0].endswith(message)


def test_submodule_is_attribute_only(probe):
    assert probe.inner.__name__ == "inner"
    assert probe.inner.__doc__ is None
    assert probe.inner.__all__ == ["fabs_like"]
    assert "inner" not in sys.modules and f"{probe.__name__}.inner" not in sys.modules
    assert probe.__all__[:2] == ["Cell", "Token"] and probe.__all__[-1] == "inner"


def test_calls_leak_no_references_or_memory(probe):
    # A string made here, not a literal: the interpreter interns "label", and
    # every module and object holding that name moves its count.
    x, label, rows = 2.5, "".join(["la", "bel"]), [[1.0, 2.0], [3.0]]
    cell = probe.Cell(1.0)
    before = [sys.getrefcount(o) for o in (x, label, rows, cell)]

    def loop():
        for _ in range(100_000):
            probe.echo(x, label, n=4)
            probe.lengths(rows)
            cell.scaled(x)
            try:
                probe.echo(label)
            except TypeError:
                pass

    loop()
    gc.collect()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    loop()
    gc.collect()
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
    assert [sys.getrefcount(o) for o in (x, label, rows, cell)] == before
    if not os.environ.get("DIZIDODA_SANITIZED"):  # the sanitizer's quarantine holds freed memory
        assert grown_kib < 2048


def test_internal_fault_class_is_public():
    assert issubclass(dizidoda.InternalFault, BaseException)
    assert not issubclass(dizidoda.InternalFault, Exception)
