"""Conversions between the image class and numpy arrays shared by the image tests."""
import numpy as np

from dizidoda import _native


def as_array(im):
    return np.frombuffer(im.to_list(), dtype=np.uint8).reshape(im.shape())


def from_array(a):
    a = np.ascontiguousarray(a, dtype=np.uint8)
    if a.ndim == 2:
        a = a[:, :, None]
    return _native.image.Image(a.tobytes(), a.shape[1], a.shape[0], a.shape[2])


def rand(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)
