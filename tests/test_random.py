"""The random submodule: the seeded generator, its known sequences and its tensor draws."""
import math
import sys

import pytest

from dizidoda import _native

from conftest import raises
from helpers import SeededRng

Rng = _native.random.Rng


def test_class_surface():
    assert _native.random.__all__ == ["Rng"] and _native.random.__doc__ is None
    assert Rng.__text_signature__ == "(seed)" and Rng.__doc__ == "Pseudo-random number generator (xoshiro256**)."
    assert Rng.randint.__text_signature__ == "($self, shape, low, high)"
    assert Rng.next_u64.__doc__ == "Next random u64."


@pytest.mark.parametrize("seed, u64, f64", [
    (0, [11091344671253066420, 13793997310169335082, 1900383378846508768],
     [0.6012629994179048, 0.7477740925472398, 0.10301998939503632]),
    (42, [1546998764402558742, 6990951692964543102, 12544586762248559009],
     [0.08386297105988216, 0.3789802506626686, 0.6800434110281394]),
])
def test_known_sequences(seed, u64, f64):
    r = Rng(seed)
    assert [r.next_u64() for _ in range(3)] == u64
    r = Rng(seed)
    assert [r.next_f64() for _ in range(3)] == f64
    assert Rng(seed).uniform([3]).tolist() == f64


def test_randint_draws_stay_in_bounds_up_to_two_to_the_53():
    B = 2**53
    for low, high in ((B, B + 1), (-B, -B + 1), (-B, B + 1), (B - 10, B + 1)):
        draws = Rng(9).randint([500], low, high).tolist()
        assert all(low <= v < high and v == int(v) for v in draws)
        if high - low > 1:
            assert len(set(draws)) > 1


def test_randint_known_values():
    t = Rng(42).randint([5], 0, 10)
    assert t.dtype == "f64" and t.tolist() == [0.0, 3.0, 6.0, 9.0, 9.0]
    assert Rng(1).randint([5], 3, 4).tolist() == [3.0] * 5


def test_reseeding_and_equal_seeds():
    a, b = Rng(7), Rng(7)
    draws = [a.next_f64(), a.next_normal_f64(), a.normal([2], 1.0, 2.0).tolist(), a.randint([2], -5, 5).tolist()]
    assert draws == [b.next_f64(), b.next_normal_f64(), b.normal([2], 1.0, 2.0).tolist(), b.randint([2], -5, 5).tolist()]
    a.next_normal_f64()  # leaves a cached normal behind
    a.seed(7)
    assert a.next_f64() == Rng(7).next_f64()
    a.seed(7)
    assert a.next_normal_f64() == Rng(7).next_normal_f64()


@pytest.mark.parametrize("seed", [0, 1, 2 ** 32, 2 ** 63, 2 ** 64 - 1])
def test_sequences_wrap_at_64_bits_for_every_seed(seed):
    r, reference = Rng(seed), SeededRng(seed)
    assert [r.next_u64() for _ in range(8)] == [reference.next_u64() for _ in range(8)]


def test_box_muller_pair_and_cache_shared_with_tensor_draws():
    r = Rng(3)
    z1, z2 = r.next_normal_f64(), r.next_normal_f64()
    u = Rng(3)
    u1, u2 = u.next_f64(), u.next_f64()
    radius = math.sqrt(-2.0 * math.log(u1))
    assert z1 == pytest.approx(radius * math.cos(2 * math.pi * u2), rel=1e-12)
    assert z2 == pytest.approx(radius * math.sin(2 * math.pi * u2), rel=1e-12)
    s = Rng(3)
    cached = [s.next_normal_f64()] + s.standard_normal([3]).tolist()  # the first element is the cached value
    fresh = Rng(3)
    assert cached == [fresh.next_normal_f64() for _ in range(4)]
    assert s.next_normal_f64() == fresh.next_normal_f64()  # nothing was left cached by the tensor draw


