# Two commands: `make run` builds and starts the program, `make test` builds and runs every test.
# `make install` installs both programs and their manual pages under PREFIX
# (default /usr/local), below DESTDIR when that is set (for packaging).
# `make deb` makes a .deb of both programs in the build directory (cpack).
# `make bench` builds in Release and runs every benchmark (needs
# libbenchmark-dev and lrzsz); `make bench-quick` runs a subset in under two minutes.
# `make fuzz` builds the fuzz targets with clang and runs each for FUZZ_SECONDS.
BUILD ?= build
BENCH_BUILD ?= build-release
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# Passed to the benchmark program, e.g. BENCH_ARGS=--benchmark_filter=rpack
BENCH_ARGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build run test test-sanitize bench bench-quick bench-build fuzz install deb clean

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

deb: build
	cd $(BUILD) && cpack -G DEB

test-sanitize:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUODLE_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) -j $(JOBS) --output-on-failure

bench-build:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@test -x $(BENCH_BUILD)/quodle_bench || { echo "make bench: Google Benchmark not found; install libbenchmark-dev" >&2; exit 1; }

bench: bench-build
	./$(BENCH_BUILD)/quodle_bench --benchmark_min_time=0.2 $(BENCH_ARGS)
	python3 bench/run_bench.py $(BENCH_BUILD)

bench-quick: bench-build
	./$(BENCH_BUILD)/quodle_bench --benchmark_min_time=0.05 $(BENCH_ARGS)
	python3 bench/run_bench.py $(BENCH_BUILD) --quick --out bench/results-quick.md

fuzz:
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) tests/fuzz/run.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
