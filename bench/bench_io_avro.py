"""Avro container files against fastavro, reading to and writing from a list of
records: 10^6 rows of five columns (long, double, string, boolean, float), with
the null codec on both sides.

The file read is written by fastavro. Python tables hold no single-precision
column, so the table written is the one read back (the float field comes back
as a double column) and our file carries the fifth column as doubles, four
bytes a row more than fastavro's. The files live in memory (/dev/shm when there
is one), so the timings measure the data path rather than the disk.
"""
import atexit
import os
import shutil
import tempfile

from harness import Case

ROWS = 10**6
# At least as fast as the peer.
TARGET = 1.0
SCHEMA = {"type": "record", "name": "bench", "fields": [
    {"name": "l", "type": "long"}, {"name": "d", "type": "double"}, {"name": "s", "type": "string"},
    {"name": "b", "type": "boolean"}, {"name": "f", "type": "float"}]}


def cases():
    import fastavro
    import numpy as np
    from dizidoda import _native

    io = _native.io
    folder = tempfile.mkdtemp(prefix="bench_io_avro_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    rng = np.random.default_rng(0)
    longs = rng.integers(-2**40, 2**40, ROWS).tolist()
    doubles = rng.standard_normal(ROWS).tolist()
    words = [f"name-{v % 100003}" for v in rng.integers(0, 2**31, ROWS).tolist()]
    flags = (rng.random(ROWS) < 0.5).tolist()
    singles = rng.standard_normal(ROWS).astype(np.float32).astype(float).tolist()
    records = [{"l": a, "d": b, "s": c, "b": d, "f": e} for a, b, c, d, e in zip(longs, doubles, words, flags, singles)]
    schema = fastavro.parse_schema(SCHEMA)
    source = os.path.join(folder, "in.avro")
    with open(source, "wb") as f:
        fastavro.writer(f, schema, records)

    def peer_read():
        with open(source, "rb") as f:
            return list(fastavro.reader(f))

    yield Case(f"read_avro {ROWS:.0e} rows x 5", lambda: io.read_avro(source), peer_read, peer_name="fastavro",
               repeat=5, target=TARGET)

    table = io.read_avro(source)

    def peer_write():
        with open(os.path.join(folder, "peer.avro"), "wb") as f:
            fastavro.writer(f, schema, records)

    yield Case(f"write_avro {ROWS:.0e} rows x 5", lambda: io.write_avro(table, os.path.join(folder, "out.avro")),
               peer_write, peer_name="fastavro", repeat=5, target=TARGET)
