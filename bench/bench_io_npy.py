"""NPY files and NPZ archives against numpy.load, numpy.save and numpy.savez.

One array of 10^8 bytes read and written as little-endian f8, and read as
little-endian i4 and big-endian f8; ten arrays of 10^7 bytes each read and
written as a stored archive; then an array of 10^6 rows by 5 columns written as
f8 and read as i4. The files live in memory (/dev/shm when there is
one), so the timings measure the data path rather than the disk's writeback;
the rows marked "disk" write 4 MB over a file of their own on the disk (the
temporary folder), and the rows marked "new" write a file removed just before.
"""
import atexit
import os
import shutil
import tempfile

import numpy as np

from harness import Case

NPY_BYTES = 10**8
NPZ_ARRAYS = 10
NPZ_BYTES = 10**7
ROWS = 10**6
SMALL_BYTES = 4 * 10**6
# Within 1.2x of the peer's time.
TARGET = 1 / 1.2


def cases():
    from dizidoda import _native

    io = _native.io
    folder = tempfile.mkdtemp(prefix="bench_io_npy_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    rng = np.random.default_rng(0)

    def path(name):
        return os.path.join(folder, name)

    f8 = rng.standard_normal(NPY_BYTES // 8)
    np.save(path("f8.npy"), f8)
    np.save(path("i4.npy"), rng.integers(-2**31, 2**31, NPY_BYTES // 4, dtype=np.int32))
    np.save(path("f8be.npy"), f8.astype(">f8"))
    for name in ("f8", "i4", "f8be"):
        source = path(f"{name}.npy")
        yield Case(f"read_npy 1e8 bytes {name}", lambda s=source: io.read_npy(s), lambda s=source: np.load(s),
                   repeat=5, target=TARGET)

    ours = io.read_npy(path("f8.npy"))
    yield Case("write_npy 1e8 bytes f8", lambda: io.write_npy(ours, path("out.npy")),
               lambda: np.save(path("peer.npy"), f8), repeat=5, target=TARGET)

    # A table-shaped array of 10^6 rows by 5 columns, written as f8 and read as i4.
    table = rng.standard_normal((ROWS, 5))
    np.save(path("table.npy"), table)
    ours_table = io.read_npy(path("table.npy"))
    yield Case("write_npy f8 1e6 x 5", lambda: io.write_npy(ours_table, path("table_out.npy")),
               lambda: np.save(path("table_peer.npy"), table), repeat=15, target=1.0)
    np.save(path("table_i4.npy"), rng.integers(-2**31, 2**31, (ROWS, 5), dtype=np.int32))
    yield Case("read_npy i4 1e6 x 5", lambda: io.read_npy(path("table_i4.npy")),
               lambda: np.load(path("table_i4.npy")), repeat=15, target=1.0)

    # 4 MB, where the cost of opening, truncating and handing the file to the
    # system shows beside the copying
    small = rng.standard_normal(SMALL_BYTES // 8)
    np.save(path("small.npy"), small)
    ours_small = io.read_npy(path("small.npy"))
    disk = tempfile.mkdtemp(prefix="bench_io_npy_disk_")
    atexit.register(shutil.rmtree, disk, True)

    def fresh(write, target):
        def run():
            if os.path.exists(target):
                os.remove(target)
            write(target)
        return run

    yield Case("write_npy 4e6 bytes f8 new", fresh(lambda p: io.write_npy(ours_small, p), path("small_out.npy")),
               fresh(lambda p: np.save(p, small), path("small_peer.npy")), repeat=21, target=TARGET)
    yield Case("write_npy 4e6 bytes f8 over-written disk",
               lambda: io.write_npy(ours_small, os.path.join(disk, "ours.npy")),
               lambda: np.save(os.path.join(disk, "peer.npy"), small), repeat=21, target=TARGET)

    arrays = {f"a{i}": rng.standard_normal(NPZ_BYTES // 8) for i in range(NPZ_ARRAYS)}
    np.savez(path("in.npz"), **arrays)

    def peer_read_npz():
        with np.load(path("in.npz")) as z:
            return {k: z[k] for k in z.files}

    yield Case(f"read_npz {NPZ_ARRAYS} x 1e7 bytes", lambda: io.read_npz(path("in.npz")), peer_read_npz,
               repeat=5, target=TARGET)
    tensors = io.read_npz(path("in.npz"))
    yield Case(f"write_npz {NPZ_ARRAYS} x 1e7 bytes", lambda: io.write_npz(tensors, path("out.npz")),
               lambda: np.savez(path("peer.npz"), **arrays), repeat=5, target=TARGET)
