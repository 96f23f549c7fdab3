"""Parquet and Arrow IPC files against pyarrow, one thread on both sides: 10^7
rows of five columns (64-bit integers with nulls, 32-bit integers, doubles with
nulls, short strings, short strings with nulls).

Reading is measured end to end into each side's own table (ours a DataFrame,
pyarrow's a Table); writing starts from each side's table holding the same
data. Both write with the same settings: Snappy, format version 1, dictionary
encoding, statistics and page indexes, one record batch per IPC file. The
files live in memory (/dev/shm when there is one), so the timings measure the
data path rather than the disk.

Reading, pyarrow's memory pool hands each run the pages its previous table
freed, while our columns are new memory (about 0.45 GB a read) that the system
clears page by page first; with ARROW_DEFAULT_MEMORY_POOL=system both sides get
new memory from the C library.
"""
import atexit
import os
import shutil
import tempfile

from harness import Case

ROWS = 10**7
# Within 1.2x of the peer.
TARGET = 1 / 1.2


def source_table(pa, np, rows=ROWS):
    rng = np.random.default_rng(0)
    some_nulls = rng.random(rows) < 0.05
    words = np.array([f"w{i:x}" for i in range(5000)], dtype=object)
    return pa.table({
        "i": pa.array(rng.integers(-2**40, 2**40, rows), mask=some_nulls),
        "k": pa.array(rng.integers(0, 1000, rows).astype(np.int32)),
        "x": pa.array(rng.standard_normal(rows), mask=np.roll(some_nulls, 1)),
        "s": pa.array(words[rng.integers(0, len(words), rows)]),
        "t": pa.array(words[rng.integers(0, len(words), rows)], mask=np.roll(some_nulls, 2)),
    })


def cases():
    import numpy as np
    import pyarrow as pa
    import pyarrow.ipc as ipc
    import pyarrow.parquet as pq
    from dizidoda import _native

    io = _native.io
    folder = tempfile.mkdtemp(prefix="bench_io_arrow_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    table = source_table(pa, np).combine_chunks()
    batch = table.to_batches()[0]

    def parquet_settings(path):
        pq.write_table(table, path, compression="snappy", version="1.0", use_dictionary=True, write_statistics=True,
                       write_page_index=True, row_group_size=1048576, data_page_size=1048576)

    def ipc_settings(path):
        options = ipc.IpcWriteOptions(metadata_version=ipc.MetadataVersion.V5, use_threads=False)
        with ipc.new_file(path, table.schema, options=options) as w:
            w.write_batch(batch)

    pq_source = os.path.join(folder, "in.parquet")
    parquet_settings(pq_source)
    ipc_source = os.path.join(folder, "in.arrow")
    ipc_settings(ipc_source)
    ours = io.read_parquet(pq_source)

    yield Case(f"read_parquet {ROWS:.0e} rows x 5", lambda: io.read_parquet(pq_source),
               lambda: pq.read_table(pq_source, use_threads=False), peer_name="pyarrow", repeat=5, target=TARGET)
    yield Case(f"write_parquet {ROWS:.0e} rows x 5", lambda: io.write_parquet(ours, os.path.join(folder, "o.parquet")),
               lambda: parquet_settings(os.path.join(folder, "p.parquet")), peer_name="pyarrow", repeat=5,
               target=TARGET)
    read_options = ipc.IpcReadOptions(use_threads=False)
    yield Case(f"read_arrow {ROWS:.0e} rows x 5", lambda: io.read_arrow(ipc_source),
               lambda: ipc.open_file(ipc_source, options=read_options).read_all(), peer_name="pyarrow", repeat=5,
               target=TARGET)
    yield Case(f"write_arrow {ROWS:.0e} rows x 5", lambda: io.write_arrow(ours, os.path.join(folder, "o.arrow")),
               lambda: ipc_settings(os.path.join(folder, "p.arrow")), peer_name="pyarrow", repeat=5, target=TARGET)

    # 10^6 rows by 5: read into a frame on both sides (pyarrow's table
    # converted by to_pandas), and five f64 columns written with the settings above.
    small_rows = 10**6
    frames = {"mixed": source_table(pa, np, small_rows).combine_chunks(),
              "f64": pa.table({f"c{j}": np.random.default_rng(j).standard_normal(small_rows) for j in range(5)})}
    for label, t in frames.items():
        source = os.path.join(folder, f"small_{label}.arrow")
        with ipc.new_file(source, t.schema,
                          options=ipc.IpcWriteOptions(metadata_version=ipc.MetadataVersion.V5, use_threads=False)) as w:
            w.write_batch(t.to_batches()[0])
        yield Case(f"read_arrow 1e6 rows x 5 {label}, to a frame", lambda s=source: io.read_arrow(s),
                   lambda s=source: ipc.open_file(s, options=read_options).read_all().to_pandas(use_threads=False),
                   peer_name="pyarrow", repeat=15, target=1.0)
    f64 = frames["f64"]
    ours_f64 = io.read_arrow(os.path.join(folder, "small_f64.arrow"))

    def parquet_f64(path):
        pq.write_table(f64, path, compression="snappy", version="1.0", use_dictionary=True, write_statistics=True,
                       write_page_index=True, row_group_size=1048576, data_page_size=1048576)

    yield Case("write_parquet 1e6 rows x 5 f64", lambda: io.write_parquet(ours_f64, os.path.join(folder, "o6.parquet")),
               lambda: parquet_f64(os.path.join(folder, "p6.parquet")), peer_name="pyarrow", repeat=15, target=1.0)
