"""The Tensor class: construction, dtypes, conversions to and from Python, special methods."""
import math

import numpy as np
import pytest

import dizidoda as od
from dizidoda import _native

from conftest import raises

T = _native.Tensor
DTYPES = ["f64", "f32", "i64", "i32"]


# ---- the class object ----

def test_class_object():
    assert T.__name__ == "Tensor" and T.__module__ == "builtins"
    assert T.__text_signature__ == "(data, shape=None, dtype=None)"
    assert T.__doc__.startswith("A multidimensional tensor supporting multiple element types.\n\n")
    assert "optional ``dtype`` parameter.  When omitted" in T.__doc__
    assert _native.__all__[0] == "Tensor" and od.Tensor is T
    with pytest.raises(TypeError):
        hash(T([1.0]))
    with pytest.raises(TypeError):
        type("Sub", (T,), {})
    with pytest.raises(AttributeError):
        T([1.0]).extra = 1


@pytest.mark.parametrize("name, sig, first_line", [
    ("zeros", "(shape, dtype=None)", "Create a tensor filled with zeros."),
    ("linspace", "(start, end, n, dtype=None)",
     "Create a 1-D tensor of ``n`` evenly spaced values from ``start`` to ``end``."),
    ("to_dtype", "($self, dtype)", "Convert the tensor to the specified dtype, returning a new tensor."),
    ("numel", "($self)", "Return the total number of elements."),
    ("slice", "($self, ranges)", "Slice the tensor: ``t.slice([[start, stop], [start, stop], ...])``"),
    ("apply", "($self, func)", "Apply a Python callable element-wise (always uses ``f64``)."),
])
def test_text_signatures_and_docstrings(name, sig, first_line):
    member = getattr(T, name)
    assert member.__text_signature__ == sig
    assert member.__doc__.splitlines()[0] == first_line


def test_dtype_property_doc_and_method_order():
    assert T.dtype.__doc__ == ('Return the dtype of the tensor as a string.\n\nReturns one of '
                               '``"f64"``, ``"f32"``, ``"i64"``, ``"i32"``.')
    names = [n for n in T.__dict__ if not n.startswith("__") and n != "dtype"]
    assert names[:7] == ["zeros", "ones", "full", "eye", "arange", "linspace", "scalar"]
    assert names[-3:] == ["lstsq", "matvec", "apply"] and len(names) == 63


# ---- constructor ----

@pytest.mark.parametrize("data, shape, expected", [
    ([[1, 2, 3], [4, 5, 6]], [2, 3], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
    ([], [0], []),
    ([[]], [1, 0], [[]]),
    ([[], []], [2, 0], [[], []]),
    (5, [], 5.0),
    (2.5, [], 2.5),
    (True, [], 1.0),
    ([[[1], [2]], [[3], [4]]], [2, 2, 1], [[[1.0], [2.0]], [[3.0], [4.0]]]),
])
def test_nested_lists(data, shape, expected):
    t = T(data)
    assert t.dtype == "f64" and t.shape() == shape and t.tolist() == expected


def test_one_element_tensor_as_data():
    assert T(T([3.5])).tolist() == 3.5
    with pytest.raises(ValueError, match="only tensors with one element can be converted to float"):
        T(T([1.0, 2.0]))


@pytest.mark.parametrize("data, exc, text", [
    ([[1, 2, 3], [4, 5]], ValueError, "jagged nested lists are not supported; all sub-lists must have the same shape"),
    ([[1], 2], ValueError, "jagged nested lists"),
    ([1, [2]], TypeError, None),
    ((1, 2, 3), TypeError, None),
    ("abc", TypeError, None),
    ([[1], ["a"]], TypeError, None),
])
def test_nested_list_failures(data, exc, text):
    with raises(exc, text):
        T(data)


def test_explicit_shape():
    assert T((1, 2, 3), shape=[3]).shape() == [3]
    assert T([1, 2, 3, 4], shape=(2, 2)).tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert T(range(6), shape=[2, 3]).tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    assert T([1, 2, 3], shape=[]).tolist() == 1.0
    assert T([7], shape=[], dtype="i32").tolist() == 7
    assert T([], shape=[2, 0]).shape() == [2, 0]
    with pytest.raises(ValueError, match=r"^invalid shape \[2, 2\]: shape product does not match data length$"):
        T([1, 2, 3], shape=[2, 2])
    with pytest.raises(TypeError):
        T([[1, 2], [3, 4]], shape=[4])


def test_empty_data_with_empty_shape_is_a_value_error():
    with pytest.raises(ValueError, match=r"^invalid shape \[\]: shape product does not match data length$"):
        T([], shape=[])


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(data=[1.0], shape="ab"), TypeError, "argument 'shape': Can't extract `str` to `Vec`"),
    (dict(data=[1.0], shape=[1.5]), TypeError, "argument 'shape': "),
    (dict(data=[1.0], shape=5), TypeError, "argument 'shape': "),
    (dict(data="ab", shape=[2]), TypeError, "Can't extract `str` to `Vec`"),
    (dict(data=[1.0], dtype=3), TypeError, "argument 'dtype': "),
    (dict(data=[1.0], dtype="F64"), TypeError, "unsupported dtype 'F64'; expected one of 'f64', 'f32', 'i64', 'i32'"),
    (dict(data=[1.0], dtype="float64"), TypeError, "unsupported dtype 'float64'"),
    (dict(data=[1.0], dtype=""), TypeError, "unsupported dtype ''"),
    (dict(data=[[1], [1, 2]], dtype="bad"), ValueError, "jagged"),
])
def test_constructor_errors_in_order(kwargs, exc, text):
    with raises(exc, text):
        T(**kwargs)


