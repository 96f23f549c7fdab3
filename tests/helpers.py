"""Plain functions the test files share: conversions between tensors and numpy
arrays, expected messages, model-file heads, test files, the checks of a raised
error, running a call on another thread, a call stopped by Ctrl-C at a FIFO
no process opens, the generator's transcription, and
`require`, which imports an oracle library or a test probe and fails rather
than skips when DIZIDODA_REQUIRE_PROBE is set. Fixtures are in conftest.py
(which also hands out `raises`, the form most test files import)."""
import ast
import contextlib
import gc
import importlib
import json
import math
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from dizidoda import _native


def tensor(a):
    """An f64 tensor with the values and the shape of `a` (empty and 0-d shapes included)."""
    a = np.asarray(a, dtype=np.float64)
    return _native.Tensor(a.ravel().tolist(), shape=list(a.shape))


def arr(t):
    """The tensor's values as a numpy array of the element type numpy infers
    (integer tensors give integer arrays)."""
    return np.array(t.tolist())


def f64_array(t):
    """The tensor's values as an f64 array of its shape (empty and 0-d shapes included)."""
    return np.array(t.tolist(), dtype=np.float64).reshape(t.shape())


def values(v):
    """The values of an autograd variable as an f64 array of its shape."""
    return np.array(v.data().tolist(), dtype=float).reshape(v.shape())


def grad(v):
    """The variable's gradient as an f64 array of its shape, None when it has none."""
    g = v.grad()
    return None if g is None else np.array(g.tolist(), dtype=float).reshape(v.shape())


def erf_approximation_two_sided_p(z):
    """The two-sided normal p-value of the Abramowitz-Stegun 7.1.26 erf, poly(t)
    exp(-u^2) with u = z / sqrt(2), evaluated in 40 digits from the double z."""
    import mpmath

    with mpmath.workdps(40):
        u = mpmath.mpf(z) / mpmath.sqrt(2)
        t = 1 / (1 + mpmath.mpf(0.3275911) * u)
        coefficients = [0.254829592, -0.284496736, 1.421413741, -1.453152027, 1.061405429]
        poly = sum(mpmath.mpf(c) * t ** (k + 1) for k, c in enumerate(coefficients))
        return float(poly * mpmath.exp(-u * u))


def capped_child(code, cap, timeout=300):
    """Runs `code` in a child whose kernels are capped at the instruction set
    `cap` (None: the widest this machine has) and returns the Python literal
    it prints last."""
    env = dict(os.environ)
    env.pop("DIZIDODA_CPU", None)
    if cap:
        env["DIZIDODA_CPU"] = cap
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return ast.literal_eval(done.stdout.strip().splitlines()[-1])


def model_header(tag, version=1):
    """The head of an ml model file: magic, format version, and the model's tag."""
    return b"ONDR" + struct.pack("<II", version, len(tag)) + tag


def zz(v):
    """A long as an Avro zigzag varint."""
    n = ((v << 1) ^ (v >> 63)) & (2**64 - 1)
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def avro_bytes(b):
    """Avro bytes: the length, then the bytes."""
    return zz(len(b)) + b


def invalid(name, reason):
    """The message of an invalid parameter."""
    return f"invalid parameter `{name}`: {reason}"


def invalid_debug(name, reason):
    """The debug text of an invalid-parameter error (the form some messages embed)."""
    return f'InvalidParameter {{ name: "{name}", reason: "{reason}" }}'


def put(tmp_path, data, name):
    """Writes `data` (bytes, or text as UTF-8) to the file `name` in tmp_path; its path as a string."""
    p = tmp_path / name
    p.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(p)


def os_error(excinfo, text):
    """The raised error is a plain OSError carrying only `text`: no errno, no file name."""
    e = excinfo.value
    assert type(e) is OSError and e.args == (text,) and e.errno is None and e.filename is None


def in_thread(fn):
    """Runs fn on a new thread: {"value": what it returned} or {"error": what it
    raised}. Objects bound to their thread must not be collected on the other
    one: the call starts after a collection, and the error keeps no traceback
    (whose frames would hold the call's objects in a cycle)."""
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - internal faults derive from BaseException
            result["error"] = e.with_traceback(None)

    gc.collect()
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return result