def test_tensor_draws():
    r = Rng(5)
    assert r.uniform([]).shape() == [] and r.uniform([2, 3]).shape() == [2, 3]
    before = Rng(5)
    before.uniform([])
    before.uniform([2, 3])
    empty = r.uniform([0, 4])
    assert empty.shape() == [0, 4] and r.next_f64() == before.next_f64()  # no draw for no element
    vals = Rng(9).uniform_range([1000], -2.0, 3.0).tolist()
    assert all(-2.0 <= v < 3.0 for v in vals)
    assert all(0.0 <= v < 1.0 for v in Rng(10).uniform([1000]).tolist())
    neg = Rng(4).normal([2], 0.0, -1.0).tolist()
    assert neg == [-v for v in Rng(4).standard_normal([2]).tolist()]


@pytest.mark.parametrize("low, high", [(-2.0, 3.0), (0.0, 1e-300), (-1e300, 1e300), (5e-324, 1.5)])
def test_uniform_range_is_u_times_the_range_plus_low(low, high):
    us = Rng(21).uniform([500]).tolist()
    assert Rng(21).uniform_range([500], low, high).tolist() == [u * (high - low) + low for u in us]


@pytest.mark.parametrize("low, high", [(-1e308, 1e308), (-sys.float_info.max, sys.float_info.max),
                                       (-sys.float_info.max, 1e307), (1.0, math.nextafter(1.0, 2.0)),
                                       (-1.0, math.nextafter(-1.0, 0.0)), (1e300, math.nextafter(1e300, math.inf))])
def test_uniform_range_draws_finite_values_below_high(low, high):
    # The distance overflows (the first three), or the rounded sum reaches high about every
    # second draw (the last three): every draw still lies in [low, high).
    vals = Rng(3).uniform_range([2000], low, high).tolist()
    assert all(low <= v < high for v in vals)
    if math.isinf(high - low):
        us = Rng(3).uniform([2000]).tolist()
        assert vals == [2.0 * (u * (high / 2.0 - low / 2.0) + low / 2.0) for u in us]
        assert min(vals) < low / 2.0 + high / 2.0 < max(vals)


@pytest.mark.parametrize("call, exc, text", [
    (lambda r: r.randint([2], 5, 5), ValueError, "invalid argument: randint requires low < high"),
    # draws are f64: bounds whose draws f64 cannot hold exactly are refused by name
    (lambda r: r.randint([2], 2**63 - 2, 2**63 - 1), ValueError,
     "invalid argument: randint draws are f64, exact only within ±2^53: high 9223372036854775807 is above 2^53 + 1"),
    (lambda r: r.randint([2], 0, 2**53 + 2), ValueError,
     "invalid argument: randint draws are f64, exact only within ±2^53: high 9007199254740994 is above 2^53 + 1"),
    (lambda r: r.randint([2], -2**63, 0), ValueError,
     "invalid argument: randint draws are f64, exact only within ±2^53: low -9223372036854775808 is below -2^53"),
    (lambda r: r.randint([2], -2**53 - 1, -2**53), ValueError,
     "invalid argument: randint draws are f64, exact only within ±2^53: low -9007199254740993 is below -2^53"),
    (lambda r: r.uniform_range([2], 1.0, 0.0), ValueError, "invalid argument: uniform_range requires low < high"),
    (lambda r: r.uniform("ab"), TypeError, "argument 'shape': Can't extract `str` to `Vec`"),
    (lambda r: r.uniform([-1]), OverflowError, None),
    (lambda r: r.seed(-1), OverflowError, None),
    (lambda r: r.normal([1], "a", 1.0), TypeError, "argument 'mean': "),
    (lambda r: r.randint([1], 0.5, 2), TypeError, "argument 'low': "),
])
def test_errors_leave_the_generator_unchanged(call, exc, text):
    r = Rng(11)
    with raises(exc, text):
        call(r)
    assert r.next_u64() == Rng(11).next_u64()


def test_constructor_errors():
    with pytest.raises(TypeError):
        Rng()
    with pytest.raises(OverflowError):
        Rng(-1)
    with pytest.raises(OverflowError):
        Rng(2 ** 64)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        Rng(1.5)
