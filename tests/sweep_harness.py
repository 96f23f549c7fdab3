"""What the two sweeps of the whole API share: the walk over `dizidoda._native`
and the rule that picks size-like parameters from the text signatures, the
worker processes of the size sweep, and the children of the Ctrl-C sweep.

Both sweeps run their cases in child processes, several at a time (a small
pool: CI has two cores), and time each call inside the child (or, for a
latency, from the signal to the child's answer), so process start-up and
the building of inputs never count against the one-second bounds.

DIZIDODA_SWEEP_WORKERS sets how many children run at a time; a JSON report of
every case goes to the file named by DIZIDODA_SWEEP_REPORT (size sweep) or
DIZIDODA_CTRL_C_REPORT (Ctrl-C sweep)."""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

SANITIZED = bool(os.environ.get("DIZIDODA_SANITIZED"))
# How long a call may go on after SIGINT (the sanitizers slow everything down).
INTERRUPT_BOUND = 5.0 if SANITIZED else 1.0
# A size case must end within this many seconds of starting.
SIZE_BOUND = 1.0
VALUES = (10**12, 2**63 - 1)


def pool_size(default):
    return int(os.environ.get("DIZIDODA_SWEEP_WORKERS", default))


# ---- the public surface and its size-like parameters ----

def walk_api():
    """(path, callable) of every public callable of `dizidoda._native`: module
    functions, classes (their constructors) and the methods of classes, each
    object once, under the first name the walk meets (`n.ml.PCA`)."""
    from dizidoda import _native
    seen, out = set(), []

    def visit(obj, path):
        for name in sorted(dir(obj)):
            if name.startswith("_"):
                continue
            try:
                value = getattr(obj, name)
            except AttributeError:
                continue
            sub = f"{path}.{name}"
            if isinstance(value, types.ModuleType):
                if id(value) not in seen:
                    seen.add(id(value))
                    visit(value, sub)
            elif isinstance(value, type):
                if id(value) not in seen:
                    seen.add(id(value))
                    out.append((sub, value))
                    visit(value, sub)
            elif callable(value):
                out.append((sub, value))

    visit(_native, "n")
    return out


def parameters(text_signature):
    """[(name, default text or None)] of a `__text_signature__`, without `$self`,
    `$type`, `/` and `*`; None when there is none (a class without a constructor)."""
    if not text_signature or "*args" in text_signature:
        return None
    parts, depth, cur = [], 0, ""
    for ch in text_signature.strip()[1:-1]:
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    out = []
    for p in parts:
        if p in ("/", "*") or p.startswith("$"):
            continue
        name, eq, default = p.partition("=")
        out.append((name.strip(), default.strip() if eq else None))
    return out


# A parameter is size-like when its name says it counts, measures or indexes
# something (single letters only where this API uses them for sizes, orders and
# indices: n, k, d, p, q, r, h, w, u, v and i), or when its default is an integer literal
# (whatever an integer default counts is swept; seeds are values, not sizes).
SIZE_NAME = re.compile(r"""
  ^(n|k|d|p|q|r|h|w|u|v|size|dim|order|step|steps|shape|index|ids|ef|source|target|sink|start
    |factor|patience|t_max|seq_len|capacity|degree|ch|topic|last_n|cause|effect|offset|length
    |period|thin|episodes|doc_idx|i|axis|top|bottom|left|right|overlap)$
| ^(n|num|max|min|k|cv|top|big|order|seasonal|kernel|total|state|action|input|output|in|out|d|new
    |block|grid|segment|frame|window|hop|buffer|batch)_
| _(size|len|dim|count|steps|index|idx|id|ids|period|features|channels|heads|folds|order|taps|iter
    |samples|radius|estimators|trees|depth|bins|rounds|lag|lags)$
| window|bins|degree|rounds|^iter|iterations|epochs|estimators|depth|hidden|width
| height|radius|taps|lag|^hop|fft|components|clusters|trees|samples|topics|chroma|mels|mfcc
| perturbations|repeats|resolution|timesteps|agents|leaf|changepoints|embeddings|capacity|stride|padding|skip_rows
""", re.X)
NOT_BY_DEFAULT = re.compile(r"^seed$")
# Counts of repetitions of a step whose work or memory does not grow with the
# count: they only cost time, so stopping them with Ctrl-C is an answer too.
ITERATION_NAME = re.compile(r"iter|epochs|rounds|estimators|trees|steps|timesteps|episodes|repeats"
                            r"|perturbations|^n_samples$|warmup|^n_init$|patience|^t_max$|^step_size$"
                            r"|^thin$|changepoints|^n_base$|folds")
# Parameters whose names say nothing of it but only count steps of time.
ITERATION_PARAMS = {
    ("n.optim.simpson", "n"): "the subintervals of the rule: each costs one evaluation, nothing is stored",
    ("n.optim.trapezoid", "n"): "the subintervals of the rule: each costs one evaluation, nothing is stored",
}