def test_negative_shape_is_overflow():
    with pytest.raises(OverflowError):
        T([1.0], shape=[-1])


def test_constructor_argument_binding():
    with pytest.raises(TypeError):
        T()
    with pytest.raises(TypeError):
        T([1.0], None, None, None)
    with pytest.raises(TypeError):
        T([1.0], bogus=1)
    assert T(data=[1.0], dtype="i64").dtype == "i64"


@pytest.mark.parametrize("dtype, expected", [
    ("i64", [1, -1, 0, 9223372036854775807, -9223372036854775808]),
    ("i32", [1, -1, 0, 2147483647, -2147483648]),
])
def test_float_data_to_integers_saturates(dtype, expected):
    t = T([1.9, -1.9, math.nan, 1e300, -1e300], dtype=dtype)
    assert t.tolist() == expected


@pytest.mark.parametrize("value, dtype, expected", [
    (2 ** 53 + 1, "i64", 2 ** 53 + 1),                    # read exactly, not through a double
    (-(2 ** 63), "i64", -(2 ** 63)),
    (2 ** 63, "i64", 2 ** 63 - 1),                        # saturated
    (-(2 ** 70), "i64", -(2 ** 63)),
    (2 ** 40, "i32", 2 ** 31 - 1),
    (-(2 ** 40), "i32", -(2 ** 31)),
    (True, "i32", 1),
])
def test_python_ints_become_integer_elements_exactly(value, dtype, expected):
    assert T([value], dtype=dtype).tolist() == [expected]
    assert T([value], shape=[1], dtype=dtype).tolist() == [expected]


def test_float_dtype_conversions():
    assert T([1e40], dtype="f32").tolist() == [math.inf]
    assert T([0.1], dtype="f32").tolist() == [float(np.float32(0.1))]
    assert T([2 ** 53 + 1]).tolist() == [float(2 ** 53)]
    with pytest.raises(OverflowError):
        T([10 ** 400])


def test_deeply_nested_list_is_a_recursion_error():
    deep = [1.0]
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        T(deep)


def test_tensor_of_many_axes_converts_without_exhausting_the_stack():
    t = T.zeros([1] * 100_000)
    assert t.ndim() == 100_000 and t.squeeze().tolist() == 0.0 and repr(t).startswith("tensor(")
    with pytest.raises(RecursionError):
        t.tolist()


def test_data_list_shrunk_during_conversion():
    data = [1.0, 2.0, 3.0]

    class Shrinker:
        def __float__(self):
            del data[1:]
            return 9.0

    data[0] = Shrinker()
    with pytest.raises(ValueError):
        T(data, shape=[3])
    data2 = [Shrinker(), 2.0, 3.0]
    data = data2
    assert T(data2).tolist() == [9.0]


# ---- static constructors ----

