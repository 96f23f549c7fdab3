"""Runs the benchmarks: `python bench/run.py` for all, `python bench/run.py tensor` for one area."""
import importlib
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import run_case  # noqa: E402


def main(areas):
    try:
        from threadpoolctl import threadpool_limits
        threadpool_limits(1)
    except ImportError:
        pass
    names = areas or sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    for area in names:
        print(f"== {area}")
        module = importlib.import_module(f"bench_{area}")
        for case in module.cases():
            run_case(case)


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main(sys.argv[1:])
