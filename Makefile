# Task runner. `make test` and `make run` install what is missing first.
SHELL := /bin/bash
JOBS := $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
OPT_DIR := build/relwithdebinfo
TSAN_DIR := build/tsan

.PHONY: setup ui-deps run test build-test build-opt bench bench-endpoint tsan format clean

setup:
	@scripts/setup

# The page build's packages, exactly as the lock file gives them.
UI_DEPS := ui/node_modules/.package-lock.json
$(UI_DEPS): ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund </dev/null
	@touch $@
ui-deps: setup $(UI_DEPS)

# Builds the program and starts it.
run: ui-deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELLANVOSS_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	exec $(RELEASE_DIR)/tellanvoss

build-test: ui-deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELLANVOSS_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# The tests run on the sanitizer build; everything (program, tests,
# benchmarks) is also compiled optimised with debug information, as
# distributions build it, so that warnings only the optimiser finds stop the
# run too.
test: build-test build-opt
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Optimised (-O2) with debug information: compiled by `make test`, run by the
# benchmarks.
build-opt: ui-deps
	cmake -S . -B $(OPT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLANVOSS_BENCH=ON
	cmake --build $(OPT_DIR) -j $(JOBS)

# Benchmarks on the optimised build (not part of the test run).
bench: ui-deps
	cmake -S . -B $(OPT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLANVOSS_BENCH=ON
	cmake --build $(OPT_DIR) -j $(JOBS) --target tellanvoss_bench
	$(OPT_DIR)/bench/tellanvoss_bench

# The control endpoint under wrk, on the optimised build.
bench-endpoint: ui-deps
	cmake -S . -B $(OPT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLANVOSS_BENCH=ON
	cmake --build $(OPT_DIR) -j $(JOBS) --target tellanvoss_endpoint_bench
	$(OPT_DIR)/bench/tellanvoss_endpoint_bench

# The tests under ThreadSanitizer, in a build of their own.
tsan: ui-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELLANVOSS_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build dist
