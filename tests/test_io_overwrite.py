"""A file written over an existing one: the writers hand its bytes to the disk
as they go (the system would otherwise write the truncated file out in one
uninterruptible step at its close), and it reads back whole."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import dizidoda as od


@pytest.mark.parametrize("name", ["safetensors", "hdf5", "npy", "npz", "csv", "json", "avro", "parquet", "arrow", "orc"])
def test_a_file_written_over_reads_back_whole(tmp_path, name):
    # 12 MB of doubles, past the 8 MiB span of each hand-off; the second
    # write truncates the first one's file
    values = np.arange(1_500_000, dtype=float) * 0.5
    path = str(tmp_path / "f")
    for scale in (1.0, -3.0):
        v = values * scale
        if name == "safetensors":
            od.nn.save_safetensors(path, {"x": od.Tensor(v.tolist())})
            got = np.array(od.nn.load_safetensors(path)["x"].to_list())
        elif name == "hdf5":
            od.io.write_hdf5_dataset(od.Tensor(v.tolist()), path, "x")
            got = np.array(od.io.read_hdf5_dataset(path, "x").to_list())
        elif name == "npy":
            od.io.write_npy(od.Tensor(v.tolist()), path)
            got = np.load(path)
        elif name == "npz":
            od.io.write_npz({"x": od.Tensor(v.tolist())}, path)
            got = np.load(path)["x"]
        else:
            frame = od.DataFrame({"v": v.tolist()})
            getattr(od.io, "write_" + name)(frame, path)
            got = np.array(getattr(od.io, "read_" + name)(path)["v"])
    np.testing.assert_array_equal(got, values * -3.0)


# A script that writes 100 MB to a FIFO whose reader holds it open but never
# reads, is stopped by SIGINT in the middle and goes on to its end, writing a
# regular file on the way.
FIFO_SCRIPT = """
import sys
from dizidoda import _native as n
t = n.Tensor.zeros([12_500_000])
try:
    print("go", flush=True)  # inside: a signal that comes before the call is caught as well
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
n.io.write_npy(t, sys.argv[1] + ".after")  # a regular file: nothing of the stopped write holds it
print("end", flush=True)
"""


@pytest.mark.parametrize("call", ["n.io.write_npy(t, sys.argv[1])", "n.nn.save_safetensors(sys.argv[1], {'x': t})"])
def test_a_write_stopped_on_a_full_pipe_leaves_the_process_free_to_exit(tmp_path, call):
    # The writer stops at SIGINT inside its write() to the full pipe; nothing
    # of the call may still be running, or waiting for the pipe, once the
    # script has ended.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", FIFO_SCRIPT.format(call=call), fifo], stdout=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    reader = None
    try:
        assert child.stdout.readline().strip() == "go"
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # held open, never read
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        assert [child.stdout.readline().strip() for _ in range(2)] == ["interrupted", "end"]
        # generous: the process has nothing left to do but exit
        assert child.wait(timeout=10) == 0
        assert os.path.getsize(fifo + ".after") == 128 + 8 * 12_500_000
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if reader is not None:
            os.close(reader)
