# make demo   - set everything up and show what vorlume does
# make test   - set everything up and run every test (C++, Python, and the type stub)
# make bench  - benchmarks against peers, one "bench ..." line per result
# make sanitize - the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer

SHELL := /bin/bash
ROOT := $(abspath .)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export PATH := $(VENV)/bin:$(PATH)

DEV := build/dev
ASAN := build/asan
TSAN := build/tsan
BENCHDIR := build/bench

CMAKE_COMMON := -G Ninja -DPython_EXECUTABLE=$(PY)

.PHONY: bootstrap dev install test cpp-test py-test stubtest demo bench sanitize tsan clean

bootstrap:
	@./scripts/bootstrap

$(DEV)/build.ninja: | bootstrap
	cmake -S . -B $(DEV) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLUME_BUILD_TESTS=ON

dev: bootstrap $(DEV)/build.ninja
	cmake --build $(DEV) -j $(JOBS)

# The package as users get it: pip install . into the project's venv.
install: bootstrap
	$(PY) -m pip install -q --no-build-isolation .

cpp-test: dev
	cd $(DEV) && ctest --output-on-failure -j $(JOBS)

py-test: dev install
	VORLUME_TESTEXT_DIR=$(ROOT)/$(DEV)/testext $(PY) -m pytest -q -p no:cacheprovider --rootdir=$(ROOT) tests/python

# The type stub against the installed module, so the two cannot drift apart.
stubtest: install
	MYPY_CACHE_DIR=$(ROOT)/build/mypy-cache $(PY) -m mypy.stubtest vorlume._vorlume

test: cpp-test py-test stubtest

demo: install
	$(PY) examples/demo.py

bench: bootstrap
	cmake -S . -B $(BENCHDIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVORLUME_BUILD_BENCH=ON -DVORLUME_BUILD_MODULE=OFF
	cmake --build $(BENCHDIR) -j $(JOBS)
	@for b in $(BENCHDIR)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done
	$(PY) -m pip install -q --no-build-isolation . && $(PY) bench/bench_file.py

sanitize: bootstrap
	cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVORLUME_BUILD_TESTS=ON -DVORLUME_BUILD_MODULE=OFF -DVORLUME_SANITIZE=address,undefined
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

tsan: bootstrap
	cmake -S . -B $(TSAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVORLUME_BUILD_TESTS=ON -DVORLUME_BUILD_MODULE=OFF -DVORLUME_SANITIZE=thread
	cmake --build $(TSAN) -j $(JOBS)
	# The sound server and its client library are not instrumented: their own
	# synchronisation looks like races, so only the fake-host tests run here,
	# and the PulseAudio probe's watch, with its client library's calls left unchecked.
	cd $(TSAN) && ctest --output-on-failure -j $(JOBS) -LE integration

clean:
	rm -rf build