@pytest.mark.parametrize("dtype", DTYPES)
def test_filled_constructors(dtype):
    z = T.zeros([2, 3], dtype)
    assert (z.dtype, z.shape(), z.strides(), z.ndim(), z.numel(), z.is_empty()) == (dtype, [2, 3], [3, 1], 2, 6, False)
    assert T.ones((2,), dtype=dtype).tolist() == [1, 1]
    assert T.eye(2, dtype).tolist() == [[1, 0], [0, 1]]
    assert T.arange(4, dtype).to_list() == [0, 1, 2, 3]
    assert T.scalar(3, dtype).tolist() == 3
    assert T.full([2], 3, dtype).tolist() == [3, 3]


def test_constructor_edge_cases():
    z = T.zeros([])
    assert (z.shape(), z.ndim(), z.numel(), z.is_empty(), z.tolist(), z.to_list()) == ([], 0, 1, False, 0.0, [0.0])
    e = T.ones([0, 3], dtype="i32")
    assert (e.numel(), e.is_empty(), e.shape(), e.strides(), e.tolist(), e.to_list()) == (0, True, [0, 3], [3, 1], [], [])
    assert T.zeros([2], None).dtype == "f64"
    assert T.full([2], 3.7, "i32").tolist() == [3, 3]
    assert T.full([2], -3.7, "i64").tolist() == [-3, -3]
    assert T.full([1], 1e20, "i32").tolist() == [2147483647]
    assert T.full([1], math.nan, "i64").tolist() == [0]
    assert T.full([2], 1e40, "f32").tolist() == [math.inf, math.inf]
    assert T.scalar(True, "i64").tolist() == 1
    assert T.linspace(0, 1, 5).tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert T.linspace(0, 1, 3, "f32").dtype == "f32"
    assert T.eye(3, dtype="i64").tolist() == [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: T.zeros("23"), TypeError, "argument 'shape': Can't extract `str` to `Vec`"),
    (lambda: T.zeros("23", "bad"), TypeError, "argument 'shape': "),
    (lambda: T.zeros([2, -1]), OverflowError, None),
    (lambda: T.zeros([2], "F64"), TypeError, "unsupported dtype 'F64'; expected one of 'f64', 'f32', 'i64', 'i32'"),
    (lambda: T.eye(3.0), TypeError, "argument 'n': "),
    (lambda: T.arange(-1), OverflowError, None),
    (lambda: T.full([2], "x"), TypeError, "argument 'value': "),
    (lambda: T.linspace(0, 1, 5, "i64"), TypeError, "linspace only supports float dtypes ('f64', 'f32'), got 'i64'"),
    (lambda: T.linspace(0, 1, 1), ValueError, "invalid argument: linspace requires n >= 2"),
    (lambda: T.linspace("a", 1, 5), TypeError, "argument 'start': "),
    (lambda: T.zeros(), TypeError, None),
])
def test_static_constructor_errors(call, exc, text):
    with raises(exc, text):
        call()


# ---- conversions ----

def test_to_dtype():
    t = T([1.9, -1.9, math.nan, 3e9])
    assert t.to_dtype("i32").tolist() == [1, -1, 0, 2147483647]
    same = t.to_dtype("f64")
    assert same is not t and same.dtype == "f64"
    assert T([0.1]).as_f32().dtype == "f32" and T([1], dtype="i32").as_f64_py().dtype == "f64"
    assert T([0.1], dtype="f32").to_list() == [0.10000000149011612]
    with pytest.raises(TypeError, match="^argument 'dtype': "):
        t.to_dtype(None)
    with pytest.raises(TypeError, match="^unsupported dtype 'u8'"):
        t.to_dtype("u8")


@pytest.mark.parametrize("source, target, values, expected", [
    ("i64", "i64", [9007199254740993], [9007199254740993]),
    ("i64", "i32", [2 ** 40, -(2 ** 40), -5], [2147483647, -2147483648, -5]),
    ("i32", "i64", [-2147483648, 7], [-2147483648, 7]),
    ("i64", "f64", [2 ** 53 + 1], [float(2 ** 53)]),
    ("f32", "i64", [1e20], [9223372036854775807]),
])
def test_to_dtype_between_integer_types_is_exact(source, target, values, expected):
    assert T(values, dtype=source).to_dtype(target).tolist() == expected