# The child of interrupted_at_a_fifo: `call` (an expression of `path`, with
# the package as `od` and a few small objects to write) runs on the FIFO.
FIFO_CHILD = r"""
import json, os, sys
import dizidoda as od
path = sys.argv[1]
# Compiled first: eval of a text marks a KeyboardInterrupt that passes through
# it as unhandled, and the interpreter then ends itself by SIGINT at exit.
call = compile(sys.argv[2], "<call>", "eval")
t = od.Tensor([1.0, 2.0, 3.0])
df = od.DataFrame({"a": [1.0, 2.0]})
before = os.listdir("/proc/self/fd")
try:
    print("go", flush=True)  # inside: a signal that comes before the call is caught as well
    eval(call)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
print(json.dumps({"outcome": outcome, "left_open": sorted(set(os.listdir("/proc/self/fd")) - set(before))}))
"""


def reap(child):
    """Ends `child` if it still runs, and closes its pipes."""
    if child.poll() is None:
        child.kill()
        child.wait()
    child.stdout.close()
    child.stderr.close()


def interrupted_at_a_fifo(tmp_path, call, name="fifo", held=False):
    """Runs `call` (see FIFO_CHILD) in a child process on a FIFO named `name`
    that no process opens at its other end, so that the call's open waits (or,
    `held`, that this process holds open at both ends and never reads or
    writes, so that a reader's read waits), sends the child SIGINT 1 s after it
    reports that it starts the call, and returns what the child reports: how
    the call ended and the descriptors it left open. The child must have exited
    within 3 s of the signal, and nothing but the FIFO may be left in its
    directory."""
    folder = tmp_path / "at_a_fifo"
    folder.mkdir()
    fifo = folder / name
    os.mkfifo(fifo)
    ends = os.open(fifo, os.O_RDWR | os.O_NONBLOCK) if held else None
    child = subprocess.Popen([sys.executable, "-c", FIFO_CHILD, str(fifo), call], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "go"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} still running 3 s after SIGINT")
        assert child.returncode == 0, child.stderr.read()[-2000:]
        report = json.loads(child.stdout.read())
    finally:
        reap(child)
        if ends is not None:
            os.close(ends)
    assert os.listdir(folder) == [name]
    return report


def missing(reason):
    """Ends the test because an oracle or a probe it needs is not installed: a
    skip, or a failure when DIZIDODA_REQUIRE_PROBE is set (as `make test` does),
    so that a full run cannot pass by skipping its comparisons."""
    if os.environ.get("DIZIDODA_REQUIRE_PROBE"):
        pytest.fail(f"{reason} (DIZIDODA_REQUIRE_PROBE is set)", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def require(module, reason=None):
    """The module, imported (in place of pytest.importorskip); a missing one
    ends the test through `missing`."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        missing(reason or f"could not import {module!r}: {e}")


@contextlib.contextmanager
def raises(exc, text=None, *, whole=False):
    """The block raises `exc` itself (not a subclass) with a message that starts
    with `text`, or is `text` when `whole`; no text (None or "") checks the type only."""
    with pytest.raises(exc) as info:
        yield info
    assert type(info.value) is exc, f"{type(info.value).__name__} raised, {exc.__name__} expected"
    if text:
        message = str(info.value)
        assert message == text if whole else message.startswith(text), f"message: {message!r}"


class SeededRng:
    """Python transcription of the core generator, under the names of its methods
    (`_native.random.Rng`): xoshiro256** seeded by SplitMix64, uniforms from the
    top 53 bits, Box-Muller normals with the second value kept for the next call."""

    M64 = (1 << 64) - 1

    def __init__(self, seed):
        self.s = []
        for k in range(1, 5):
            z = (seed + k * 0x9E3779B97F4A7C15) & self.M64
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.M64
            self.s.append(z ^ (z >> 31))
        self.spare = None

    def _rotl(self, x, k):
        return ((x << k) | (x >> (64 - k))) & self.M64

    def next_u64(self):
        s = self.s
        result = (self._rotl((s[1] * 5) & self.M64, 7) * 9) & self.M64
        t = (s[1] << 17) & self.M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = self._rotl(s[3], 45)
        return result

    def next_f64(self):
        return (self.next_u64() >> 11) * 2.0 ** -53

    def next_normal_f64(self):
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v
        while True:
            u1, u2 = self.next_f64(), self.next_f64()
            if u1 > 2.2250738585072014e-308:
                break
        r = math.sqrt(-2.0 * math.log(u1))
        theta = 6.283185307179586 * u2
        self.spare = r * math.sin(theta)
        return r * math.cos(theta)
