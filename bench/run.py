"""Runs the benchmarks: `python bench/run.py` for all, `python bench/run.py tensor` for one area."""
import importlib
import os
import pathlib
import sys

# DIZIDODA_CPU=avx2 (or sse4.1, sse2; any case) caps our kernels' instruction
# sets; the peers are capped the same way before they load, so the ratios are
# those of a machine without AVX-512 (or without AVX2).
_PEER_CAPS = {
    "avx2": {"NPY_DISABLE_CPU_FEATURES": "X86_V4 AVX512_ICL AVX512_SPR", "OPENBLAS_CORETYPE": "Haswell",
             "ATEN_CPU_CAPABILITY": "avx2"},
    "sse4.1": {"NPY_DISABLE_CPU_FEATURES": "X86_V3 X86_V4 AVX512_ICL AVX512_SPR", "OPENBLAS_CORETYPE": "Nehalem",
               "ATEN_CPU_CAPABILITY": "default"},
}
_PEER_CAPS["sse2"] = _PEER_CAPS["sse4.1"]
_PEER_CAPS["avx512"] = {}
# The library reports a value that names no level itself, when it first picks a kernel.
CAP = os.environ.get("DIZIDODA_CPU", "").lower()
for _key, _value in _PEER_CAPS.get(CAP, {}).items():
    os.environ.setdefault(_key, _value)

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
    order = ["SSE2", "SSE4.1", "AVX2", "AVX-512"]
    capped = {"sse2": "SSE2", "sse4.1": "SSE4.1", "avx2": "AVX2"}.get(CAP)
    if capped and order.index(capped) < order.index(widest):
        widest = f"{capped} (capped by DIZIDODA_CPU; peers capped alike)"
    elif CAP and CAP not in _PEER_CAPS:
        widest += f" (DIZIDODA_CPU={CAP} names no instruction set: nothing capped)"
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