def test_lists_out():
    t = T([[1, 2], [3, 4]], dtype="i64")
    assert t.to_list() == [1, 2, 3, 4] and all(type(v) is int for v in t.to_list())
    assert T.zeros([2, 0]).tolist() == [[], []] and T.zeros([0, 2]).tolist() == []
    s = t.shape()
    s.append(9)
    assert t.shape() == [2, 2]


def test_large_round_trip_matches_numpy():
    data = np.random.default_rng(0).standard_normal((100, 50))
    t = T(data.tolist())
    assert t.tolist() == data.tolist()
    assert T(data.ravel().tolist(), dtype="f32").to_list() == data.astype(np.float32).ravel().tolist()


# ---- special methods ----

def test_len_iter_bool():
    assert len(T(5.0)) == 0 and len(T([[1, 2, 3]])) == 1
    assert [type(v) for v in T([1, 2])] == [float, float]
    assert list(T([1, 2], dtype="i32")) == [1, 2]
    rows = list(T([[1, 2, 3], [4, 5, 6]], dtype="i64"))
    assert [r.dtype for r in rows] == ["i64", "i64"] and rows[1].tolist() == [4, 5, 6]
    assert list(T.zeros([0])) == [] and list(T.zeros([0, 3])) == []
    with pytest.raises(TypeError, match="^cannot iterate over a 0-d tensor$"):
        iter(T(1.0))
    assert not T([0.0]) and T([[math.nan]]) and not T(-0.0) and T([3], dtype="i32")
    for bad in (T([]), T([1, 2])):
        with pytest.raises(ValueError, match="^truth value of a tensor with more than one element is ambiguous$"):
            bool(bad)


def test_repr():
    t = T([1.0, 2.5])
    assert repr(t) == str(t) and "dtype" not in repr(t)
    i = T([1.0], dtype="i64")
    assert repr(i) == repr(T([1.0])) + " (dtype=i64)" == str(i)


def test_setitem_and_delitem():
    t = T.zeros([2, 3])
    t[0, 1] = 5
    t[[1, 2]] = 7.5
    assert t.tolist() == [[0, 5, 0], [0, 0, 7.5]]
    alias = t
    t[(0, 0)] = 1
    assert alias.get([0, 0]) == 1.0
    i = T.zeros([2], dtype="i32")
    i[0,] = 3.7
    i[[1]] = math.nan
    assert i.tolist() == [3, 0]
    z = T(1.0)
    z[()] = 4
    assert z.tolist() == 4.0
    with pytest.raises(TypeError, match="^argument 'key': "):
        t[1] = 1.0
    with pytest.raises(TypeError, match="^argument 'key': Can't extract `str` to `Vec`$"):
        t["ab"] = 1.0
    with pytest.raises(OverflowError):
        t[-1, 0] = 1.0
    with pytest.raises(TypeError, match="^argument 'value': "):
        t[0, 0] = "x"
    for key in ([0], [5, 0]):
        with pytest.raises(ValueError, match=r"^index \[.*\] out of bounds for shape \[2, 3\]$"):
            t[key] = 1.0
    assert t.tolist() == [[1, 5, 0], [0, 0, 7.5]]
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del t[0, 0]
    with pytest.raises(NotImplementedError):
        del t["anything"]


def test_setitem_conversions():
    t = T.zeros([1], dtype="i64")
    t[[0]] = -1e20
    assert t.tolist() == [-9223372036854775808]


# ---- borrows ----

def test_borrow_conflict_inside_apply():
    t = T([1.0, 2.0])

    def writer(x):
        t.set([0], 9.0)
        return x

    with pytest.raises(RuntimeError):
        t.apply(writer)
    assert t.tolist() == [1.0, 2.0]
    assert t.apply(lambda x: x + t.sum()).tolist() == [4.0, 5.0]  # reading is allowed


def test_value_whose_float_reads_the_tensor_being_assigned():
    t = T([1.0, 2.0])

    class Reader:
        def __float__(self):
            return float(t.sum())

    # the key is converted under the exclusive borrow; the value's __float__ cannot read t
    with pytest.raises(RuntimeError):
        t[[0]] = Reader()
    with pytest.raises(RuntimeError):
        t.set([0], Reader())
    assert t.tolist() == [1.0, 2.0]