def is_iteration(path, param):
    return bool(ITERATION_NAME.search(param)) or (path, param) in ITERATION_PARAMS


def is_int_literal(text):
    return text is not None and re.fullmatch(r"-?\d+", text) is not None


def swept_parameters(text_signature):
    """The size-like parameters of one signature, in signature order."""
    params = parameters(text_signature) or []
    return [name for name, default in params
            if SIZE_NAME.search(name) or (is_int_literal(default) and not NOT_BY_DEFAULT.search(name))]


def swept_api():
    """{path: (parameter names, swept parameter names)} of every callable with a swept parameter."""
    out = {}
    for path, obj in walk_api():
        sig = getattr(obj, "__text_signature__", None)
        swept = swept_parameters(sig)
        if swept:
            out[path] = ([name for name, _ in parameters(sig)], swept)
    return out


# ---- the size sweep's worker ----

# One worker runs many cases in turn. It builds the fixtures (the prelude),
# limits its address space, says "ready", then for each case line builds the
# call's own inputs, says "start", runs and times the call, and answers one
# JSON line. SIGINT interrupts a running call only; one that arrives between
# calls is dropped.
WORKER = textwrap.dedent(r'''
    import json, resource, signal, sys, time
    running = False
    def on_sigint(signum, frame):
        if running:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)
    import numpy as np
    import dizidoda as od
    from dizidoda import _native as n
    ns = {"n": n, "od": od, "np": np, "_collect": lambda *a, **k: (a, k)}
    exec(sys.argv[1], ns)
    limit = int(sys.argv[2])
    if limit:
        if limit < 0:
            with open("/proc/self/status") as status:
                vm = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
            limit = vm - limit
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    def text(e):
        try:
            return str(e)[:400]
        except BaseException:
            return "<str() failed>"

    def substitute(old, value):
        if isinstance(old, bool):
            return "bool", None
        if old is None or isinstance(old, int):
            return "int", value
        if isinstance(old, float):
            return "float", float(value)
        if isinstance(old, (list, tuple)) and old and all(isinstance(v, int) and not isinstance(v, bool) for v in old):
            return "ints", type(old)([value]) + old[1:]
        return type(old).__name__, None

    def answer(out):
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()

    answer({"ready": True})
    for line in sys.stdin:
        case = json.loads(line)
        out = {"id": case["id"]}
        try:
            obj = eval(case["self"], ns) if case["self"] else None
            a, k = eval("_collect(" + case["args"] + ")", ns)
            kwargs = dict(zip(case["names"], a))
            kwargs.update(k)
            if case["param"]:
                kind, new = substitute(kwargs.get(case["param"]), case["value"])
                out["kind"] = kind
                if new is None:
                    raise LookupError(f"{case['param']} = {kwargs.get(case['param'])!r} is not a number")
                kwargs[case["param"]] = new
            if obj is not None:
                fn = getattr(obj, case["path"].rsplit(".", 1)[1])
            else:
                fn = eval(case["path"], ns)
            then = case["then"]
        except BaseException as e:
            out.update(stage="setup", type=type(e).__name__, message=text(e))
            answer(out)
            continue
        answer({"start": case["id"]})
        t = time.perf_counter()
        try:
            running = True
            r = fn(**kwargs)
            if then:
                r = eval(then, dict(ns, r=r, obj=obj))
            running = False
            out["type"] = None
        except BaseException as e:
            running = False
            out["type"] = type(e).__name__
            out["message"] = text(e)
        out["seconds"] = round(time.perf_counter() - t, 4)
        r = obj = fn = kwargs = None
        answer(out)
''')


