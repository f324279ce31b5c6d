# Entry points: `make` (optimised build), `make test` (sanitizer build and all
# tests), `make tsan` (ThreadSanitizer run of the parallel writers' tests),
# `make demo` (build and run a small job), `make bench`, `make fuzz`
# (clang libFuzzer build, every target for FUZZ_SECONDS).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: all build setup test test-build test-run tsan demo bench fuzz clean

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

# The sanitizer tree compiles in unity groups (cmake/unity-groups.cmake) and
# links the programs and the folder test programs from the layers' objects
# (no start-up relocation of the shared layers). To build a fresh tree
# without them: make test-build TEST_MODES=
TEST_MODES ?= -DPELMORIX_UNITY=ON -DPELMORIX_STATIC_PROGRAMS=ON -DPELMORIX_STATIC_TESTS=ON
# clang builds the sanitizer tree: it compiles it in about 60 % of gcc's CPU
# time (a third for the tests' own code), and its sanitizer data is a small
# part of gcc's, so every start of a test program or of `driver` costs about
# half. The optimised build keeps the default compiler.
TEST_CC ?= clang
TEST_CXX ?= clang++
# The test tree treats every compiler warning as an error, so a new warning
# fails `make test` and CI (TEST_WERROR=OFF to look at them all at once).
TEST_WERROR ?= ON
test-build:
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_SANITIZE=ON -DPELMORIX_SHARED_LAYERS=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" $(TEST_MODES) \
	  -DPELMORIX_WERROR=$(TEST_WERROR)
	cmake --build $(TEST_DIR) -j $(JOBS)

test-run:
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  OMP_WAIT_POLICY=passive PELMORIX_TEST_BATCH=1 ctest --output-on-failure -j $(JOBS) -LE "^batched$$"

# `make tsan`: a small ThreadSanitizer build of the read layer and its test
# program, running the tests of the parallel writers, the CRAM encoder, its
# trial containers, its index builder and M5 threads, the block stream and
# the BGZF pool paths (TSAN_TESTS). Run it before landing a change to the
# writers.
TSAN_DIR ?= build-tsan
TSAN_TESTS ?= CramWriter|BlockStream|ChunkMerge|BamWriter|CramEncode|CramMerge|CramIndexWriter|CramMd5\.|BgzfAsync|BgzfReadAhead|CramTrials
tsan: setup
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_SHARED_LAYERS=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target t_readdata
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest -R "$(TSAN_TESTS)" --output-on-failure -j $(JOBS)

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
	rm -rf build build-test build-fuzz $(TSAN_DIR)
