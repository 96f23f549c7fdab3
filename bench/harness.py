"""The one benchmark runner: ours against the peer, same process, median of runs.

Each bench_<area>.py defines `cases()`, yielding Case objects; `python bench/run.py [area ...]`
runs them and prints one line per case with both medians and the ratio
peer_time / our_time (above 1: we are faster).
"""
import dataclasses
import statistics
import time
from typing import Callable, Optional


@dataclasses.dataclass
class Case:
    name: str
    ours: Callable[[], object]
    peer: Callable[[], object]
    peer_name: str = "numpy"
    repeat: int = 7
    target: Optional[float] = None  # the ratio to reach, when an issue names one


def median_time(fn, repeat):
    fn()  # warm-up: first-touch allocation, lazy type creation
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def per_call(fn, calls=100_000):
    """Wraps a tiny call so one timing covers many calls (per-call overhead)."""

    def loop():
        for _ in range(calls):
            fn()

    return loop


def run_case(case: Case):
    ours = median_time(case.ours, case.repeat)
    peer = median_time(case.peer, case.repeat)
    ratio = peer / ours if ours > 0 else float("inf")
    mark = ""
    if case.target is not None:
        mark = "  ok" if ratio >= case.target else f"  below target {case.target:g}"
    print(f"{case.name:<48} ours {ours * 1e3:10.3f} ms   {case.peer_name:<8} {peer * 1e3:10.3f} ms"
          f"   ratio {ratio:6.2f}{mark}", flush=True)
    return ratio
