"""Tensor operators: dispatch in both operand orders, dtype and shape rules, integer arithmetic."""
import math
import operator

import numpy as np
import pytest

from dizidoda import _native

from conftest import raises

T = _native.Tensor
NP = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32}


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv])
def test_float_arithmetic_matches_numpy(dtype, op):
    rng = np.random.default_rng(1)
    a = rng.standard_normal(7).astype(NP[dtype])
    b = rng.standard_normal(7).astype(NP[dtype])
    ta, tb = T(a.tolist(), dtype=dtype), T(b.tolist(), dtype=dtype)
    assert op(ta, tb).to_list() == op(a, b).tolist()
    s = 0.1
    with np.errstate(all="ignore"):
        assert op(ta, s).to_list() == op(a, NP[dtype](s)).tolist()
        assert op(s, ta).to_list() == op(NP[dtype](s), a).tolist()
    assert op(ta, tb).dtype == dtype


def test_examples():
    a, b = T([1, 2]), T([3, 4])
    assert (a + b).tolist() == [4, 6] and (a - b).tolist() == [-2, -2] and (a * b).tolist() == [3, 8]
    assert (a / b).tolist() == [1 / 3, 0.5]
    assert (a - 1).tolist() == [0, 1] and (1 - a).tolist() == [0, -1]
    assert (2 * a).tolist() == (a * 2).tolist() == [2, 4] and (1.5 + a).tolist() == (a + 1.5).tolist()
    assert (2 / a).tolist() == [2, 1] and (a / 0).tolist() == [math.inf, math.inf]
    assert (a + True).tolist() == [2, 3]


@pytest.mark.parametrize("left, right", [("f64", "f32"), ("f32", "f64"), ("f64", "i32"), ("i64", "i32")])
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv, operator.matmul])
def test_dtype_mismatch(left, right, op):
    with pytest.raises(TypeError, match=f"^dtype mismatch: left is '{left}', right is '{right}'$"):
        op(T.ones([2, 2], left), T.ones([2, 2], right))


@pytest.mark.parametrize("sa, sb", [([2, 3], [3, 2]), ([6], [2, 3]), ([], [1]), ([2, 3], [3])])
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv])
def test_shape_mismatch(sa, sb, op):
    a, b = T.zeros(sa), T.zeros(sb)
    with pytest.raises(ValueError, match=rf"^dimension mismatch: expected \{sa}, got \{sb}$".replace(" ", r"\s")):
        op(a, b)


def test_one_element_tensor_operand_is_a_tensor_operation():
    with pytest.raises(ValueError, match="^dimension mismatch"):
        T([1.0, 2.0]) + T([1.0])


@pytest.mark.parametrize("other", ["a", None, [1, 2], (1,), object()])
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv])
def test_non_numbers_raise_the_float_conversion_error(other, op):
    t = T([1.0, 2.0])
    with pytest.raises(TypeError):
        op(t, other)
    with pytest.raises(TypeError):
        op(other, t)


def test_integer_arithmetic():
    i = T([5, 7], dtype="i64")
    assert (i + 2.9).tolist() == [7, 9] and (i * 0.5).tolist() == [0, 0] and (i / 2).tolist() == [2, 3]
    assert (10 / T([3, -3], dtype="i64")).tolist() == [3, -3]
    assert (T([-7], dtype="i32") / 2).tolist() == [-3]
    m = T([2147483647], dtype="i32")
    assert (m + 1).tolist() == [-2147483648]
    assert (m + 1e10).tolist() == [-2]                     # adds the clamped 2147483647, wraps
    assert (m + math.nan).tolist() == [2147483647]
    big = T([2 ** 62], dtype="i64")
    assert (big * 4).tolist() == [0]
    assert (T([[1, 2]], dtype="i32") @ T([[3], [4]], dtype="i32")).tolist() == [[11]]


@pytest.mark.parametrize("call", [
    lambda: T([5, 7], dtype="i64") / 0.5,
    lambda: T([5, 7], dtype="i64") / 0,
    lambda: 1 / T([0], dtype="i32"),
    lambda: T([5, 7], dtype="i64") / T([1, 0], dtype="i64"),
    lambda: T([1, 2], dtype="i32") / T([0, 1], dtype="i32"),
])
def test_integer_division_by_zero(call):
    with pytest.raises(ZeroDivisionError, match="^attempt to divide by zero$"):
        call()


@pytest.mark.parametrize("call", [
    lambda: T([-(2 ** 63)], dtype="i64") / -1,
    lambda: T([-(2 ** 31)], dtype="i32") / T([-1], dtype="i32"),
    lambda: -(2 ** 31) / T([-1], dtype="i32"),
])
def test_integer_division_overflow(call):
    with pytest.raises(OverflowError, match="^attempt to divide with overflow$"):
        call()


def test_empty_integer_tensor_divided_by_zero():
    assert (T.zeros([0], "i64") / 0).shape() == [0]


