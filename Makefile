# Two commands: `make run` builds and starts the program, `make test` builds and runs every test.
# `make install` installs both programs and their manual pages under PREFIX
# (default /usr/local), below DESTDIR when that is set (for packaging).
# `make bench` builds and runs the benchmarks (needs libbenchmark-dev).
# `make fuzz` builds the fuzz targets with clang and runs each for FUZZ_SECONDS.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# Passed to the benchmark program, e.g. BENCH_ARGS=--benchmark_filter=rpack
BENCH_ARGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build run test test-sanitize bench fuzz install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quodle86 $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

test-sanitize:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUODLE_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) -j $(JOBS) --output-on-failure

bench: build
	@test -x $(BUILD)/quodle_bench || { echo "make bench: Google Benchmark not found; install libbenchmark-dev" >&2; exit 1; }
	./$(BUILD)/quodle_bench $(BENCH_ARGS)
	python3 bench/line_throughput.py $(BUILD)/quodle86

fuzz:
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) tests/fuzz/run.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
