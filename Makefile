# Task runner. `make test` and `make run` install what is missing first.
SHELL := /bin/bash
JOBS := $(shell nproc)
TEST_DIR := build/test
OPT_DIR := build/relwithdebinfo
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs: in `make fuzz`, and as a test of `make test`.
FUZZ_TIME ?= 60
FUZZ_TEST_TIME ?= 20
FUZZ_TARGETS := data_files endpoint

.PHONY: setup ui-deps run test build-test build-opt build-fuzz fuzz fuzz-coverage bench bench-endpoint bench-app tsan format clean

setup:
	@scripts/setup

# The page build's packages, exactly as the lock file gives them.
UI_DEPS := ui/node_modules/.package-lock.json
$(UI_DEPS): ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund </dev/null
	@touch $@
ui-deps: setup $(UI_DEPS)

# The optimised build (-O2 with debug information), configured the same way
# by every target that uses it.
OPT_CONFIGURE := cmake -S . -B $(OPT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLANVOSS_BENCH=ON

# Builds the program alone (not the tests or benchmarks) and starts it. It is
# built in the optimised build that `make test` compiles whole, so a green
# test run also means `make run` builds.
run: ui-deps
	$(OPT_CONFIGURE)
	cmake --build $(OPT_DIR) -j $(JOBS) --target tellanvoss
	exec $(OPT_DIR)/tellanvoss

# The fuzz targets are built first: the test run runs each of them for a
# bounded time on the committed corpus.
build-test: ui-deps build-fuzz
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELLANVOSS_SANITIZE=ON \
	  -DTELLANVOSS_FUZZ_DIR=$(CURDIR)/$(FUZZ_DIR) -DTELLANVOSS_FUZZ_SECONDS=$(FUZZ_TEST_TIME)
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
	$(OPT_CONFIGURE)
	cmake --build $(OPT_DIR) -j $(JOBS)

# The fuzz targets (fuzz/): clang-14 with libFuzzer, ASan and UBSan.
build-fuzz: setup
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Each fuzz target for FUZZ_TIME seconds; what it finds stays in
# build/fuzz/runs/<target> (corpus/ and artifacts/).
fuzz: build-fuzz
	@for target in $(FUZZ_TARGETS); do \
	  fuzz/run $(FUZZ_DIR) $$target $(FUZZ_TIME) $(FUZZ_DIR)/runs/$$target || exit 1; \
	done

# What the committed corpus and the inputs `make fuzz` found reach of our
# sources (lines, branches), on a coverage build of the targets.
fuzz-coverage: setup
	cmake -S fuzz -B build/fuzz-coverage -G Ninja -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DTELLANVOSS_FUZZ_COVERAGE=ON
	cmake --build build/fuzz-coverage -j $(JOBS)
	@for target in $(FUZZ_TARGETS); do \
	  fuzz/coverage build/fuzz-coverage $$target fuzz/corpus/$$target $(FUZZ_DIR)/runs/$$target/corpus \
	    || exit 1; \
	done

# Benchmarks on the optimised build (not part of the test run).
bench: ui-deps
	$(OPT_CONFIGURE)
	cmake --build $(OPT_DIR) -j $(JOBS) --target tellanvoss_bench
	$(OPT_DIR)/bench/tellanvoss_bench

# The control endpoint under wrk, on the optimised build.
bench-endpoint: ui-deps
	$(OPT_CONFIGURE)
	cmake --build $(OPT_DIR) -j $(JOBS) --target tellanvoss_endpoint_bench
	$(OPT_DIR)/bench/tellanvoss_endpoint_bench

# The whole optimised program under Xvfb and openbox: start-up, hotkey to
# the recording shown, dictation overhead, idle cost, a long history (about
# eight minutes).
bench-app: ui-deps
	$(OPT_CONFIGURE)
	cmake --build $(OPT_DIR) -j $(JOBS) --target tellanvoss_app_bench
	$(OPT_DIR)/bench/tellanvoss_app_bench

# The tests under ThreadSanitizer, in a build of their own.
tsan: ui-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELLANVOSS_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build dist