def test_f32_scalar_is_rounded_to_f32():
    assert (T([0.0], dtype="f32") + 0.1).to_list() == [float(np.float32(0.1))]


def test_matmul():
    a, b = T.ones([2, 3]), T.ones([3, 4])
    assert (a @ b).shape() == [2, 4]
    with pytest.raises(TypeError):
        a @ 2
    with pytest.raises(TypeError):
        2 @ a
    with pytest.raises(ValueError):
        T([1.0, 2.0]) @ T([1.0, 2.0])
    # The shapes are refused before the 100000 x 100000 result is allocated.
    with raises(ValueError, "dimension mismatch: expected [1, 100000], got [2, 100000]", whole=True):
        T.zeros([100000, 1]) @ T.zeros([2, 100000])
    with raises(ValueError, "dimension mismatch: expected [1], got [2]", whole=True):
        T.zeros([100000, 1]).matvec(T.zeros([2]))
    x = np.random.default_rng(2).standard_normal((5, 4))
    y = np.random.default_rng(3).standard_normal((4, 3))
    np.testing.assert_allclose(np.array((T(x.tolist()) @ T(y.tolist())).tolist()), x @ y, rtol=1e-12)


def test_power():
    a = T([1, 2, 3])
    assert (a ** 2).tolist() == [1, 4, 9] and pow(a, 2, 5).tolist() == [1, 4, 9]
    assert (a ** 0.5).tolist() == [math.sqrt(v) for v in (1, 2, 3)]
    assert (a ** T([2.0])).tolist() == [1, 4, 9]
    assert (T([2.0], dtype="f32") ** 0.5).to_list() == [float(np.float32(2) ** np.float32(0.5))]
    with pytest.raises(TypeError):
        2 ** a
    with pytest.raises(TypeError, match="^'__pow__' requires a float dtype \\(f64 or f32\\), but tensor has dtype 'i64'$"):
        T([1], dtype="i64") ** 2
    with pytest.raises(TypeError, match="must be real number"):
        T([1], dtype="i64") ** "x"


def test_negation():
    assert [math.copysign(1, v) for v in (-T([0.0, 1.5])).tolist()] == [-1, -1]
    assert (-T([1.5], dtype="f32")).dtype == "f32"
    with pytest.raises(TypeError, match="^'negation' requires a float dtype \\(f64 or f32\\), but tensor has dtype 'i32'$"):
        -T([1], dtype="i32")
    for op in (operator.pos, abs, operator.invert):
        with pytest.raises(TypeError):
            op(T([1.0]))
    for op in (operator.floordiv, operator.mod, operator.and_):
        with pytest.raises(TypeError):
            op(T([1.0]), T([1.0]))


def test_equality():
    a = T([1, 2])
    assert (a == T([1, 2])) is True and (a != T([1, 2])) is False
    assert (T([1, 2], dtype="i64") == T([1.0, 2.0])) is False
    nan = T([math.nan])
    assert (nan == nan) is False and (nan != nan) is True
    assert T([0.0]) == T([-0.0])
    assert T([1, 2]) != T([[1, 2]])
    assert (a == 1) is False and (a != 1) is True
    with pytest.raises(TypeError):
        a < T([1, 2])
    with pytest.raises(TypeError):
        a >= T([1, 2])


@pytest.mark.parametrize("value", [2 ** 60 + 1, -(2 ** 63), 2 ** 63 - 1, np.int64(2 ** 60 + 1), np.uint8(200)])
def test_int_of_an_integer_element_is_exact(value):
    assert int(T([value], dtype="i64")) == int(value)
    assert T([value], dtype="i64").tolist() == [int(value)]
    assert int(T([np.int32(-(2 ** 31))], dtype="i32")) == -(2 ** 31)


def test_int_and_float():
    assert int(T([3.9])) == 3 and int(T([-3.9])) == -3 and int(T([math.nan])) == 0
    assert int(T([math.inf])) == 9223372036854775807 and int(T([-5], dtype="i32")) == -5 and int(T(7.0)) == 7
    assert float(T([2 ** 53 + 1], dtype="i64")) == float(2 ** 53)
    assert float(T([0.1], dtype="f32")) == float(np.float32(0.1))
    for bad in (T([1, 2]), T([])):
        with pytest.raises(ValueError, match="^only tensors with one element can be converted to int$"):
            int(bad)
        with pytest.raises(ValueError, match="^only tensors with one element can be converted to float$"):
            float(bad)


def test_augmented_assignment_rebinds():
    t = T([1.0])
    old = t
    t += 1
    assert t is not old and old.tolist() == [1.0] and t.tolist() == [2.0]
    t *= 3
    assert t.tolist() == [6.0]


def test_tensor_being_changed_is_not_an_operand():
    t = T([1.0, 2.0])

    class Probe:
        def __float__(self):
            return float(t + 1.0)  # t is borrowed exclusively here: not a tensor operand at all

    with pytest.raises(TypeError, match="^argument 'value': unsupported operand"):
        t[[0]] = Probe()
    assert t.tolist() == [1.0, 2.0]
