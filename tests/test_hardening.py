"""Sizes no memory can hold fail at once with MemoryError (or the reader's
format error), and Ctrl-C stops long native calls. Each case runs in a child
process: the size cases under an address-space limit, the interrupt cases
repeating the call until a SIGINT stops one."""
import json
import subprocess
import sys
import textwrap

import pytest

import sweep_harness as h

SANITIZED = h.SANITIZED

# The child imports the package first, then limits its address space to what it
# already maps plus LIMIT bytes, runs one statement and reports the exception
# type, its message and how long the statement took.
LIMITED = textwrap.dedent("""
    import json, resource, sys, time
    import dizidoda as od
    from dizidoda import _native as n
    setup, stmt = sys.argv[1], sys.argv[2]
    exec(setup)
    with open("/proc/self/status") as status:
        vm = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.RLIM_INFINITY))
    t = time.perf_counter()
    try:
        exec(stmt)
        out = {"type": None}
    except BaseException as e:
        out = {"type": type(e).__name__, "message": str(e)}
    out["seconds"] = time.perf_counter() - t
    print(json.dumps(out))
""")


def run_limited(setup, stmt):
    r = subprocess.run([sys.executable, "-c", LIMITED, setup, stmt], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def arrow_file_declaring(path, uncompressed):
    """An Arrow IPC file of a few kilobytes whose compressed int64 column declares
    `uncompressed` bytes once decompressed (the 8-byte length before each
    compressed buffer)."""
    import pyarrow as pa
    import pyarrow.ipc as ipc
    table = pa.table({"v": pa.array(range(1000), pa.int64())})
    with ipc.new_file(path, table.schema, options=ipc.IpcWriteOptions(compression="zstd")) as w:
        w.write_table(table)
    data = bytearray(open(path, "rb").read())
    at = data.index((8000).to_bytes(8, "little"))
    data[at:at + 8] = uncompressed.to_bytes(8, "little")
    open(path, "wb").write(bytes(data))
    return len(data)


MEMORY_CASES = [
    ("graph_node_id", "", "n.graph.Graph.from_edges([(0, 10**9, 1.0)])", "MemoryError", "a graph of 1000000001 node slots"),
    ("floyd_warshall", "g = n.graph.Graph.from_edges([(0, 19999, 1.0)])", "g.floyd_warshall()", "MemoryError",
     "a distance table of 20000 x 20000 slots"),
    ("histogram_svg", "f = n.Figure(640, 480); f.histogram([1, 2, 3], bins=10**7)", "f.to_svg()", "MemoryError",
     "a histogram drawing of 10000000 bins"),
    ("stft_window", "x = n.Tensor([float(i % 7) for i in range(100)])", "n.signal.stft(x, 10**9, 1)", "MemoryError",
     "a short-time transform with window_size = 1000000000"),
    ("word2vec_negatives", "", "n.nlp.Word2Vec.train([['a', 'b']], negative_samples=10**12)", "MemoryError",
     "negative_samples = 1000000000000"),
    ("linear_layer", "", "n.nn.Linear(10**12, 1)", "MemoryError", "a buffer of 1000000000000 values"),
    ("lstm_layer", "", "n.nn.LSTM(4, 2**63 - 1, 4)", "MemoryError", "a buffer of "),
    # A result whose size follows from the input is asked for before it is built
    # (here every byte matches: the count stops once the column outgrows the room).
    ("str_replace_growth", "df = n.DataFrame({'s': ['x' * 100] * 10**5})", "df.str_replace('s', 'x', 'y' * 10**4)",
     "MemoryError", "a text column of more than "),
    ("nested_list_variable", "", "n.nn.Variable([[0.0] * 10**6] * 10**6)", "MemoryError",
     "a tensor of shape [1000000, 1000000]"),
    ("nested_list_tensor", "", "n.Tensor([[[0.0] * 10**4] * 10**4] * 10**3)", "MemoryError",
     "a tensor of shape [1000, 10000, 10000]"),
    # Each transform asks for its whole working set before it copies its input.
    ("chirp_z_fft", "x = n.Tensor.ones([2 * 10**7 + 3, 2])", "n.fft.fft_1d(x)", "MemoryError",
     "a chirp-z transform of length 20000003"),
    ("rfft_pow2", "x = n.Tensor.ones([2**26])", "n.fft.rfft(x)", "MemoryError", "a real transform of length 67108864"),
    ("rfft_chirp_z", "x = n.Tensor.ones([2 * 10**7 + 3])", "n.fft.rfft(x)", "MemoryError",
     "a real chirp-z transform of length 20000003"),
    ("irfft_mixed", "x = n.Tensor.ones([2 * 10**7 + 1, 2])", "n.fft.irfft(x, 4 * 10**7)", "MemoryError",
     "an inverse real transform of length 40000000"),
    ("fft2_chirp_z", "x = n.Tensor.ones([2, 10**7 + 19, 2])", "n.fft.fft2(x)", "MemoryError",
     "a 2-D transform of 2 x 10000019 values"),
    ("periodogram_chirp_z", "x = n.Tensor.ones([2 * 10**7 + 3])", "n.signal.periodogram(x)", "MemoryError",
     "a real chirp-z transform of length 20000003"),
    ("resample_chirp_z", "x = n.Tensor.ones([100])", "n.signal.resample(x, 2 * 10**7 + 3)", "MemoryError",
     "a chirp-z transform of length 20000003"),
]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
@pytest.mark.parametrize("name, setup, stmt, error, text", MEMORY_CASES, ids=[c[0] for c in MEMORY_CASES])
def test_sizes_beyond_memory_fail_at_once(name, setup, stmt, error, text):
    out = run_limited(setup, stmt)
    assert out["type"] == error, out
    assert out["message"].startswith(text), out
    assert "needs" in out["message"]
    assert out["seconds"] < 1.0, out


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_str_replace_counts_when_its_bound_does_not_fit():
    # Up to 10**7 matches could make 10**10 bytes; the one match of each row makes 1.1 * 10**8.
    out = run_limited("df = n.DataFrame({'s': ['a' + 'b' * 99] * 10**5})",
                      "r = df.str_replace('s', 'a', 'y' * 1000); "
                      "assert len(r) == 10**5 and r[0] == r[-1] == 'y' * 1000 + 'b' * 99, r[0]")
    assert out["type"] is None, out


# Under the limit, what counts is the room left beside what the process already
# maps: after 1 GiB more is mapped, 1.5 GiB no longer fits though the limit
# (2 GiB past the start) is larger, and 0.5 GiB still does.
ROOM_LEFT = "import mmap; held = mmap.mmap(-1, 1 << 30)"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_the_budget_is_the_room_left_under_the_limit():
    out = run_limited("", ROOM_LEFT + "; n.Tensor.zeros([3 << 26])")
    assert out["type"] == "MemoryError", out
    assert out["message"].startswith("an array of 201326592 elements of 8 bytes needs 1.5 GiB, more than the "), out
    assert out["seconds"] < 1.0, out
    assert run_limited("", ROOM_LEFT + "; n.Tensor.zeros([1 << 26])")["type"] is None


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_arrow_buffer_declaring_gigabytes_is_refused(tmp_path):
    path = str(tmp_path / "inflated.arrow")
    size = arrow_file_declaring(path, 12_482_248_704)
    assert size < 4096
    out = run_limited("", f"n.io.read_arrow({path!r})")
    assert out["type"] == "OSError", out
    assert "Out of memory" in out["message"] and "12482248704" in out["message"], out
    assert out["seconds"] < 1.0, out


def test_arrow_buffer_within_its_ratio_reads(tmp_path):
    # The same file as written reads: the check refuses only what no data backs.
    import pyarrow as pa
    import pyarrow.ipc as ipc
    from dizidoda import _native as n
    path = str(tmp_path / "plain.arrow")
    table = pa.table({"v": pa.array([7] * 200_000, pa.int64())})  # compresses about 1000-fold
    with ipc.new_file(path, table.schema, options=ipc.IpcWriteOptions(compression="zstd")) as w:
        w.write_table(table)
    assert n.io.read_arrow(path).shape() == (200_000, 1)


rng_rows = "rng = np.random.default_rng(0); X = rng.normal(size=({}, {}))"
INTERRUPT_CASES = [
    # 10**5 trees: a count the memory budget still grants (the forest is
    # counted as if every tree were kept), some seconds of work.
    ("isolation_forest", "x = [float(i % 13) for i in range(3000)]",
     "n.stats.isolation_forest_anomaly(x, 8, 10**5, 0.1, 0)",
     "n.stats.isolation_forest_anomaly(x, 8, 5, 0.1, 0)"),
    ("random_forest", rng_rows.format(500, 8) + "; y = X[:, 0].tolist(); T = n.Tensor(X.tolist()); Y = n.Tensor(y)",
     "n.ml.RandomForestRegressor(10**7, None, None, 0).fit(T, Y)",
     "n.ml.RandomForestRegressor(2, None, None, 0).fit(T, Y)"),
    ("tsne", rng_rows.format(3000, 10) + "; T = n.Tensor(X.tolist())",
     "n.ml.TSNE().fit_transform(T)",
     "n.ml.TSNE().fit_transform(n.Tensor(X[:30].tolist()))"),
    ("fft_prime_length", "x = n.Tensor.ones([2 * 10**7 + 3])", "n.signal.periodogram(x)",
     "n.signal.periodogram(n.Tensor.ones([101]))"),
    ("matrix_product", "a = n.Tensor.ones([6000, 6000])", "a @ a", "n.Tensor.ones([3, 3]) @ n.Tensor.ones([3, 3])"),
    ("svd", "a = n.Tensor(np.random.default_rng(0).normal(size=(1500, 1500)).tolist())", "n.linalg.SVD.decompose(a)",
     "n.linalg.SVD.decompose(n.Tensor.eye(3))"),
    ("sort", "x = n.Tensor.arange(10**8)", "x.sort()", "n.Tensor.arange(10).sort()"),
    ("list_out", "x = n.Tensor.ones([4 * 10**7])", "x.tolist()", "n.Tensor.ones([3]).tolist()"),
    ("lstm_forward", "l = n.nn.LSTM(16, 256, 5000); v = n.nn.Variable(n.Tensor.ones([8, 5000 * 16]))",
     "l.forward(v)", "n.nn.LSTM(2, 2, 3).forward(n.nn.Variable(n.Tensor.ones([1, 6])))"),
    # 800 MB of tensor data read back, and the same narrowed to f32 (decoded on the way)
    ("load_safetensors", "import tempfile, os; path = os.path.join(tempfile.mkdtemp(), 'x.safetensors'); "
     "n.nn.save_safetensors(path, {'x': n.Tensor.ones([10**8])})", "n.nn.load_safetensors(path)",
     "n.nn.save_safetensors(path + '.s', {'x': n.Tensor([1.0])}); n.nn.load_safetensors(path + '.s')"),
    ("load_safetensors_f32", "import json, tempfile, os; path = os.path.join(tempfile.mkdtemp(), 'x.safetensors'); "
     "head = json.dumps({'x': {'dtype': 'F32', 'shape': [2 * 10**8], 'data_offsets': [0, 8 * 10**8]}}).encode(); "
     "f = open(path, 'wb'); f.write(len(head).to_bytes(8, 'little') + head); "
     "[f.write(np.ones(10**7, np.float32).tobytes()) for _ in range(20)]; f.close()",
     "n.nn.load_safetensors(path)", "n.nn.save_safetensors(path + '.s', {'x': n.Tensor([1.0])}); n.nn.load_safetensors(path + '.s')"),
    ("sqlite_query", "import tempfile, os, sqlite3; db = os.path.join(tempfile.mkdtemp(), 'x.db'); sqlite3.connect(db).execute('CREATE TABLE t (a)')",
     "n.io.read_sql('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) "
     "SELECT count(*) FROM c', db)",
     "n.io.read_sql('SELECT 1 AS one', db)"),
]


@pytest.mark.parametrize("name, setup, stmt, after", INTERRUPT_CASES, ids=[c[0] for c in INTERRUPT_CASES])
def test_ctrl_c_stops_long_calls(name, setup, stmt, after):
    # the child repeats the call until the signal, half a second in, stops it; the
    # bound leaves out the time the child waited for a CPU (a busy machine)
    out, = h.run_ctrl_c_case(setup, stmt, after, delays=(0.5,))
    assert out["outcome"] == "interrupted", out
    assert h.answer_seconds(out) < h.INTERRUPT_BOUND, out
    assert out["usable"], out
