# Two commands: `make run` builds and starts the program, `make test` builds and runs every test.
# `make run` and `make build` need only cmake, a C++ compiler and make; `make run`
# builds the two programs and no test. `make test` first installs what the tests
# need (tools/setup-deps holds every target's packages: `tools/setup-deps --list
# test` prints them), then builds everything in the same build directory.
# `make install` installs both programs and their manual pages under PREFIX
# (default /usr/local), below DESTDIR when that is set (for packaging).
# `make deb` makes a .deb of both programs in the build directory (cpack),
# after installing what cpack needs for it (file, dpkg-dev).
# `make bench` builds in Release and runs every benchmark (after installing
# Google Benchmark and lrzsz); `make bench-quick` runs a subset in under three minutes.
# `make fuzz` builds the fuzz targets with clang and runs each for FUZZ_SECONDS.
# `make test-fresh` runs `make run`, `make deb` and `make test` (as root,
# then as a user) in a new minimal Debian root made with mmdebstrap, to show
# that they set up a fresh machine.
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
SETUP = tools/setup-deps
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build programs run test test-sanitize test-fresh bench bench-quick bench-build fuzz install deb clean

all: build

# Everything, the tests too where what they need is installed.
build:
	$(CONFIGURE) -DQUODLE_TEST_DEPS_REQUIRED=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

programs:
	$(CONFIGURE) -DQUODLE_TEST_DEPS_REQUIRED=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quodle86 quodle-host

run: programs
	./$(BUILD)/quodle86 $(ARGS)

# The set-up runs before the configure, so that the configure finds what it
# installed; the configure then stops on anything still missing.
test:
	$(SETUP) --as "make test" build test
	$(CONFIGURE) -DBUILD_TESTING=ON -DQUODLE_TEST_DEPS_REQUIRED=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error

install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb:
	$(SETUP) --as "make deb" build deb
	$(CONFIGURE) -DQUODLE_TEST_DEPS_REQUIRED=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB

test-sanitize:
	$(SETUP) --as "make test-sanitize" build test
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUODLE_SANITIZE=ON -DBUILD_TESTING=ON \
	  -DQUODLE_TEST_DEPS_REQUIRED=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) -j $(JOBS) --output-on-failure --no-tests=error

test-fresh:
	$(SETUP) --as "make test-fresh" fresh
	JOBS=$(JOBS) tools/test-fresh

bench-build:
	$(SETUP) --as "make bench" build bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@test -x $(BENCH_BUILD)/quodle_bench || { echo "make bench: Google Benchmark not found (libbenchmark-dev)" >&2; exit 1; }

bench: bench-build
	./$(BENCH_BUILD)/quodle_bench --benchmark_min_time=0.2 $(BENCH_ARGS)
	python3 bench/run_bench.py $(BENCH_BUILD)

bench-quick: bench-build
	./$(BENCH_BUILD)/quodle_bench --benchmark_min_time=0.05 $(BENCH_ARGS)
	python3 bench/run_bench.py $(BENCH_BUILD) --quick --out bench/results-quick.md

fuzz:
	$(SETUP) --as "make fuzz" build fuzz
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) tests/fuzz/run.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
