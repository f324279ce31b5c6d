# Entry points: `make` (optimised build), `make test` (sanitizer build and all
# tests), `make demo` (build and run a small job), `make bench`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all build setup test demo bench clean

all: build

setup:
	./scripts/setup-deps

build: setup
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPELMORIX_TESTS=OFF
	cmake --build build -j $(JOBS)

test: setup
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_SANITIZE=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
	cmake --build build-test -j $(JOBS)
	cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

demo: build
	BUILD_DIR=$(CURDIR)/build ./scripts/demo

bench: build
	./bench/run-all

clean:
	rm -rf build build-test
