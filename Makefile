# Set-up, build and tests. `make demo` installs everything and runs the
# demonstration; `make test` runs the whole test suite.
PYTHON ?= python3
# bash, for pipefail in the recipes that filter a command's output.
SHELL := /bin/bash

# The Python everything is installed into, built for and tested with: $(PY).
# An externally managed $(PYTHON) (Debian's own python3, whose pip refuses to
# install into it) is used through a virtual environment of this checkout's
# own, $(VENV), made from it with the newest pip; any other (pyenv's, or a
# virtual environment's) is used as it is. The recipes find that environment's
# commands first on the PATH (cmake, ninja and ctest come from python-deps).
VENV := .venv
VENV_READY := $(VENV)/.ready
PYTHON_ENV := $(shell $(PYTHON) -c 'import os, sys, sysconfig; \
  managed = sys.prefix == sys.base_prefix and os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")); \
  print(int(managed), sysconfig.get_path("scripts"), sys.executable)' 2>/dev/null)
ifeq ($(word 1,$(PYTHON_ENV)),1)
PY := $(CURDIR)/$(VENV)/bin/python
PY_SETUP := $(VENV_READY)
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
else
PY := $(PYTHON)
PY_SETUP :=
ifneq ($(word 2,$(PYTHON_ENV)),)
export PATH := $(word 2,$(PYTHON_ENV)):$(PATH)
endif
endif
# The interpreter's full path, for CMake.
PY_EXE = $$($(PY) -c 'import sys; print(sys.executable)')
PIP := $(PY) -m pip --disable-pip-version-check
APT_PACKAGES := g++ ccache pkg-config python3-venv libicu-dev libgtest-dev libsqlite3-dev libzstd-dev zlib1g-dev chromium nlohmann-json3-dev libsimdjson-dev libzip-dev libexpat1-dev mesa-vulkan-drivers libvulkan1
# ccache hits across clones in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)

.PHONY: demo test install system-deps python-deps test-deps build-tests cpp-tests py-tests venv-demo clang-deps \
  clang-build test-asan bench fuzz

demo: install
	cd /tmp && $(PY) $(CURDIR)/examples/demo.py

system-deps:
	@dpkg -s $(APT_PACKAGES) >/dev/null 2>&1 || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES))

# The virtual environment, made after system-deps (Debian's venv module comes
# with python3-venv); $(VENV_READY) is written once pip is upgraded, so an
# interrupted set-up starts over.
$(VENV_READY): | system-deps
	@echo "$(PYTHON) is externally managed: installing into the virtual environment $(VENV)"
	rm -rf $(VENV) && $(word 3,$(PYTHON_ENV)) -m venv $(VENV)
	$(VENV)/bin/python -m pip --disable-pip-version-check install -q --upgrade pip
	touch $@

# pyarrow: the build links the Arrow C++ and Parquet C++ libraries of its wheel.
python-deps: $(PY_SETUP)
	$(PIP) install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja "wgpu==0.32.0" "pyarrow==26.0.1"

# The release module alone, built in build/<cache tag> (pyproject.toml); the
# test build has a folder of its own, so neither reuses the other's settings.
# The build shows its progress as it goes: ninja's counted steps, one line
# each, with the file compiled or linked, and any compiler diagnostic. The
# whole output goes to $(INSTALL_LOG), whose end is shown if the build fails.
INSTALL_LOG := build/install.log
STEP_LINES := s\#^ *(\[[0-9]+/[0-9]+\]) Building CXX object (.*/)?CMakeFiles/[^/]+\.dir/(.+)\.o$$\#\1 compiling \2\3\#p; \
  s\#^ *(\[[0-9]+/[0-9]+\]) Linking CXX (static library|shared module|executable) (.+)$$\#\1 linking \3\#p; \
  /: (warning|error): /p; /^Successfully installed /p
install: system-deps python-deps
	@mkdir -p build && echo "Building and installing dizidoda (the whole output: $(INSTALL_LOG))"
	@set -o pipefail; $(PIP) install -v --no-build-isolation --config-settings=cmake.define.DIZIDODA_BUILD_TESTS=OFF . 2>&1 \
	  | tee $(INSTALL_LOG) | sed -nuE '$(STEP_LINES)' || \
	  { echo "Building or installing dizidoda failed; the end of $(INSTALL_LOG):"; tail -n 60 $(INSTALL_LOG); exit 1; }

test-deps: clang-deps python-deps
	$(PIP) install -q -r requirements-test.txt

# The package with the C++ tests and the test probes built in, as a wheel in
# $(WHEEL_DIR) (installed here, and in a fresh environment by venv-demo), built
# in a folder of its own. The build's own output is shown without ninja's
# progress lines, so that the compilers' warnings reach the log.
WHEEL_DIR := build/wheel
CACHE_TAG = $(shell $(PY) -c 'import sys; print(sys.implementation.cache_tag)')
BUILD_DIR = build/tests-$(CACHE_TAG)
build-tests: test-deps
	rm -rf $(WHEEL_DIR)
	set -o pipefail; $(PIP) wheel -v --no-build-isolation --no-deps --config-settings=cmake.define.DIZIDODA_BUILD_TESTS=ON \
	  --config-settings='build-dir=build/tests-{cache_tag}' -w $(WHEEL_DIR) . 2>&1 | grep -Ev '^ *\[[0-9]+/[0-9]+\] '
	$(PIP) install -q --no-deps --force-reinstall $(WHEEL_DIR)/dizidoda-*.whl

