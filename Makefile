# Entry points: `make` (optimised build), `make test` (sanitizer build and all
# tests), `make demo` (build and run a small job), `make bench`, `make fuzz`
# (clang libFuzzer build, every target for FUZZ_SECONDS).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: all build setup test test-build test-run demo bench fuzz clean

all: build

setup:
	./scripts/setup-deps

build: setup
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPELMORIX_TESTS=OFF
	cmake --build build -j $(JOBS)

# `make test` = setup-deps, the sanitizer build (test-build), all tests
# (test-run); scripts/ci-time times each step.
TEST_DIR ?= build-test
test: setup
	$(MAKE) test-build
	$(MAKE) test-run

test-build:
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_SANITIZE=ON -DPELMORIX_SHARED_LAYERS=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
	cmake --build $(TEST_DIR) -j $(JOBS)

test-run:
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

demo: build
	BUILD_DIR=$(CURDIR)/build ./scripts/demo

bench: build
	./bench/run-all

fuzz: setup
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_FUZZ=ON -DPELMORIX_TESTS=OFF \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g"
	cmake --build build-fuzz -j $(JOBS) --target fuzz-targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run-fuzz build-fuzz

clean:
	rm -rf build build-test build-fuzz
