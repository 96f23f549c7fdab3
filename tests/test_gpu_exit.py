"""A process that used a helper thread ends cleanly when it exits at once:
the GPU waits' polls (a finished wait, and one that Ctrl-C left with work
still on the device) and the JSON reader's parse aside (left by Ctrl-C in the
middle of a large document). Each case runs in many short child processes, a
few at a time, and every child must exit with code 0: a helper thread that
ran on into the interpreter's or the drivers' teardown showed as a SIGSEGV or
SIGABRT in a few runs in a hundred. The standard error of device creation is
checked here too: it keeps every line written by another thread."""
import collections
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import gpu_device

WORKERS = 4

# Ctrl-C as the user sends it, at a chosen moment: SIGALRM raised by an
# interval timer runs Python's own SIGINT handler.
ALARM = "import signal; signal.signal(signal.SIGALRM, signal.default_int_handler)\n"

# The tasks of the process: its own threads, the driver's and our helpers.
TASKS = "def tasks(): return len(os.listdir('/proc/self/task'))\n"

PLAIN = """
import dizidoda as od
d = od.gpu.Device(); a = od.gpu.GpuTensor(d, [1.0] * 4096, [64, 64]); od.gpu.matmul(a, a).to_list()
"""

# Ctrl-C at `{fraction}` of the time the call took uninterrupted, measured
# in the child; the call is repeated until the signal comes, so that a run
# faster than the measured one cannot finish first. Then the script ends at once.
CUT = "import os, json, time\n" + ALARM + TASKS + """
import dizidoda as od
{setup}
{call}  # warms every cache
start = time.perf_counter(); {call}; full = time.perf_counter() - start
before = tasks()
signal.setitimer(signal.ITIMER_REAL, {fraction} * full)
try:
    while True:
        {call}
except KeyboardInterrupt:
    print(json.dumps({{"full": full, "interrupted": True, "left": tasks() > before}}))
"""

# A product that runs for a good fraction of a second on a CPU device: the
# poll of the left wait still runs when the script ends.
GPU_SETUP = "d = od.gpu.Device(); a = od.gpu.GpuTensor(d, [0.5] * (450 * 450), [450, 450])"
GPU_CALL = "od.gpu.matmul(a, a).to_list()"
# A document large enough for the parse aside, which may still run at the end.
JSON_CALL = "od.io.read_json({path!r})"


def needs_adapter():
    try:
        gpu_device()
    except ValueError as e:
        pytest.skip(str(e))


def run_children(scripts):
    """(exit code, stdout, stderr) of each script, WORKERS children at a time."""
    def run(script):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        return out.returncode, out.stdout, out.stderr
    with ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(run, scripts))


@pytest.fixture(scope="module")
def large_json(tmp_path_factory):
    """A records document of about 40 MB: the reader parses it aside."""
    path = tmp_path_factory.mktemp("json") / "large.json"
    row = json.dumps({c: 0.125 * i for i, c in enumerate("abcdefghij")})
    with open(path, "w") as f:
        f.write("[" + ",".join([row] * 300_000) + "]")
    return str(path)


def test_children_exit_cleanly_right_after_using_helper_threads(large_json):
    needs_adapter()
    plain = [PLAIN] * 84
    fractions = [0.05, 0.15, 0.3, 0.5]
    gpu_cut = [CUT.format(setup=GPU_SETUP, call=GPU_CALL, fraction=f) for f in fractions * 2]
    json_cut = [CUT.format(setup="", call=JSON_CALL.format(path=large_json), fraction=f) for f in fractions * 4]
    results = run_children(plain + gpu_cut + json_cut)
    codes = collections.Counter(code for code, _, _ in results)
    failures = [(code, err[-400:]) for code, _, err in results if code != 0]
    assert codes == {0: len(results)}, (codes, failures[:3])
    # The cut calls were interrupted, and some left their helper running at the
    # exit; a device that finishes the product within a few of the wait's
    # looks for Ctrl-C (a real GPU) leaves nothing to cut.
    for cases, kind in ((results[84:92], "GPU"), (results[92:], "JSON")):
        answers = [json.loads(out) for _, out, _ in cases]
        if kind == "GPU" and min(a["full"] for a in answers) < 0.2:
            continue
        assert all(a["interrupted"] for a in answers), (kind, answers)
        assert any(a["left"] for a in answers), (kind, answers)


NUMBERED_LINES = """
import os, sys, threading
from dizidoda import _native
stop = threading.Event()
def chatter():
    i = 0
    while not stop.is_set() or i < 50:
        # half lines too: the end of each comes in a write of its own
        os.write(2, b"line %d " % i)
        os.write(2, b"end\\n")
        i += 1
    print(i)
t = threading.Thread(target=chatter)
t.start()
for _ in range(4):
    _native.gpu.Device()
stop.set()
t.join()
"""


def test_device_creation_keeps_every_line_of_another_thread():
    needs_adapter()
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "NODEVICE_SELECT")}
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(NUMBERED_LINES)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    count = int(out.stdout)
    assert out.stderr.splitlines() == [f"line {i} end" for i in range(count)]
    # The switch that quiets the driver is not left behind for child processes.
    assert "NODEVICE_SELECT" not in subprocess.run(
        [sys.executable, "-c", "import os\nfrom dizidoda import _native\n_native.gpu.Device()\n"
         "print(os.popen('env').read())"], env=env, capture_output=True, text=True, timeout=60).stdout


# Children made by os.fork after the parent made a device, each ending with a
# normal exit (sys.exit with its own status). The drivers' exit handlers
# joined the parent's driver threads in such a child: it died by SIGSEGV, or
# waited forever once it had made a device of its own. Each child leaves
# output in Python's buffer and in the C library's, and registers a Python
# exit function: all of it must come out, and the status must arrive.
FORKED = """
import atexit, ctypes, os, sys, time
import dizidoda as od
libc = ctypes.CDLL(None)
d = od.gpu.Device()
if {parent_uses}:
    a = od.gpu.GpuTensor(d, [0.5] * 4096, [64, 64]); od.gpu.matmul(a, a).to_list()
sys.stdout.flush()
statuses = []
for i in range({children}):
    pid = os.fork()
    if pid == 0:
        atexit.register(print, "exit function", i)
        if {child_device}:
            e = od.gpu.Device()
            print("child sum", od.gpu.sum(od.gpu.GpuTensor(e, [1.5] * 64, [8, 8])))
        print("child", i)
        libc.printf(b"stdio %d\\n", i)
        sys.exit(i % 3)
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    if done[0] == 0:
        os.kill(pid, 9); os.waitpid(pid, 0)
        statuses.append("hung")
    else:
        statuses.append(os.waitstatus_to_exitcode(done[1]))
print("statuses", statuses)
"""


@pytest.mark.parametrize("parent_uses, child_device", [(False, False), (True, False), (True, True)],
                         ids=["device-made", "device-used", "child-makes-its-own"])
def test_children_forked_after_a_device_exit_normally(parent_uses, child_device):
    needs_adapter()
    children = 5
    script = FORKED.format(parent_uses=parent_uses, child_device=child_device, children=children)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[-1] == "statuses " + str([i % 3 for i in range(children)]), (lines[-1], out.stderr[-2000:])
    expected = [f"{kind} {i}" for i in range(children) for kind in ("child", "stdio", "exit function")]
    if child_device:
        expected += ["child sum 96.0"] * children
    assert sorted(lines[:-1]) == sorted(expected)
