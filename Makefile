# Set-up, build, tests, demo and benchmarks. Every target installs what is missing first.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVENGINE_TESTS=ON
# The C++ test build also compiles the module with warnings as errors: `make check` reads it.
MODULE_FLAGS = -DCVENGINE_MODULE=ON -DCVENGINE_WERROR=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: all setup apt venv build cpp cpp-test check-pa sanitize asan tsan pytest test check format demo bench clean
.PHONY: check-types api-docs soak wheel-check test-repeat

all: build

setup: apt venv

apt:
	@scripts/setup_apt.sh

$(VENV)/.pip-stamp: requirements-dev.txt
	@PY312=$$(scripts/find_python.sh) && { [ -x $(PY) ] || $$PY312 -m venv $(VENV); }
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.pip-stamp

# The extension, built by CMake through scikit-build-core and installed into the venv, with the
# test hooks the Python tests drive it through (`make wheel-check` proves the wheel without them),
# in a build folder kept between builds and with debug information (a wheel has neither).
build: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=build/py \
	  -C cmake.build-type=RelWithDebInfo -C cmake.define.CVENGINE_TEST_HOOKS=ON .
	@$(PY) -c "import cvengine; print('cvengine', cvengine.BUILD_INFO)"

# C++ core and its GoogleTest suite (built after the module, so `import cvengine` works after
# any target), with warnings as errors in the core and the module.
cpp: build
	cmake -S . -B build/cpp $(CMAKE_FLAGS) $(MODULE_FLAGS) >/dev/null
	cmake --build build/cpp -j$(JOBS)

cpp-test: cpp
	@scripts/clear_jack_registry.sh
	ctest --test-dir build/cpp --output-on-failure -j$(JOBS)

# No code outside pahost/ calls an audio driver (ALSA, JACK) directly (also checked by every build).
check-pa: cpp
	scripts/check_pa_calls.sh build/cpp
	scripts/check_pa_calls.sh build/py

asan: build
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCVENGINE_SANITIZE=address,undefined >/dev/null
	cmake --build build/asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j$(JOBS) -LE device

tsan: build
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DCVENGINE_SANITIZE=thread >/dev/null
	cmake --build build/tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j$(JOBS) -LE device

sanitize: asan tsan

pytest: build
	@scripts/clear_jack_registry.sh
	$(PY) -m pytest -q tests/python

test: cpp-test sanitize pytest

# The hunt for flaky tests: the JACK, ALSA, device and card tests N times (N=10 by default),
# stopping at the first failure. Not part of CI.
N ?= 10
test-repeat: cpp
	scripts/test_repeat.sh $(N)

# Every C++ file of the project (not the build trees, not the venv): the formatter's list.
CXX_FILES = git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' ':!build/**' ':!.venv/**'

# Formatting, lint, the layers (no include runs up the stack of scripts/layers.txt),
# warnings-as-errors (the C++ build) and Clang's thread-safety analysis of the annotated lock
# contracts; CI runs it before the tests, which then reuse that build.
check: build
	@files=$$($(CXX_FILES)); clang-format --dry-run -Werror $$files
	$(VENV)/bin/ruff check .
	$(PY) scripts/check_layers.py
	$(MAKE) --no-print-directory cpp
	scripts/check_pa_calls.sh build/cpp
	scripts/check_thread_safety.sh build/cpp

# The type stubs against the built module, the examples type-checked with them, and the
# reference page against the docstrings.
check-types: build
	$(VENV)/bin/mypy --strict examples/
	$(PY) -m mypy.stubtest cvengine --allowlist tests/types/stubtest_allowlist.txt
	$(PY) scripts/api_table.py --check
check: check-types

# Rewrites the surface table of docs/api.md from the docstrings.
api-docs: build
	$(PY) scripts/api_table.py

# `pip wheel .` from a clean clone of the committed tree, installed into a fresh virtual
# environment and imported there. Not part of CI (a full build in isolation).
wheel-check: setup
	scripts/check_wheel.sh

# A few minutes of random traffic on every kind of output, then a leak and lateness summary.
# Not part of CI.
soak: build
	$(PY) tests/soak/soak.py

# Rewrites every C++ file in the project's style.
format:
	@files=$$($(CXX_FILES)); clang-format -i $$files

demo: build
	$(PY) examples/demo.py

bench: build cpp
	$(PY) bench/run_bench.py

clean:
	rm -rf build out dist *.egg-info
