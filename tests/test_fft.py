"""The fft submodule: transforms of interleaved complex f64 tensors, checked against numpy.fft."""
import numpy as np
import pytest

from dizidoda import _native

from conftest import raises

T = _native.Tensor
fft = _native.fft


def complex_tensor(z):
    z = np.asarray(z, dtype=complex)
    return T(np.stack([z.real, z.imag], axis=-1).tolist())


def as_complex(t):
    a = np.array(t.tolist())
    return a[..., 0] + 1j * a[..., 1]


def signal(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) + 1j * rng.standard_normal(n)


def test_module_surface():
    assert fft.__all__ == ["fft_1d", "ifft_1d", "rfft", "irfft", "fft2", "ifft2"] and fft.__doc__ is None
    assert fft.irfft.__text_signature__ == "(input, n)" and fft.irfft.__doc__ == "Complex-to-real inverse FFT."


# powers of two (radix 2), 7-smooth lengths (mixed radix), primes and others (Bluestein)
LENGTHS = [1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 30, 64, 97, 210, 1000, 1024]


@pytest.mark.parametrize("n", LENGTHS)
def test_fft_and_ifft_match_numpy(n):
    x = signal(n, n)
    np.testing.assert_allclose(as_complex(fft.fft_1d(complex_tensor(x))), np.fft.fft(x), rtol=1e-10, atol=1e-10 * n)
    np.testing.assert_allclose(as_complex(fft.ifft_1d(complex_tensor(x))), np.fft.ifft(x), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(as_complex(fft.ifft_1d(fft.fft_1d(complex_tensor(x)))), x, atol=1e-10)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 100, 101])
def test_real_transforms_match_numpy(n):
    x = np.random.default_rng(n).standard_normal(n)
    spectrum = fft.rfft(T(x.tolist()))
    assert spectrum.shape() == [n // 2 + 1, 2]
    np.testing.assert_allclose(as_complex(spectrum), np.fft.rfft(x), rtol=1e-10, atol=1e-10 * n)
    np.testing.assert_allclose(fft.irfft(spectrum, n).tolist(), x, atol=1e-10)
    np.testing.assert_allclose(fft.irfft(spectrum, n).tolist(), np.fft.irfft(np.fft.rfft(x), n), atol=1e-10)


@pytest.mark.parametrize("shape", [(4, 8), (3, 5), (1, 7)])
def test_2d_transforms_match_numpy(shape):
    x = signal(shape[0] * shape[1], 9).reshape(shape)
    np.testing.assert_allclose(as_complex(fft.fft2(complex_tensor(x))), np.fft.fft2(x), rtol=1e-10, atol=1e-9)
    np.testing.assert_allclose(as_complex(fft.ifft2(complex_tensor(x))), np.fft.ifft2(x), rtol=1e-10, atol=1e-10)


def test_impulse():
    impulse = T([[1.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]])
    assert fft.fft_1d(impulse).tolist() == [[1.0, 0.0]] * 4
    np.testing.assert_allclose(fft.ifft_1d(fft.fft_1d(impulse)).tolist(), impulse.tolist(), atol=1e-15)


def test_irfft_lengths():
    spectrum = T(np.zeros((5, 2)).tolist())
    assert fft.irfft(spectrum, 9).shape() == [9] and fft.irfft(spectrum, 8).shape() == [8]
    with pytest.raises(OverflowError):
        fft.irfft(spectrum, -1)
    with pytest.raises(TypeError, match="^argument 'n': "):
        fft.irfft(spectrum, 8.0)


@pytest.mark.parametrize("call, text", [
    (lambda: fft.fft_1d(T([1.0, 2.0])), "fft expects input shape [N, 2] (complex interleaved)"),
    (lambda: fft.fft_1d(T(np.zeros((4, 3)).tolist())), "fft expects input shape [N, 2] (complex interleaved)"),
    (lambda: fft.ifft_1d(T([1.0])), "ifft expects input shape [N, 2] (complex interleaved)"),
    (lambda: fft.rfft(T(np.zeros((2, 2)).tolist())), "rfft expects a 1-D real input"),
    (lambda: fft.irfft(T([1.0, 2.0]), 2), "irfft expects input shape [N/2+1, 2]"),
    (lambda: fft.irfft(T(np.zeros((5, 2)).tolist()), 10), "irfft: input length must equal n/2 + 1"),
    (lambda: fft.fft2(T(np.zeros((2, 2)).tolist())), "fft2 expects input shape [M, N, 2]"),
    (lambda: fft.ifft2(T(np.zeros((2, 2, 3)).tolist())), "ifft2 expects input shape [M, N, 2]"),
])
def test_shape_errors(call, text):
    with raises(ValueError, f"invalid argument: {text}", whole=True):
        call()


def test_empty_inputs():
    assert fft.fft_1d(T.zeros([0, 2])).shape() == [0, 2]
    with pytest.raises(ValueError, match="^invalid argument: "):
        fft.rfft(T([]))
    with pytest.raises(ValueError, match="^invalid argument: "):
        fft.irfft(T(np.zeros((1, 2)).tolist()), 0)


def test_dtype_and_argument_errors():
    with pytest.raises(TypeError, match="^expected dtype 'f64', got 'f32'$"):
        fft.fft_1d(T([[1.0, 0.0]], dtype="f32"))
    with pytest.raises(TypeError, match="^argument 'input': "):
        fft.rfft([1.0, 2.0])
    assert fft.rfft(input=T([1.0, 1.0])).tolist() == [[2.0, 0.0], [0.0, 0.0]]
