"""CSV reading and writing against pandas (C engine) and pyarrow (one thread).

Two generated files: about 100 MB of mixed columns (integers, floats, short
strings, some nulls) and 10^7 rows of floats. Generation happens once, before
any timing. Peak memory of a read is measured in a fresh process as the peak resident size
after the read minus the peak after the imports, and printed beside the times.
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

from harness import Case


def single_threaded_peers():
    # pandas splits large files over a thread pool of its own, and its
    # arrow-backed strings use arrow's pool: the comparison is one thread each.
    try:
        pd.set_option("mode.max_threads", 1)
    except (KeyError, pd.errors.OptionError):
        pass
    try:
        import pyarrow
        pyarrow.set_cpu_count(1)
        pyarrow.set_io_thread_count(1)
    except ImportError:
        pass

MIXED_ROWS = 1_700_000
FLOAT_ROWS = 10_000_000


def make_files(folder):
    rng = np.random.default_rng(0)
    n = MIXED_ROWS
    words = np.array(["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"])
    mixed = pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "count": rng.integers(-1_000_000, 1_000_000, n),
        "price": np.round(rng.uniform(0, 1000, n), 2),
        "ratio": rng.standard_normal(n),
        "name": words[rng.integers(0, len(words), n)],
        "code": rng.integers(0, 10**12, n),
    })
    mixed["ratio"] = mixed["ratio"].mask(rng.random(n) < 0.05)
    mixed["name"] = mixed["name"].mask(rng.random(n) < 0.05)
    mixed_path = os.path.join(folder, "mixed.csv")
    mixed.to_csv(mixed_path, index=False)
    floats = pd.DataFrame({"x": rng.standard_normal(FLOAT_ROWS)})
    float_path = os.path.join(folder, "floats.csv")
    floats.to_csv(float_path, index=False)
    return mixed_path, float_path


# The peak of this process's own memory: ru_maxrss would also carry the peak of
# the benchmark process it was started from, which execve does not reset.
PEAK = r"""
import sys


def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


which, path = sys.argv[1], sys.argv[2]
if which == "ours":
    from dizidoda import _native
    read = _native.io.read_csv
else:
    sys.path.insert(0, sys.argv[3])
    from bench_io import single_threaded_peers
    import pandas
    single_threaded_peers()
    read = pandas.read_csv
base = peak_kib()
table = read(path)
print(peak_kib() - base)
"""


def peak_kib(which, path):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", PEAK, which, path, here], check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


def report_memory(label, path):
    ours, peer = peak_kib("ours", path), peak_kib("pandas", path)
    mark = "ok" if ours <= peer else "above pandas"
    print(f"{'peak memory read_csv ' + label:<48} ours {ours / 1024:10.1f} MB   pandas   {peer / 1024:10.1f} MB"
          f"   ratio {peer / ours:6.2f}  {mark}", flush=True)


def cases():
    from dizidoda import _native

    single_threaded_peers()
    folder = tempfile.mkdtemp(prefix="bench_io_")
    atexit.register(shutil.rmtree, folder, True)
    mixed_path, float_path = make_files(folder)
    try:
        import pyarrow.csv as pacsv
        single = pacsv.ReadOptions(use_threads=False)
    except ImportError:
        pacsv = None
    read_csv, write_csv = _native.io.read_csv, _native.io.write_csv

    for label, path in (("mixed 100 MB", mixed_path), ("10^7 float rows", float_path)):
        size = os.path.getsize(path) / 1e6
        print(f"-- {label}: {size:.0f} MB", flush=True)
        report_memory(label, path)
        yield Case(f"read_csv {label}", lambda p=path: read_csv(p), lambda p=path: pd.read_csv(p),
                   peer_name="pandas", repeat=3, target=1.0)
        if pacsv is not None:
            yield Case(f"read_csv {label}", lambda p=path: read_csv(p),
                       lambda p=path: pacsv.read_csv(p, read_options=single), peer_name="pyarrow", repeat=3)
        ours_df, peer_df = read_csv(path), pd.read_csv(path)
        out = os.path.join(folder, "out.csv")
        yield Case(f"write_csv {label}", lambda: write_csv(ours_df, out),
                   lambda: peer_df.to_csv(out, index=False), peer_name="pandas", repeat=3, target=1.0)
