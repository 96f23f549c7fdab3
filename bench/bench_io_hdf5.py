"""HDF5 datasets against h5py: one f64 dataset of 10^8 bytes read and written.

The files live in memory (/dev/shm when there is one), so the timings measure
the data path rather than the disk's writeback.
"""
import atexit
import os
import shutil
import tempfile

import h5py
import numpy as np

from harness import Case

BYTES = 10**8


def cases():
    from dizidoda import _native

    io = _native.io
    folder = tempfile.mkdtemp(prefix="bench_io_hdf5_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    a = np.random.default_rng(0).standard_normal(BYTES // 8)
    source = os.path.join(folder, "in.h5")
    with h5py.File(source, "w") as f:
        f["x"] = a

    def peer_read():
        with h5py.File(source, "r") as f:
            return f["x"][()]

    yield Case("read_hdf5_dataset 1e8 bytes", lambda: io.read_hdf5_dataset(source, "x"), peer_read,
               peer_name="h5py", repeat=5, target=1.0)

    ours = io.read_hdf5_dataset(source, "x")

    def peer_write():
        with h5py.File(os.path.join(folder, "peer.h5"), "w") as f:
            f["x"] = a

    yield Case("write_hdf5_dataset 1e8 bytes", lambda: io.write_hdf5_dataset(ours, os.path.join(folder, "out.h5"), "x"),
               peer_write, peer_name="h5py", repeat=5, target=1.0)
