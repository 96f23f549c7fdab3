"""Runs the benchmarks: `python bench/run.py` for all, `python bench/run.py tensor` for one area."""
import importlib
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import run_case  # noqa: E402


def machine():
    """The processor and the vector instruction sets the kernels choose among."""
    model, flags = "unknown processor", set()
    try:
        for line in open("/proc/cpuinfo", encoding="ascii", errors="replace"):
            key, _, value = line.partition(":")
            if key.strip() == "model name":
                model = value.strip()
            elif key.strip() == "flags":
                flags = set(value.split())
                break
    except OSError:
        pass
    widest = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "SSE2"
    return f"{model}; our kernels: {widest}; flags: " + " ".join(
        f for f in ("sse4_1", "avx2", "fma", "avx512f", "avx512dq", "avx512bw") if f in flags)


def main(areas):
    print(f"# {machine()}")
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
    # OpenMP peers (scikit-learn's histogram boosting, LightGBM, XGBoost) on one thread too
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main(sys.argv[1:])
