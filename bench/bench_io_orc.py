"""ORC files against pyarrow.orc (one thread): 10^6 rows x 5 columns (int64 ids,
int64 random, float64, a string of few distinct values, int32 with nulls).

write_orc writes uncompressed files; pyarrow writes the same table uncompressed.
Reading: the same files read by both, ours (uncompressed) and pyarrow's
version-0.11 files with zlib chunks, which use the encodings read here. The files
live in memory (/dev/shm when there is one).
"""
import atexit
import os
import shutil
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.orc as po

from harness import Case

ROWS = 10**6


def cases():
    from dizidoda import _native

    io = _native.io
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    folder = tempfile.mkdtemp(prefix="bench_io_orc_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    rng = np.random.default_rng(0)
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon"])
    n = np.where(rng.random(ROWS) < 0.1, None, rng.integers(-1000, 1000, ROWS)).tolist()
    table = pa.table({
        "id": pa.array(np.arange(ROWS)),
        "count": pa.array(rng.integers(-10**9, 10**9, ROWS)),
        "price": pa.array(rng.standard_normal(ROWS)),
        "name": pa.array(words[rng.integers(0, len(words), ROWS)].tolist()),
        "n": pa.array(n, pa.int32()),
    })

    def path(name):
        return os.path.join(folder, name)

    po.write_table(table, path("src.orc"), file_version="0.11")
    df = io.read_orc(path("src.orc"))
    io.write_orc(df, path("ours.orc"))
    po.write_table(table, path("zlib.orc"), file_version="0.11", compression="zlib")

    yield Case("write_orc 1e6 x 5 uncompressed", lambda: io.write_orc(df, path("out.orc")),
               lambda: po.write_table(table, path("peer.orc"), compression="uncompressed"),
               peer_name="pyarrow", repeat=5, target=1.0)
    for label, source in (("uncompressed", path("ours.orc")), ("zlib", path("zlib.orc"))):
        yield Case(f"read_orc 1e6 x 5 {label}", lambda s=source: io.read_orc(s),
                   lambda s=source: po.read_table(s), peer_name="pyarrow", repeat=5)