cpp-tests: build-tests
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(shell nproc)

# DIZIDODA_REQUIRE_PROBE: a test whose oracle (scipy, torch, onnxruntime, a headless
# Chromium, ...) or test probe is missing fails rather than skips (tests/helpers.py:
# `require`, `missing`); skips for the platform or a sanitized build stay skips.
py-tests: build-tests
	cd tests && DIZIDODA_REQUIRE_PROBE=1 $(PY) -m pytest -q -p no:cacheprovider

test: cpp-tests py-tests

# The wheel installed into a fresh virtual environment that does not see the
# system's packages (pyarrow and wgpu come from the package index there, into
# another folder than the build's), and the demonstration run in it.
VENV_DIR := build/venv
venv-demo: build-tests
	rm -rf $(VENV_DIR) && $(PY) -m venv $(VENV_DIR)
	$(VENV_DIR)/bin/python -m pip --disable-pip-version-check install -q $(WHEEL_DIR)/dizidoda-*.whl
	cd /tmp && $(CURDIR)/$(VENV_DIR)/bin/python $(CURDIR)/examples/demo.py >/dev/null

# clang, with its sanitizer and fuzzer runtimes (the tests replay the fuzz
# corpora, and the csv target takes its FuzzedDataProvider header).
CLANG_APT_PACKAGES := clang libclang-rt-14-dev
clang-deps:
	@dpkg -s $(APT_PACKAGES) $(CLANG_APT_PACKAGES) >/dev/null 2>&1 || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES) $(CLANG_APT_PACKAGES))

# Every target (libraries, module, probes, C++ tests, fuzz targets) compiled
# with clang, to keep the code building with both compilers; nothing is run.
# Unoptimised: the compilers' diagnostics are the same, in a fraction of the time.
CLANG_DIR := build-clang
clang-build: clang-deps python-deps
	cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Check \
	  -DDIZIDODA_BUILD_MODULE=ON -DDIZIDODA_BUILD_TESTS=ON -DDIZIDODA_FUZZ_TARGETS=ON \
	  -DPython_EXECUTABLE=$(PY_EXE)
	ninja -C $(CLANG_DIR) -j $(CMAKE_BUILD_PARALLEL_LEVEL)

# The Python suite under AddressSanitizer and UndefinedBehaviorSanitizer. Arrow's
# buffers come from the C library's allocator there, so that the sanitizer sees
# every read past their ends. pytest captures the standard error of each test,
# and a halting sanitizer ends the process before it is shown: the reports go
# to files instead, printed when the run fails; the abort makes Python's fault
# handler name the test. The probes are built here as well, and the oracles are
# the same environment's, so a missing one fails here too.
ASAN_DIR := build-asan
SANITIZER_LOG = $(CURDIR)/$(ASAN_DIR)/sanitizer
test-asan: test-deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIZIDODA_SANITIZE=ON \
	  -DDIZIDODA_BUILD_MODULE=ON -DDIZIDODA_BUILD_TESTS=ON -DPython_EXECUTABLE=$(PY_EXE)
	ninja -C $(ASAN_DIR) -j $(CMAKE_BUILD_PARALLEL_LEVEL) _native _layer_probe _viz_probe _ml_probe _rl_probe _sort_probe
	rm -rf $(ASAN_DIR)/stage $(SANITIZER_LOG).* && mkdir -p $(ASAN_DIR)/stage/dizidoda
	cp python/dizidoda/*.py $(ASAN_DIR)/src/dizidoda/*.so $(ASAN_DIR)/stage/dizidoda/
	cd tests && PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/stage DIZIDODA_REQUIRE_PROBE=1 DIZIDODA_SANITIZED=1 \
	  ARROW_DEFAULT_MEMORY_POOL=system \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$(SANITIZER_LOG) \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$(SANITIZER_LOG) \
	  $(PY) -m pytest -q -p no:cacheprovider -x || \
	  (for f in $(SANITIZER_LOG).*; do test -f $$f && cat $$f; done; exit 1)

# Benchmarks against the peers, single-threaded (not part of the test suite).
# Some time the library through the test probes (the binding layer, the
# animation encoder, the continuous agents' training steps): the build is the
# test build.
bench: build-tests
	$(PIP) install -q -r requirements-bench.txt
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
	  MKL_NUM_THREADS=1 $(PY) bench/run.py $(BENCH)

# libFuzzer campaigns (not part of the tests): `make fuzz TARGET=csv_reader
# SECONDS=300` builds fuzz/$(TARGET).cpp with clang, coverage, ASan and UBSan,
# starts from the seeds in fuzz/corpus/$(TARGET) and keeps what it learns in
# $(FUZZ_DIR)/corpus/$(TARGET); a crashing input is written to $(FUZZ_DIR)/.
FUZZ_DIR := build-fuzz
TARGET ?= csv_reader
SECONDS ?= 60
fuzz: clang-deps python-deps
	@test -f fuzz/$(TARGET).cpp || (echo "no fuzz target fuzz/$(TARGET).cpp" && exit 1)
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIZIDODA_FUZZ=ON \
	  -DPython_EXECUTABLE=$(PY_EXE)
	ninja -C $(FUZZ_DIR) -j $(CMAKE_BUILD_PARALLEL_LEVEL) fuzz_$(TARGET)
	mkdir -p $(FUZZ_DIR)/corpus/$(TARGET)
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_DIR)/fuzz/fuzz_$(TARGET) -max_total_time=$(SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$(TARGET) fuzz/corpus/$(TARGET)