class Worker:
    """A size-sweep worker process and the thread that reads its answers."""

    def __init__(self, prelude, limit):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER, prelude, str(limit)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.get(120)
        if not (first and first.get("ready")):
            raise RuntimeError(f"the worker did not start: {self.stderr_tail()}")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.perf_counter(), json.loads(line)))
        self.lines.put((time.perf_counter(), None))

    def get(self, timeout):
        """The next answer and when it came, None at end of output, "timeout" when none came in time."""
        try:
            return self.lines.get(timeout=timeout)[1]
        except queue.Empty:
            return "timeout"

    def get_timed(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None, "timeout"

    def stderr_tail(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")[-600:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()


def run_size_case(worker, case):
    """Runs one case on the worker; (outcome dict, whether the worker must be replaced)."""
    worker.proc.stdin.write(json.dumps(case) + "\n")
    worker.proc.stdin.flush()
    first = worker.get(60)
    if first == "timeout":
        return {"id": case["id"], "type": "hang", "message": "setup ran past 60 s"}, True
    if first is None:
        return {"id": case["id"], "type": "died", "message": f"in setup: {worker.stderr_tail()}"}, True
    if "start" not in first:
        return first, False
    started = time.perf_counter()
    # a little past the bound, so that a call that ends at the bound has answered
    when, out = worker.get_timed(SIZE_BOUND + 0.25)
    if out == "timeout":
        worker.proc.send_signal(signal.SIGINT)
        sent = time.perf_counter()
        when, out = worker.get_timed(max(3.0, 2 * INTERRUPT_BOUND))
        if out == "timeout":
            return {"id": case["id"], "type": "hang", "interrupted": True,
                    "message": f"still running {time.perf_counter() - started:.1f} s after the start, "
                               f"not stopped by SIGINT"}, True
        if out is not None:
            out["interrupted"] = True
            out["latency"] = round(when - sent, 3)
    if out is None:
        code = worker.proc.wait()
        return {"id": case["id"], "type": "died",
                "message": f"worker ended with {code} ({_signal_name(code)}): {worker.stderr_tail()[-300:]}"}, True
    return out, False


def _signal_name(code):
    if code is not None and code < 0:
        try:
            return signal.Signals(-code).name
        except ValueError:
            pass
    return f"exit {code}"


def run_size_cases(cases, prelude, workers, limit=4 << 30):
    """Runs the cases on `workers` worker processes; {case id: outcome}. A worker
    that dies or hangs is replaced and the next case goes on."""
    todo = queue.Queue()
    for case in cases:
        todo.put(case)
    results = {}
    lock = threading.Lock()

    def serve():
        worker = None
        try:
            while True:
                try:
                    case = todo.get_nowait()
                except queue.Empty:
                    return
                if worker is None:
                    try:
                        worker = Worker(prelude, limit)
                    except RuntimeError as e:  # the fixtures fail: every case says why
                        failed = {"type": "no-worker", "message": str(e)[-500:]}
                        with lock:
                            results[case["id"]] = failed
                            while not todo.empty():
                                results[todo.get_nowait()["id"]] = failed
                        return
                out, replace = run_size_case(worker, case)
                with lock:
                    results[case["id"]] = out
                if replace:
                    worker.close()
                    worker = None
        finally:
            if worker is not None:
                worker.close()

    threads = [threading.Thread(target=serve) for _ in range(max(1, min(workers, len(cases))))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


# ---- the Ctrl-C sweep's child ----

# The child builds its inputs, then for each round says "go" and repeats the
# call until SIGINT stops it (so that no machine is fast enough to finish
# before the signal), says "interrupted" with the number of calls it
# completed, then shows it still serves a small call and says "usable". Any
# other exception from the call is reported as "raised" and ends the child.
CTRL_C_CHILD = textwrap.dedent("""
    import signal, sys
    # A harness started in the background hands its children SIGINT ignored,
    # and Python then leaves it ignored: take Python's own handler back.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    import dizidoda as od
    from dizidoda import _native as n
    setup, stmt, after, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ns = {"np": np, "od": od, "n": n}
    exec(setup, ns)
    call = compile(stmt, "<call>", "exec")
    for _ in range(rounds):
        calls = 0
        print("go", flush=True)
        try:
            while True:
                exec(call, ns)
                calls += 1
        except KeyboardInterrupt:
            print("interrupted %d" % calls, flush=True)
        except BaseException as e:
            print("raised %s: %s" % (type(e).__name__, " ".join(str(e).split())[:300]), flush=True)
            sys.exit(1)
        exec(after, ns)
        print("usable", flush=True)
""")

# When SIGINT goes out, in seconds after the call starts: early, where a stretch
# before the main loop of a call sits (set-up, conversion of the inputs), and
# late, well into the main loop (each case's call runs at least 2 s on a fast
# machine, so both land inside the first call).
MOMENTS = {"early": 0.1, "late": 1.25}
# No answer this long after SIGINT is a hang.
HANG_BOUND = max(10.0, 2 * INTERRUPT_BOUND)


def ready_waiting(pid):
    """Seconds the main thread of process `pid` has spent ready to run but
    waiting for a CPU (the scheduler's run-queue delay), None where the system
    does not tell. On a busy machine the wait grows with the load, not with
    the work the call does."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def answer_seconds(out):
    """The seconds from SIGINT to the child's answer, less the time the child
    waited for a CPU meanwhile: what the call took to stop, whatever the load
    (on an idle machine, the latency itself)."""
    return out["latency"] - (out.get("waited") or 0.0)


def _ctrl_c_child(setup, stmt, after, delays, setup_timeout):
    """One child through the rounds of `delays`; [round outcome] for as many
    rounds as the child got through (it stops at the first that fails to
    answer), and the seconds its start-up and inputs took."""
    err = tempfile.TemporaryFile()
    # the child's files (inputs it writes, outputs of the call) go to a folder
    # of its own, removed when it ends
    tmp = tempfile.TemporaryDirectory(prefix="ctrl-c-")
    spawned = time.perf_counter()
    p = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, setup, stmt, after, str(len(delays))],
                         stdout=subprocess.PIPE, stderr=err, text=True, env={**os.environ, "TMPDIR": tmp.name})
    lines = queue.Queue()

    def read():
        for line in p.stdout:
            lines.put((time.perf_counter(), line.strip(), ready_waiting(p.pid)))
        lines.put((time.perf_counter(), None, None))

    threading.Thread(target=read, daemon=True).start()

    def next_line(timeout):
        """(when, line) of the child's next line; its wait for a CPU so far goes to `waits`."""
        try:
            when, line, wait = lines.get(timeout=timeout)
        except queue.Empty:
            return time.perf_counter(), "timeout"
        waits.append(wait)
        return when, line

    waits = []

    def tail():
        err.seek(0)
        return err.read().decode(errors="replace")[-500:]

    def failed(line, delay, what):
        """The outcome of a round whose child answered `line` instead of what it should."""
        if line == "timeout":
            return {"outcome": "hang", "delay": delay, "message": what}
        if line is None:
            p.wait()
            return {"outcome": "died", "delay": delay, "message": f"{_signal_name(p.returncode)} ({what}): {tail()}"}
        if line.startswith("raised "):
            return {"outcome": "raised", "delay": delay, "message": f"{line[len('raised '):]} ({what})"}
        return {"outcome": "answered", "delay": delay, "message": f"{line!r} ({what})"}

    rounds, prepared = [], None
    try:
        for k, delay in enumerate(delays):
            ready, line = next_line(setup_timeout if k == 0 else 60)
            if line != "go":
                if k == 0:
                    rounds.append({"outcome": "setup", "delay": delay, "message": f"{line!r}: {tail()}"})
                else:
                    rounds.append(failed(line, delay, "after the small call"))
                break
            if prepared is None:
                prepared = round(ready - spawned, 2)
            # the child's only answer to a call that runs on is to SIGINT: one
            # before the signal means the call stopped by itself
            _, line = next_line(delay)
            if line != "timeout":
                rounds.append(failed(line, delay, "before the signal"))
                break
            p.send_signal(signal.SIGINT)
            sent = time.perf_counter()
            waited_before = ready_waiting(p.pid)
            when, line = next_line(HANG_BOUND)
            if not (line and line.startswith("interrupted ")):
                rounds.append(failed(line, delay, f"no answer {HANG_BOUND:.0f} s after SIGINT"))
                break
            waited_after = waits[-1]
            waited = (waited_after - waited_before
                      if waited_before is not None and waited_after is not None else None)
            _, after_line = next_line(60)
            rounds.append({"outcome": "interrupted", "delay": delay, "latency": round(when - sent, 3),
                           "waited": None if waited is None else round(waited, 3),
                           "calls": int(line.split()[1]), "usable": after_line == "usable",
                           "message": "" if after_line == "usable" else f"{after_line!r}: {tail()}"})
            if after_line != "usable":
                break
        return rounds, prepared
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        err.close()
        tmp.cleanup()


def run_ctrl_c_case(setup, stmt, after, delays=tuple(MOMENTS.values()), setup_timeout=120):
    """Runs the call in a child, repeated until SIGINT, once per delay of
    `delays` (seconds after the call starts), each round followed by a small
    call. The rounds after the first run in a process that Ctrl-C has already
    stopped once, as a user's session goes on; a child that hangs, dies or
    fails its small call is replaced for the rounds left. [{"outcome": "interrupted" | "hang" | "died" | "raised" |
    "answered" | "setup", "delay": s, "latency": s from the signal to the answer, "waited": s of that
    latency the child spent ready to run but without a CPU (see answer_seconds),
    "calls": calls completed before the signal, "usable": bool, "message": text,
    "setup_seconds": start-up and inputs}], one per delay."""
    out = []
    while len(out) < len(delays):
        rounds, prepared = _ctrl_c_child(setup, stmt, after, delays[len(out):], setup_timeout)
        for r in rounds:
            r["setup_seconds"] = prepared
        out += rounds
        if rounds and rounds[-1]["outcome"] == "setup":
            out += [dict(rounds[-1], delay=d) for d in delays[len(out):]]
    return out


def run_pool(jobs, workers):
    """Runs the zero-argument callables of {key: job} on `workers` threads; {key: result}."""
    todo = queue.Queue()
    for key in jobs:
        todo.put(key)
    results = {}

    def serve():
        while True:
            try:
                key = todo.get_nowait()
            except queue.Empty:
                return
            results[key] = jobs[key]()

    threads = [threading.Thread(target=serve) for _ in range(max(1, min(workers, len(jobs))))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
